// Two processes use one token at once, one of them through a descriptor
// inherited over fork. Exchanges are serialised by a lock as the library's
// semaphore would do; the token's state is the one both see.
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include "sim_fixture.h"

namespace simtest {
namespace {

using rawusb::command;
using rawusb::Frame;

constexpr int kRounds = 25;

class TwoProcesses : public SimTest {};

// Writes its marker to its own part of the data area and reads it back,
// one locked exchange at a time. Returns the number of failures.
int work(rawusb::Device &dev, const rawusb::Key16 &key, int lock_fd, uint8_t marker, uint16_t base) {
  int failures = 0;
  auto locked = [&](const Frame &c) {
    flock(lock_fd, LOCK_EX);
    Frame a{};
    int r = dev.exchange_wrapped(key, c, a);
    flock(lock_fd, LOCK_UN);
    if (r != 64) a[0] = 0;
    return a;
  };
  if (locked(command(0x41, {0}, kUserPin))[0] != kOk) ++failures;
  for (int i = 0; i < kRounds; ++i) {
    auto off = static_cast<uint16_t>(base + 4 * i);
    uint8_t hi = static_cast<uint8_t>(off >> 8), lo = static_cast<uint8_t>(off);
    std::vector<uint8_t> data(4, static_cast<uint8_t>(marker + i));
    if (locked(command(0x3D, {4, hi, lo}, data))[0] != kOk) ++failures;
    Frame r = locked(command(0x3C, {4, hi, lo}));
    if (r[0] != kOk || !std::equal(data.begin(), data.end(), r.begin() + 4)) ++failures;
    Frame p = locked(command(0x46));
    if (!std::equal(kPid210.begin(), kPid210.end(), p.begin() + 4)) ++failures;
  }
  return failures;
}

TEST_F(TwoProcesses, ShareOneTokenThroughOneDescriptor) {
  auto dev = open(kQK210);
  rawusb::Key16 key = session_key(*dev);
  int lock_fd = ::open((sim_.root() + "/test.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock_fd, 0);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int child_lock = ::open((sim_.root() + "/test.lock").c_str(), O_RDWR | O_CLOEXEC);
    _exit(work(*dev, key, child_lock, 0x40, 1000) == 0 ? 0 : 1);
  }
  EXPECT_EQ(work(*dev, key, lock_fd, 0x80, 2000), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child saw wrong answers";

  qksim::TokenState st = sim_.state(kQK210);
  EXPECT_EQ(st.data_area[1000 + 4 * (kRounds - 1)], 0x40 + kRounds - 1);
  EXPECT_EQ(st.data_area[2000 + 4 * (kRounds - 1)], 0x80 + kRounds - 1);
  EXPECT_EQ(st.violations, 0u);
  bool saw_child = false, saw_parent = false;
  for (const auto &r : sim_.frames(kQK210)) {
    saw_child |= r.pid == child;
    saw_parent |= r.pid == getpid();
  }
  EXPECT_TRUE(saw_child && saw_parent);
  close(lock_fd);
}

}  // namespace
}  // namespace simtest
