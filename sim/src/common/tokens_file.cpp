#include "tokens_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ini_file.h"

namespace qksim::tokens_file {

namespace {

bool parse_u16(std::string text, uint16_t &out) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text = text.substr(2);
  uint8_t b[2];
  if (!ini::parse_hex(text, b, 2)) return false;
  out = static_cast<uint16_t>(b[0] << 8 | b[1]);
  return true;
}

// A decimal offset into the data area.
bool parse_offset(const std::string &text, uint16_t &out) {
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long v = std::stoul(text);
  if (v >= kDataAreaSize) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

// Pairs of hexadecimal digits, as many bytes as given, at most the data area.
bool parse_data(const std::string &text, std::vector<uint8_t> &out) {
  if (text.empty() || text.size() % 2 != 0 || text.size() > 2 * kDataAreaSize) return false;
  out.resize(text.size() / 2);
  return ini::parse_hex(text, out.data(), out.size());
}

template <size_t N>
bool parse_bytes(const std::string &text, std::array<uint8_t, N> &out) {
  return ini::parse_hex(text, out.data(), N);
}

bool parse_yes_no(const std::string &text, bool &out) {
  if (text != "yes" && text != "no") return false;
  out = text == "yes";
  return true;
}

std::string u16_hex(uint16_t v) {
  uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  return ini::to_hex(b, 2);
}

// Applies one key of a [token] section; false with a message on a bad value.
bool apply(TokenSpec &desc, const ini::Entry &e, bool &has_transport_key, std::string &why) {
  const std::string &v = e.value;
  if (e.key == "model") {
    if (v == "QK10") desc.model = Model::QK10;
    else if (v == "QK210") desc.model = Model::QK210;
    else return why = "model must be QK10 or QK210", false;
  } else if (e.key == "pid") {
    if (!parse_bytes(v, desc.pid)) return why = "pid must be 8 hexadecimal digits", false;
  } else if (e.key == "serial") {
    if (!parse_bytes(v, desc.serial)) return why = "serial must be 16 hexadecimal digits", false;
  } else if (e.key == "version") {
    if (!parse_u16(v, desc.version)) return why = "version must be 4 hexadecimal digits", false;
  } else if (e.key == "so_pin") {
    if (!parse_bytes(v, desc.so_pin)) return why = "so_pin must be 16 hexadecimal digits", false;
  } else if (e.key == "user_pin") {
    if (!parse_bytes(v, desc.user_pin)) return why = "user_pin must be 16 hexadecimal digits", false;
  } else if (e.key == "transport_key") {
    if (!parse_bytes(v, desc.transport_key))
      return why = "transport_key must be 32 hexadecimal digits", false;
    has_transport_key = true;
  } else if (e.key == "product_string") {
    if (!parse_yes_no(v, desc.product_string)) return why = "product_string must be yes or no", false;
  } else if (e.key == "read_only") {
    if (!parse_yes_no(v, desc.read_only)) return why = "read_only must be yes or no", false;
  } else if (e.key == "vendor_id") {
    if (!parse_u16(v, desc.vendor_id)) return why = "vendor_id must be 4 hexadecimal digits", false;
  } else if (e.key == "product_id") {
    if (!parse_u16(v, desc.product_id)) return why = "product_id must be 4 hexadecimal digits", false;
  } else if (e.key == "data_offset") {
    if (!parse_offset(v, desc.data_offset))
      return why = "data_offset must be a decimal number below " + std::to_string(kDataAreaSize), false;
  } else if (e.key == "data") {
    if (!parse_data(v, desc.data))
      return why = "data must be pairs of hexadecimal digits, at most " +
                   std::to_string(kDataAreaSize) + " bytes",
             false;
  } else {
    return why = "unknown key \"" + e.key + "\"", false;
  }
  return true;
}

}  // namespace

bool parse(const std::string &text, std::vector<TokenSpec> &out, std::string &error) {
  std::vector<ini::Section> sections;
  if (!ini::parse(text, sections, error)) return false;
  out.clear();
  for (const ini::Section &s : sections) {
    if (s.name != "token") {
      error = ini::line_error(s.line, "unknown section [" + s.name + "] (only [token])");
      return false;
    }
    TokenSpec desc;
    bool has_transport_key = false;
    int data_line = s.line;
    for (const ini::Entry &e : s.entries) {
      std::string why;
      if (!apply(desc, e, has_transport_key, why)) {
        error = ini::line_error(e.line, why);
        return false;
      }
      if (e.key == "data" || e.key == "data_offset") data_line = e.line;
    }
    if (desc.data_offset + desc.data.size() > kDataAreaSize) {
      error = ini::line_error(data_line, "data from data_offset on goes beyond the " +
                                             std::to_string(kDataAreaSize) + "-byte data area");
      return false;
    }
    // No built-in channel key: a QK210 must be given the key it shares.
    if (desc.model == Model::QK210 && !has_transport_key) {
      error = ini::line_error(s.line, "a QK210 token needs transport_key");
      return false;
    }
    out.push_back(desc);
  }
  return true;
}

bool load(const std::string &path, std::vector<TokenSpec> &out, std::string &error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    error = path + ": not a regular file";
    return false;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH | S_IROTH)) {
    close(fd);
    error = path + ": holds PINs and keys but may be written by group or others, or read by others"
                   " (chmod 600 it)";
    return false;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = path + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > (1u << 20)) {
      close(fd);
      error = path + ": too large for a tokens file";
      return false;
    }
  }
  close(fd);
  if (!parse(text, out, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

std::string format(const std::vector<TokenSpec> &descs) {
  std::string s = "# simulated tokens\n";
  for (const TokenSpec &t : descs) {
    s += "[token]\n";
    s += std::string("model = ") + (t.model == Model::QK10 ? "QK10" : "QK210") + "\n";
    s += "pid = " + ini::to_hex(t.pid.data(), t.pid.size()) + "\n";
    s += "serial = " + ini::to_hex(t.serial.data(), t.serial.size()) + "\n";
    s += "version = " + u16_hex(t.version) + "\n";
    s += "so_pin = " + ini::to_hex(t.so_pin.data(), t.so_pin.size()) + "\n";
    s += "user_pin = " + ini::to_hex(t.user_pin.data(), t.user_pin.size()) + "\n";
    s += "transport_key = " + ini::to_hex(t.transport_key.data(), t.transport_key.size()) + "\n";
    s += std::string("product_string = ") + (t.product_string ? "yes" : "no") + "\n";
    s += std::string("read_only = ") + (t.read_only ? "yes" : "no") + "\n";
    if (t.vendor_id) s += "vendor_id = " + u16_hex(t.vendor_id) + "\n";
    if (t.product_id) s += "product_id = " + u16_hex(t.product_id) + "\n";
    if (!t.data.empty()) {
      s += "data_offset = " + std::to_string(t.data_offset) + "\n";
      s += "data = " + ini::to_hex(t.data.data(), t.data.size()) + "\n";
    }
  }
  return s;
}

}  // namespace qksim::tokens_file
