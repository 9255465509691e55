// qktool: one command per service of a QK10 or QK210 token, for people and
// for scripts. Results on standard output, messages on standard error.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "command_table.h"
#include "exit_status.h"

namespace {

// Help texts go out through stdio: what it could not write is a failure of
// the output, as for the results.
int flushed(int status) {
  if (std::fflush(stdout) == 0) return status;
  std::fprintf(stderr, "qktool: cannot write standard output: %s\n", std::strerror(errno));
  return status == qktool::kExitOk ? qktool::kExitIo : status;
}

// Each line of text after "qktool: ".
void print_lines(const std::string &text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::fprintf(stderr, "qktool: %.*s\n", static_cast<int>(end - at), text.data() + at);
    at = end + 1;
  }
}

}  // namespace

int main(int argc, char **argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return flushed(qktool::dispatch(args));
  } catch (const qktool::Failure &f) {
    std::fflush(stdout);
    // A command whose output said it all ends with its status alone.
    if (f.what()[0] != '\0') std::fprintf(stderr, "qktool: %s\n", f.what());
    print_lines(f.next_step());
    return f.status();
  } catch (const std::exception &e) {
    std::fflush(stdout);
    std::fprintf(stderr, "qktool: %s\n", e.what());
    return qktool::kExitDevice;
  }
}
