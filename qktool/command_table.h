// The table of qktool's commands: their words, operands, options, the PIN
// they ask for, their help texts, and the dispatch of a command line.
#pragma once

#include <string>
#include <vector>

namespace qktool {

// Runs the command line (without the program name); returns the exit status.
int dispatch(const std::vector<std::string> &args);

}  // namespace qktool
