/*
 * Builds JSON text by joining strings, with no tree of values behind it. JsonObject stores each
 * member's value as finished JSON, and render lays the members out. Nesting works by rendering the
 * inner value first, with no indent, and adding it through add_json; the outer render or json_list
 * then shifts its lines to the right.
 */
#include "json_output.h"

#include <cstdio>

namespace qktool {

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
          out += esc;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

JsonObject &JsonObject::add(std::string_view key, std::string_view text) {
  members_.emplace_back(std::string(key), json_string(text));
  return *this;
}

JsonObject &JsonObject::add_number(std::string_view key, long long n) {
  members_.emplace_back(std::string(key), std::to_string(n));
  return *this;
}

JsonObject &JsonObject::add_bool(std::string_view key, bool b) {
  members_.emplace_back(std::string(key), b ? "true" : "false");
  return *this;
}

JsonObject &JsonObject::add_null(std::string_view key) {
  members_.emplace_back(std::string(key), "null");
  return *this;
}

JsonObject &JsonObject::add_json(std::string_view key, std::string json) {
  // The text is stored without being checked or escaped, so the caller must pass one complete JSON
  // value. A key added twice appears twice.
  members_.emplace_back(std::string(key), std::move(json));
  return *this;
}

namespace {

// A value of several lines (an object or a list added whole) moves in with
// the member it belongs to. Strings never hold a line end: it is escaped.
std::string indented(const std::string &value, std::string_view indent) {
  std::string out;
  for (const char c : value) {
    out += c;
    if (c == '\n') out.append(indent);
  }
  return out;
}

}  // namespace

std::string JsonObject::render(std::string_view indent) const {
  std::string out = "{";
  // indent applies to the lines after the first; the opening brace goes wherever the caller has
  // put it. With an indent of two blanks, members start at column 4 and the closing brace at
  // column 2. An object without members is "{}" on one line.
  const std::string inner = std::string(indent) + "  ";
  for (std::size_t i = 0; i < members_.size(); ++i) {
    out += i == 0 ? "\n" : ",\n";
    out.append(inner).append(json_string(members_[i].first)).append(": ");
    out += indented(members_[i].second, inner);
  }
  out += members_.empty() ? "}" : "\n" + std::string(indent) + "}";
  return out;
}

std::string json_array(const std::vector<JsonObject> &items) {
  if (items.empty()) return "[]\n";
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += i == 0 ? "\n  " : ",\n  ";
    out += items[i].render("  ");
  }
  return out + "\n]\n";
}

// Unlike json_array, it adds no final line end, because the result is placed inside an object.
std::string json_list(const std::vector<std::string> &values) {
  if (values.empty()) return "[]";
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    out += i == 0 ? "\n  " : ",\n  ";
    out += indented(values[i], "  ");
  }
  return out + "\n]";
}

}  // namespace qktool
