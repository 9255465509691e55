#include "children.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "compare.h"
#include "qktoken.h"
#include "rig.h"

namespace qkbench {

void ready_and_wait(const StartLine &line) {
  close(line.ready[0]);
  close(line.go[1]);  // the go pipe closes once the parent's end is the last
  if (write(line.ready[1], "r", 1) != 1) _exit(1);
  close(line.ready[1]);
  char c;
  while (read(line.go[0], &c, 1) > 0) {
  }
}

double run_children(int count, const std::function<pid_t(int, const StartLine &)> &start) {
  StartLine line{};
  if (pipe(line.ready) != 0 || pipe(line.go) != 0) fail("pipe");
  std::vector<pid_t> children;
  for (int i = 1; i <= count; ++i) children.push_back(start(i, line));
  // Only the children that are not ready yet hold the ready pipe open now: one
  // that died before it was ready ends the wait instead of hanging it.
  close(line.ready[1]);
  for (int i = 0; i < count; ++i) {
    char c;
    if (read(line.ready[0], &c, 1) != 1) fail("a process could not get ready");
  }
  const auto started = Clock::now();
  close(line.go[1]);
  for (pid_t child : children) {
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fail("a process failed its operations");
    }
  }
  const double elapsed = seconds(Clock::now() - started);
  close(line.ready[0]);
  close(line.go[0]);
  return elapsed;
}

pid_t start_rsa_process(int number, int operations, const StartLine &line) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  int h = -1;
  if (qk_OpenToken(&h, kPidText, number) != QK_OK || rsa_private(h) != QK_OK) _exit(1);
  ready_and_wait(line);
  for (int i = 0; i < operations; ++i) {
    if (rsa_private(h) != QK_OK) _exit(2);
  }
  // No close: it would log the token off for the others, and is not part of
  // the figure.
  _exit(0);
}

int rsa_private(int handle) {
  std::array<unsigned char, QK_RSA_BLOCK_SIZE> block{};
  block.fill(0x5A);
  block[0] = 0;  // below any 1024-bit modulus
  int length = QK_RSA_BLOCK_SIZE;
  return qk_RSAPrivateEncrypt(handle, block.data(), &length, 2);
}

}  // namespace qkbench
