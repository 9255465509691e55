// Many processes on one token: 16 worker processes, each writing and reading
// back its own region, fetching random bytes and computing HMAC-MD5 over the
// encrypted channel of a QK210, all at the same time.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api_test_support.h"
#include "children.h"
#include "load_loop.h"
#include "qktoken.h"

namespace reliability {
namespace {

constexpr int kProcesses = 16;
constexpr int kRounds = 80;          // 4 exchanges each: 320 per process
constexpr int kBoundSeconds = 240;   // for the whole run; it takes seconds

TEST(ReliabilityLoad, SixteenProcessesShareOneToken) {
  qksim::Simulator sim({apitest::token_spec(qksim::Model::QK210)});
  apitest::write_settings(sim.root());

  // The test process stores the HMAC key and stays logged in as SO, so that
  // the workers' log-offs at the end are the only ones.
  int count = 0, handle = -1;
  ASSERT_EQ(qk_FindToken(apitest::kPidText, &count), QK_OK);
  ASSERT_EQ(qk_OpenToken(&handle, apitest::kPidText, 1), QK_OK);
  ASSERT_EQ(qk_Verify(handle, QK_PIN_SO, apitest::kSoPinText), QK_OK);
  ASSERT_EQ(qk_SetKey(handle, kHmacSlot, kHmacKey), QK_OK);

  Pipe ready, go;
  ASSERT_TRUE(ready.ok() && go.ok());
  std::vector<pid_t> workers;
  for (int region = 0; region < kProcesses; ++region) {
    workers.push_back(spawn_worker({"load", std::to_string(region), std::to_string(kRounds),
                                    std::to_string(ready.write_end()), std::to_string(go.read_end())},
                                   {ready.write_end(), go.read_end()}));
    ASSERT_GT(workers.back(), 0);
  }
  int done = 0;
  while (done < kProcesses && ready.read_byte(kBoundSeconds)) ++done;
  EXPECT_EQ(done, kProcesses) << "workers that finished their rounds";
  go.close_write();
  for (pid_t pid : workers) EXPECT_EQ(wait_child(pid, kBoundSeconds), 0) << "worker " << pid;

  EXPECT_EQ(sim.violations(0), 0u) << "a command reached the token before the previous answer was fetched";
  const qksim::TokenState state = sim.state(0);
  for (int region = 0; region < kProcesses; ++region) {
    unsigned char last[kRegionBytes];
    region_bytes(region, kRounds - 1, last);
    EXPECT_TRUE(std::equal(last, last + kRegionBytes, state.data_area.begin() + region * kRegionBytes))
        << "region " << region << " holds what its process wrote last";
  }
  std::size_t commands = 0;
  for (const auto &record : sim.frames(0)) commands += record.command ? 1 : 0;
  EXPECT_GE(commands, static_cast<std::size_t>(kProcesses * kRounds * kExchangesPerRound));
  qk_CloseToken(handle);
}

}  // namespace
}  // namespace reliability
