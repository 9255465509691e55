// A small JSON writer for the machine-readable output of qktool.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qktool {

// A JSON string literal: quotes, backslash escapes, control characters as
// \u00XX; bytes above 0x7F pass unchanged.
std::string json_string(std::string_view s);

// One object, its members in the order they are added.
class JsonObject {
 public:
  JsonObject &add(std::string_view key, std::string_view text);  // a string
  JsonObject &add_number(std::string_view key, long long n);
  JsonObject &add_bool(std::string_view key, bool b);
  JsonObject &add_null(std::string_view key);
  // A value that is JSON already: a rendered object or list, a number with
  // decimals.
  JsonObject &add_json(std::string_view key, std::string json);
  bool empty() const { return members_.empty(); }
  std::string render(std::string_view indent) const;

 private:
  std::vector<std::pair<std::string, std::string>> members_;  // key, JSON value
};

// An array of objects, one per line, ending with a line end.
std::string json_array(const std::vector<JsonObject> &items);

// A list of values that are JSON already, one per line, as a member's value.
std::string json_list(const std::vector<std::string> &values);

}  // namespace qktool
