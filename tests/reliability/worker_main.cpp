// A separate process of the reliability tests. It inherits the simulator's
// environment and the library settings (QKTOKEN_CONF) from the test.
//
//   reliability_worker load REGION ROUNDS READY_FD GO_FD
//       find and open the token, log in as user, run the load rounds on its
//       region, report on READY_FD, wait until GO_FD closes, close the token;
//   reliability_worker hold READY_FD GO_FD
//       find and open, report on READY_FD, wait for a byte on GO_FD, then
//       make one exchange (the test kills it while the token delays it);
//   reliability_worker once
//       find, open, read the serial number, close;
//   reliability_worker find-expect CODE
//       qk_FindToken must return CODE;
//   reliability_worker open-expect CODE READY_FD GO_FD
//       find and open, report on READY_FD, wait for a byte on GO_FD; then
//       qk_GetSN must return CODE;
//   reliability_worker operations ACTOR ROUNDS MODULUS READY_FD GO_FD
//       find and open the token, log in as user, run the operation rounds
//       (MODULUS: the token's RSA modulus in hex), report on READY_FD, wait
//       until GO_FD closes, close the token.
// Exit status 0, or the step that failed (see Step); details on stderr.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "load_loop.h"
#include "operation_loop.h"
#include "qktoken.h"

namespace {

constexpr char kPidText[] = "0A0B0C0D";
constexpr char kUserPinText[] = "2222222222222222";

enum Step { kOk = 0, kUsage = 2, kFind = 10, kOpen, kLogin, kRounds, kSerial, kClose, kSync };

int report(Step step, const char *what, int rc) {
  std::fprintf(stderr, "reliability_worker %d: %s: %d\n", static_cast<int>(getpid()), what, rc);
  return step;
}

int open_token(int *handle) {
  int count = 0;
  int rc = qk_FindToken(kPidText, &count);
  if (rc != QK_OK || count != 1) return report(kFind, "qk_FindToken", rc != QK_OK ? rc : count);
  rc = qk_OpenToken(handle, kPidText, 1);
  if (rc != QK_OK) return report(kOpen, "qk_OpenToken", rc);
  return kOk;
}

bool signal_ready(int fd) { return write(fd, "r", 1) == 1; }

// Returns once the test writes a byte or closes the pipe.
void wait_go(int fd) {
  char c;
  while (read(fd, &c, 1) < 0) {
  }
}

// Finds and opens the token, logs in as user, runs `rounds` (which returns 0
// or a code with a description), reports on ready_fd and closes once go_fd
// closes: closing logs the token off for everybody, so only once all are done.
template <typename Rounds>
int rounds_then_close(int ready_fd, int go_fd, Rounds rounds) {
  int handle = -1;
  if (int step = open_token(&handle); step != kOk) return step;
  int rc = qk_Verify(handle, QK_PIN_USER, kUserPinText);
  if (rc != QK_OK) return report(kLogin, "qk_Verify", rc);
  std::string error;
  rc = rounds(handle, &error);
  if (rc != QK_OK) return report(kRounds, error.c_str(), rc);
  if (!signal_ready(ready_fd)) return report(kSync, "ready pipe", -1);
  wait_go(go_fd);
  rc = qk_CloseToken(handle);
  if (rc != QK_OK) return report(kClose, "qk_CloseToken", rc);
  return kOk;
}

int load(int region, int rounds, int ready_fd, int go_fd) {
  return rounds_then_close(ready_fd, go_fd, [&](int handle, std::string *error) {
    return reliability::run_rounds(handle, region, rounds, error);
  });
}

int operations(int actor, int rounds, const std::string &modulus_hex, int ready_fd, int go_fd) {
  reliability::Modulus modulus{};
  if (!reliability::from_hex(modulus_hex, modulus.data(), modulus.size())) return kUsage;
  return rounds_then_close(ready_fd, go_fd, [&](int handle, std::string *error) {
    return reliability::run_operations(handle, actor, rounds, modulus, error);
  });
}

int find_expect(int code) {
  int count = 0;
  const int rc = qk_FindToken(kPidText, &count);
  return rc == code ? kOk : report(kFind, "qk_FindToken", rc);
}

int open_expect(int code, int ready_fd, int go_fd) {
  int handle = -1;
  if (int step = open_token(&handle); step != kOk) return step;
  if (!signal_ready(ready_fd)) return report(kSync, "ready pipe", -1);
  wait_go(go_fd);
  unsigned char serial[8];
  const int rc = qk_GetSN(handle, serial);
  return rc == code ? kOk : report(kSerial, "qk_GetSN", rc);
}

int hold(int ready_fd, int go_fd) { return open_expect(QK_OK, ready_fd, go_fd); }

int once() {
  int handle = -1;
  if (int step = open_token(&handle); step != kOk) return step;
  unsigned char serial[8];
  int rc = qk_GetSN(handle, serial);
  if (rc != QK_OK) return report(kSerial, "qk_GetSN", rc);
  rc = qk_CloseToken(handle);
  return rc == QK_OK ? kOk : report(kClose, "qk_CloseToken", rc);
}

}  // namespace

int main(int argc, char **argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "load" && argc == 6) {
    return load(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  }
  if (mode == "operations" && argc == 7) {
    return operations(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], std::atoi(argv[5]),
                      std::atoi(argv[6]));
  }
  if (mode == "hold" && argc == 4) return hold(std::atoi(argv[2]), std::atoi(argv[3]));
  if (mode == "once" && argc == 2) return once();
  if (mode == "find-expect" && argc == 3) return find_expect(std::atoi(argv[2]));
  if (mode == "open-expect" && argc == 5) {
    return open_expect(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  }
  std::fprintf(stderr, "usage: reliability_worker load|operations|hold|once|find-expect|open-expect ...\n");
  return kUsage;
}
