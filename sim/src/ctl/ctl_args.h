// The words after qksim-ctl's action: options (taken out first, wherever
// they stand) and positional arguments, each checked as it is taken.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qksim::ctl {

// Bad usage: the message says what; the exit status is 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A whole decimal number in [min, max], or UsageError naming `what`.
int number(const std::string &text, int min, int max, const char *what);
bool on_off(const std::string &text);

class Args {
 public:
  explicit Args(std::vector<std::string> words) : words_(std::move(words)) {}

  bool flag(const char *name);                         // takes "--name"
  std::optional<std::string> option(const char *name);  // takes "--name VALUE"
  std::string next(const char *what);                   // the next positional argument
  std::optional<std::string> next_if_any();
  int token();                                          // the next one, as a token number
  void done() const;                                    // nothing may be left

 private:
  std::vector<std::string> words_;
};

}  // namespace qksim::ctl
