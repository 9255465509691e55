#include "ctl_args.h"

#include <algorithm>

namespace qksim::ctl {

namespace {

// Whether the simulator has the token is its own to say.
constexpr int kMaxToken = 999999;

}  // namespace

int number(const std::string &text, int min, int max, const char *what) {
  bool digits = !text.empty() && text.size() <= 9 &&
                std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  int value = digits ? std::stoi(text) : 0;
  if (!digits || value < min || value > max)
    throw UsageError(std::string(what) + " must be a number from " + std::to_string(min) + " to " + std::to_string(max) +
                     ", not \"" + text + "\"");
  return value;
}

bool on_off(const std::string &text) {
  if (text != "on" && text != "off") throw UsageError("expected on or off, not \"" + text + "\"");
  return text == "on";
}

bool Args::flag(const char *name) {
  auto it = std::find(words_.begin(), words_.end(), name);
  if (it == words_.end()) return false;
  words_.erase(it);
  return true;
}

std::optional<std::string> Args::option(const char *name) {
  auto it = std::find(words_.begin(), words_.end(), name);
  if (it == words_.end()) return std::nullopt;
  if (it + 1 == words_.end()) throw UsageError(std::string(name) + " needs a value");
  std::string value = *(it + 1);
  words_.erase(it, it + 2);
  return value;
}

std::optional<std::string> Args::next_if_any() {
  if (words_.empty()) return std::nullopt;
  if (words_.front().rfind("--", 0) == 0) throw UsageError("unknown option " + words_.front());
  std::string w = words_.front();
  words_.erase(words_.begin());
  return w;
}

std::string Args::next(const char *what) {
  std::optional<std::string> w = next_if_any();
  if (!w) throw UsageError(std::string("missing ") + what);
  return *w;
}

int Args::token() { return number(next("token number"), 0, kMaxToken, "the token number"); }

void Args::done() const {
  if (!words_.empty()) throw UsageError("unexpected argument \"" + words_.front() + "\"");
}

}  // namespace qksim::ctl
