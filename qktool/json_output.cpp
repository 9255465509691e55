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

std::string JsonObject::render(std::string_view indent) const {
  std::string out = "{";
  for (std::size_t i = 0; i < members_.size(); ++i) {
    out += i == 0 ? "\n" : ",\n";
    out.append(indent).append("  ").append(json_string(members_[i].first)).append(": ");
    out += members_[i].second;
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

}  // namespace qktool
