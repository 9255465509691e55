// Writes the settings file (mode 0600, in a folder of its own) and points
// QKTOKEN_CONF at it before any test runs: the library reads its settings
// once per process, at the first discovery.
#include "sim_support.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace hidtest {
namespace {

#ifdef HIDTEST_NO_TRANSPORT_KEY
// Chosen when the test binary is built, because a process reads its settings once and cannot
// switch between having a key and having none.
constexpr bool kWithTransportKey = false;
#else
constexpr bool kWithTransportKey = true;
#endif

std::string hex(const uint8_t *p, std::size_t n) {
  std::string s;
  char buf[3];
  for (std::size_t i = 0; i < n; ++i) {
    // Two digits for each byte, zero-padded: 0x07 must become "07", or the key would have fewer
    // than 32 digits and its line would be refused. The buffer holds both digits and the
    // terminator.
    std::snprintf(buf, sizeof buf, "%02x", p[i]);
    s += buf;
  }
  return s;
}

class SettingsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    const std::string path = dir_.conf();
    std::string text = "# device-layer tests\n";
    if (kWithTransportKey) {
      text += "transport_key = " + hex(kTransportKey.data(), kTransportKey.size()) + "\n";
    }
    text += "default_user_pin = 0102030405060708\n";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    setenv("QKTOKEN_CONF", path.c_str(), 1);
  }

 private:
  // Lives as long as the environment object, so the folder outlasts the tests that read from it.
  TempDir dir_;
};

// The initialiser registers the environment before main runs; gtest then calls its SetUp ahead of
// the first test and owns the object.
const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new SettingsEnvironment);

std::vector<qksim::FrameRecord> select(const qksim::Simulator &sim, int t, bool command) {
  std::vector<qksim::FrameRecord> out;
  for (const auto &f : sim.frames(t)) {
    if (f.command == command) out.push_back(f);
  }
  return out;
}

}  // namespace

qksim::TokenSpec token(qksim::Model model, Pid pid) {
  qksim::TokenSpec s;
  s.model = model;
  s.pid = pid;
  s.transport_key = kTransportKey;
  return s;
}

std::vector<qksim::FrameRecord> commands(const qksim::Simulator &sim, int t) {
  return select(sim, t, true);
}

std::vector<qksim::FrameRecord> answers(const qksim::Simulator &sim, int t) {
  return select(sim, t, false);
}

// Sorts by the sequence number of each token's first recorded frame: first numbers 5 and 2 for
// tokens 0 and 1 give {1, 0}. Tokens that received nothing are left out, so the result can be
// shorter than the count. It reflects discovery only if the frames have not been cleared since.
std::vector<int> probe_order(const qksim::Simulator &sim, int tokens) {
  std::vector<std::pair<uint64_t, int>> first;
  for (int t = 0; t < tokens; ++t) {
    const auto f = sim.frames(t);
    if (!f.empty()) first.emplace_back(f.front().seq, t);
  }
  std::sort(first.begin(), first.end());
  std::vector<int> order;
  for (const auto &p : first) order.push_back(p.second);
  return order;
}

// Data starts at offset 4 even when the head is shorter, so the head may have at most 4 bytes and
// n may be at most 60. With n of 0 the data pointer is not read and may be null.
qksim::Frame64 frame(std::initializer_list<uint8_t> head, const uint8_t *data, std::size_t n) {
  qksim::Frame64 f{};
  std::size_t i = 0;
  for (uint8_t b : head) f[i++] = b;
  for (std::size_t k = 0; k < n; ++k) f[4 + k] = data[k];
  return f;
}

}  // namespace hidtest
