// Many processes on one token: 16 worker processes, each writing and reading
// back its own region, fetching random bytes and computing HMAC-MD5 over the
// encrypted channel of a QK210, all at the same time; and 4 processes with 4
// threads making operations of several frames each, which the token must
// receive whole.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api_test_support.h"
#include "children.h"
#include "load_loop.h"
#include "load_setup.h"
#include "qktoken.h"

namespace reliability {
namespace {

constexpr int kProcesses = 16;
constexpr int kRounds = 80;          // 4 exchanges each: 320 per process
constexpr int kBoundSeconds = 240;   // for the whole run; it takes seconds

TEST(ReliabilityLoad, SixteenProcessesShareOneToken) {
  qksim::Simulator sim({apitest::token_spec(qksim::Model::QK210)});
  apitest::write_settings(sim.root());
  // The test process keeps its handle open, so that the workers' log-offs at
  // the end are the only ones.
  int handle = -1;
  ASSERT_EQ(prepare_token(&handle), QK_OK);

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
  std::string mismatch;
  EXPECT_TRUE(regions_hold_last_round(sim.state(0), kProcesses, kRounds, &mismatch))
      << mismatch << " does not hold what its process wrote last";
  std::size_t commands = 0;
  for (const auto &record : sim.frames(0)) commands += record.command ? 1 : 0;
  EXPECT_GE(commands, static_cast<std::size_t>(kProcesses * kRounds * kExchangesPerRound));
  qk_CloseToken(handle);
}

constexpr int kOperationProcesses = 4;
constexpr int kOperationThreads = 4;
constexpr int kOperationRounds = 4;

// RSA private operations, 3DES over three frames and whole-area writes and
// reads, from 4 processes and 4 threads of this one at the same time: every
// result right, every read one whole write.
TEST(ReliabilityLoad, OperationsOfFourProcessesAndFourThreadsStayWhole) {
  qksim::Simulator sim({apitest::token_spec(qksim::Model::QK210)});
  apitest::write_settings(sim.root());
  int handle = -1;
  Modulus modulus{};
  ASSERT_EQ(prepare_operations_token(&handle, &modulus), QK_OK);
  sim.clear_frames(0);

  Pipe ready, go;
  ASSERT_TRUE(ready.ok() && go.ok());
  std::vector<pid_t> workers;
  for (int actor = 0; actor < kOperationProcesses; ++actor) {
    workers.push_back(spawn_worker({"operations", std::to_string(actor), std::to_string(kOperationRounds),
                                    to_hex(modulus.data(), modulus.size()), std::to_string(ready.write_end()),
                                    std::to_string(go.read_end())},
                                   {ready.write_end(), go.read_end()}));
    ASSERT_GT(workers.back(), 0);
  }
  ready.close_write();  // a worker that fails ends the wait at once
  for (const std::string &error :
       run_operation_threads(handle, kOperationProcesses, kOperationThreads, kOperationRounds, modulus)) {
    ADD_FAILURE() << error;
  }
  int done = 0;
  while (done < kOperationProcesses && ready.read_byte(kBoundSeconds)) ++done;
  EXPECT_EQ(done, kOperationProcesses) << "workers that finished their rounds";
  go.close_write();
  for (pid_t pid : workers) EXPECT_EQ(wait_child(pid, kBoundSeconds), 0) << "worker " << pid;

  EXPECT_EQ(sim.violations(0), 0u);
  std::size_t commands = 0;
  for (const auto &record : sim.frames(0)) commands += record.command ? 1 : 0;
  EXPECT_GE(commands, static_cast<std::size_t>((kOperationProcesses + kOperationThreads) * kOperationRounds *
                                               kOperationExchangesPerRound));
  qk_CloseToken(handle);
}

}  // namespace
}  // namespace reliability
