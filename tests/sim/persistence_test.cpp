// Token data survives in a state folder from one simulator to the next.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "sim_fixture.h"

namespace simtest {
namespace {

using rawusb::command;

TEST(Persistence, DataKeysAndPinsOutliveTheSimulator) {
  char templ[] = "/tmp/qksim-state-test-XXXXXX";
  ASSERT_TRUE(mkdtemp(templ));
  std::string dir = templ;
  qksim::Options opts;
  opts.state_dir = dir;
  std::vector<uint8_t> data = {9, 8, 7, 6};
  {
    qksim::Simulator sim(two_models(), opts);
    auto devs = rawusb::find_tokens();
    for (auto *d : devs) {
      rawusb::Device dev(d);
      if (dev.product() != "QK10 Token") continue;
      rawusb::Frame a;
      dev.exchange(command(0x41, {1}, kSoPin), a);
      ASSERT_EQ(dev.exchange(command(0x3D, {4, 0, 16}, data), a), 64);
      ASSERT_EQ(a[0], kOk);
      ASSERT_EQ(dev.exchange(command(0x41, {0}, std::vector<uint8_t>(8, 0)), a), 64);
      ASSERT_EQ(a[0], 0xF2);
    }
  }
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    struct stat st {};
    ASSERT_EQ(stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << e.path() << " holds PINs and keys";
  }
  {
    qksim::Simulator sim(two_models(), opts);
    qksim::TokenState st = sim.state(kQK10);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), st.data_area.begin() + 16));
    EXPECT_EQ(st.user_attempts_left, 14);
    EXPECT_FALSE(st.so_verified) << "logins do not survive a power-down";
    EXPECT_EQ(sim.state(kQK210).data_area[16], 0);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace simtest
