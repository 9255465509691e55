#include "data_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>

#include "exit_status.h"

namespace qktool {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads all of fd, at most max bytes; false when there is more.
bool read_bounded(int fd, Bytes &out, std::size_t max, const std::string &source) {
  out = Bytes(max + 1);
  std::size_t have = 0;
  while (have <= max) {
    const ssize_t n = read(fd, out.data() + have, max + 1 - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) usage_error("cannot read " + source + ": " + std::strerror(errno));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return have <= max;
}

int open_input(const std::string &path) {
  if (path == "-") return STDIN_FILENO;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) usage_error("cannot open " + path + ": " + std::strerror(errno));
  return fd;
}

// The digits of a hexadecimal text without its blanks, decoded.
Bytes decode_hex(const Bytes &text, std::size_t max, const std::string &what) {
  Bytes out(text.size() / 2);
  std::size_t n = 0;
  int high = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = static_cast<char>(text[i]);
    if (is_blank(c)) continue;
    const int v = digit_value(c);
    if (v < 0) {
      usage_error(what + ": not hexadecimal text (character " + std::to_string(i + 1) + ")");
    }
    if (high < 0) {
      high = v;
    } else {
      out[n++] = static_cast<unsigned char>(high << 4 | v);
      high = -1;
    }
  }
  if (high >= 0) usage_error(what + ": odd number of hexadecimal digits");
  if (n > max) usage_error(what + ": more than " + std::to_string(max) + " bytes");
  out.resize(n);
  return out;
}

Bytes read_from(const std::string &path, const Invocation &inv, std::size_t max,
                const std::string &what) {
  const int fd = open_input(path);
  const std::string source = path == "-" ? "standard input" : path;
  // Hexadecimal text takes two digits a byte, with room for blanks.
  const std::size_t room = inv.has(Opt::kHex) ? 3 * max + 2 : max;
  Bytes raw;
  const bool fits = read_bounded(fd, raw, room, source);
  if (fd != STDIN_FILENO) close(fd);
  if (!fits) usage_error(what + ": more than " + std::to_string(max) + " bytes");
  return inv.has(Opt::kHex) ? decode_hex(raw, max, what) : std::move(raw);
}

void write_all(int fd, const char *p, std::size_t n, const std::string &target) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) throw Failure(kExitUsage, "cannot write " + target + ": " + std::strerror(errno));
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void emit(const Invocation &inv, const char *p, std::size_t n) {
  const std::string *path = inv.value(Opt::kOutput);
  if (path == nullptr || *path == "-") {
    write_all(STDOUT_FILENO, p, n, "standard output");
    return;
  }
  // Results may be keys or plaintext: the file is its owner's only.
  const int fd = open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) throw Failure(kExitUsage, "cannot create " + *path + ": " + std::strerror(errno));
  write_all(fd, p, n, *path);
  if (close(fd) != 0) throw Failure(kExitUsage, "cannot write " + *path + ": " + std::strerror(errno));
}

}  // namespace

void Bytes::wipe() {
  if (v_.capacity() > 0) OPENSSL_cleanse(v_.data(), v_.capacity());
}

std::string to_hex(const unsigned char *p, std::size_t n) {
  std::string s;
  s.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 0x0F];
  }
  return s;
}

bool from_hex(std::string_view text, unsigned char *out, std::size_t n) {
  if (text.size() != 2 * n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const int high = digit_value(text[2 * i]), low = digit_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return true;
}

Bytes read_input(const Invocation &inv, std::size_t max, const std::string &what) {
  const std::string *path = inv.value(Opt::kInput);
  return read_from(path != nullptr ? *path : "-", inv, max, what);
}

Bytes read_file_option(const Invocation &inv, Opt option, std::size_t max, const std::string &what) {
  return read_from(*inv.value(option), inv, max, what);
}

void write_output(const Invocation &inv, const unsigned char *p, std::size_t n) {
  if (!inv.has(Opt::kHex)) {
    emit(inv, reinterpret_cast<const char *>(p), n);
    return;
  }
  std::string text = to_hex(p, n) + "\n";
  emit(inv, text.data(), text.size());
  OPENSSL_cleanse(text.data(), text.size());
}

void write_text(const Invocation &inv, const std::string &text) { emit(inv, text.data(), text.size()); }

}  // namespace qktool
