// Processes of a benchmark started at once: each child says it is ready on
// one pipe and waits until the other closes; the time runs from then until
// the last child exited.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "compare.h"
#include "qktoken.h"
#include "rig.h"

namespace qkbench {

// One raw RSA private-key operation (mode 2, seven exchanges) on a block
// below any 1024-bit modulus.
inline int rsa_private(int handle) {
  std::array<unsigned char, QK_RSA_BLOCK_SIZE> block{};
  block.fill(0x5A);
  block[0] = 0;
  int length = QK_RSA_BLOCK_SIZE;
  return qk_RSAPrivateEncrypt(handle, block.data(), &length, 2);
}

// Seconds from the go signal until every child made its work; start(i, ready,
// go) forks child i = 1..count, which writes one byte to ready[1] and reads
// go[0] until it closes. Aborts when a child fails.
template <typename Start>
double run_children(int count, Start start) {
  int ready[2], go[2];
  if (pipe(ready) != 0 || pipe(go) != 0) fail("pipe");
  std::vector<pid_t> children;
  for (int i = 1; i <= count; ++i) children.push_back(start(i, ready, go));
  for (int i = 0; i < count; ++i) {
    char c;
    if (read(ready[0], &c, 1) != 1) fail("a process could not get ready");
  }
  const auto started = Clock::now();
  close(go[1]);
  for (pid_t child : children) {
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fail("a process failed its operations");
    }
  }
  const double elapsed = seconds(Clock::now() - started);
  close(ready[0]);
  close(ready[1]);
  close(go[0]);
  return elapsed;
}

}  // namespace qkbench
