// Many threads of one process on one token: each thread runs the load rounds
// on its own region through the handle that the process opened once. Also
// built and run under ThreadSanitizer (scripts/test.sh).
#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <vector>

#include "api_test_support.h"
#include "load_loop.h"
#include "load_setup.h"
#include "qktoken.h"

namespace reliability {
namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 60;

struct Job {
  int handle;
  int region;
  int rc = -1;
  std::string error;
};

void *run_job(void *arg) {
  auto *job = static_cast<Job *>(arg);
  job->rc = run_rounds(job->handle, job->region, kRounds, &job->error);
  return nullptr;
}

TEST(ReliabilityThreads, EightThreadsShareOneHandle) {
  qksim::Simulator sim({apitest::token_spec(qksim::Model::QK210)});
  apitest::write_settings(sim.root());
  int handle = -1;
  ASSERT_EQ(prepare_token(&handle), QK_OK);

  std::vector<Job> jobs;
  for (int region = 0; region < kThreads; ++region) jobs.push_back(Job{handle, region, -1, {}});
  std::vector<pthread_t> threads(kThreads);
  for (int i = 0; i < kThreads; ++i) ASSERT_EQ(pthread_create(&threads[i], nullptr, run_job, &jobs[i]), 0);
  for (pthread_t t : threads) pthread_join(t, nullptr);

  for (const Job &job : jobs) EXPECT_EQ(job.rc, QK_OK) << job.error;
  EXPECT_EQ(sim.violations(0), 0u);
  std::string mismatch;
  EXPECT_TRUE(regions_hold_last_round(sim.state(0), kThreads, kRounds, &mismatch)) << mismatch;
  EXPECT_EQ(qk_CloseToken(handle), QK_OK);
}

// Threads of one process making operations of several frames on one handle:
// each operation reaches the token whole (the load test does the same with
// processes; this one also runs under ThreadSanitizer).
TEST(ReliabilityThreads, FourThreadsKeepTheirOperationsWhole) {
  qksim::Simulator sim({apitest::token_spec(qksim::Model::QK210)});
  apitest::write_settings(sim.root());
  int handle = -1;
  Modulus modulus{};
  ASSERT_EQ(prepare_operations_token(&handle, &modulus), QK_OK);
  for (const std::string &error : run_operation_threads(handle, 0, 4, 4, modulus)) ADD_FAILURE() << error;
  EXPECT_EQ(sim.violations(0), 0u);
  EXPECT_EQ(qk_CloseToken(handle), QK_OK);
}

}  // namespace
}  // namespace reliability
