#include "ini_file.h"

#include <cctype>

namespace qksim::ini {

namespace {

std::string trim(const std::string &s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string line_error(int line, const std::string &message) {
  return "line " + std::to_string(line) + ": " + message;
}

bool parse(const std::string &text, std::vector<Section> &out, std::string &error) {
  out.clear();
  int line_no = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    // Values are hexadecimal or words, never holding '#'.
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    line = trim(line);
    if (line.empty()) {
      if (end == text.size()) break;
      continue;
    }
    if (line.front() == '[') {
      if (line.back() != ']' || line.size() < 3) {
        error = line_error(line_no, "malformed section header \"" + line + "\"");
        return false;
      }
      out.push_back(Section{trim(line.substr(1, line.size() - 2)), line_no, {}});
    } else {
      size_t eq = line.find('=');
      if (eq == std::string::npos) {
        error = line_error(line_no, "expected \"key = value\", got \"" + line + "\"");
        return false;
      }
      if (out.empty()) {
        error = line_error(line_no, "key outside of a section");
        return false;
      }
      Entry entry{trim(line.substr(0, eq)), trim(line.substr(eq + 1)), line_no};
      if (entry.key.empty()) {
        error = line_error(line_no, "empty key");
        return false;
      }
      for (const Entry &seen : out.back().entries) {
        if (seen.key == entry.key) {
          error = line_error(line_no, "key \"" + entry.key + "\" given twice in one section");
          return false;
        }
      }
      out.back().entries.push_back(entry);
    }
    if (end == text.size()) break;
  }
  return true;
}

bool parse_hex(const std::string &text, uint8_t *out, size_t n) {
  if (text.size() != 2 * n) return false;
  for (size_t i = 0; i < n; ++i) {
    int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::string to_hex(const uint8_t *data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = digits[data[i] >> 4];
    s[2 * i + 1] = digits[data[i] & 15];
  }
  return s;
}

}  // namespace qksim::ini
