// qktool: one command per service of a QK10 or QK210 token, for people and
// for scripts. Results on standard output, messages on standard error.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "command_table.h"
#include "exit_status.h"

int main(int argc, char **argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return qktool::dispatch(args);
  } catch (const qktool::Failure &f) {
    std::fflush(stdout);
    std::fprintf(stderr, "qktool: %s\n", f.what());
    return f.status();
  } catch (const std::exception &e) {
    std::fflush(stdout);
    std::fprintf(stderr, "qktool: %s\n", e.what());
    return qktool::kExitDevice;
  }
}
