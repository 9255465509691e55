// The small INI-like text format of the simulator's files: `[section]`
// headers, `key = value` lines, `#` comments, blank lines. Used for the
// tokens file and for persisted token state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qksim::ini {

struct Entry {
  std::string key, value;
  int line = 0;
};

struct Section {
  std::string name;
  int line = 0;
  std::vector<Entry> entries;
};

// Parses text into sections. On a syntax error returns false with
// error = "line N: what is wrong".
bool parse(const std::string &text, std::vector<Section> &out, std::string &error);

// Exactly 2*n hexadecimal digits into n bytes.
bool parse_hex(const std::string &text, uint8_t *out, size_t n);
std::string to_hex(const uint8_t *data, size_t n);

std::string line_error(int line, const std::string &message);

}  // namespace qksim::ini
