#include "data_io.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "exit_status.h"
#include "hex.h"
#include "stop_signals.h"
#include "wiped.h"

namespace qktool {
namespace {

constexpr char kDigits[] = "0123456789abcdef";
// Input is read in pieces of this size, whatever its length.
constexpr std::size_t kPiece = 64 * 1024;
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
constexpr char kTempName[] = "/.qktool-XXXXXX";


// 2 * n lower-case digits at out.
void put_hex(char *out, const unsigned char *p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 0x0F];
  }
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

[[noreturn]] void io_failure(const std::string &what) {
  throw Failure(kExitIo, what + ": " + std::strerror(errno));
}

[[noreturn]] void too_much(const std::string &what, std::size_t max) {
  usage_error(what + ": more than " + std::to_string(max) + " bytes");
}

// Hexadecimal text to bytes, one piece after the other.
class HexDecoder {
 public:
  explicit HexDecoder(const std::string &what) : what_(what) {}

  // The digits of text (blanks skipped) into out, which has room for n / 2
  // + 1 bytes; returns the number of bytes made.
  std::size_t feed(const unsigned char *text, std::size_t n, unsigned char *out) {
    std::size_t made = 0;
    for (std::size_t i = 0; i < n; ++i, ++position_) {
      const char c = static_cast<char>(text[i]);
      if (is_blank(c)) continue;
      const int v = qk::hex_value(c);
      if (v < 0) usage_error(what_ + ": not hexadecimal text (character " + std::to_string(position_ + 1) + ")");
      if (high_ < 0) {
        high_ = v;
      } else {
        out[made++] = static_cast<unsigned char>(high_ << 4 | v);
        high_ = -1;
      }
    }
    return made;
  }

  void finish() const {
    if (high_ >= 0) usage_error(what_ + ": odd number of hexadecimal digits");
  }

 private:
  const std::string &what_;
  std::size_t position_ = 0;  // characters seen before this piece
  int high_ = -1;             // a first digit waiting for its second
};

int open_input(const std::string &path) {
  if (path == "-") return STDIN_FILENO;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) io_failure("cannot open " + path);
  return fd;
}

// Closes the descriptor of a named input on every way out.
struct InputFile {
  explicit InputFile(const std::string &path) : fd(open_input(path)) {}
  ~InputFile() {
    if (fd != STDIN_FILENO) close(fd);
  }
  InputFile(const InputFile &) = delete;
  InputFile &operator=(const InputFile &) = delete;
  int fd;
};

// Reads path to its end piece by piece, and fails once more than raw_max
// bytes were read; take gets the bytes (decoded with --hex).
void stream_from(const std::string &path, const Invocation &inv, const std::string &what, std::size_t raw_max,
                 std::size_t max, const PieceTaker &take) {
  const InputFile input(path);
  const std::string source = path == "-" ? "standard input" : path;
  const bool hex = inv.has(Opt::kHex);
  HexDecoder decoder(what);
  Bytes piece(kPiece);
  Bytes decoded(hex ? kPiece / 2 + 1 : 0);
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = read(input.fd, piece.data(), kPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) io_failure("cannot read " + source);
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    total += got;
    if (total > raw_max) too_much(what, max);
    if (hex) {
      take(decoded.data(), decoder.feed(piece.data(), got, decoded.data()));
    } else {
      take(piece.data(), got);
    }
  }
  decoder.finish();
}

Bytes read_from(const std::string &path, const Invocation &inv, std::size_t max, const std::string &what) {
  // Hexadecimal text takes two digits a byte, with room for blanks.
  const std::size_t raw_max = inv.has(Opt::kHex) ? 3 * max + 2 : max;
  Bytes out;
  stream_from(path, inv, what, raw_max, max, [&](const unsigned char *p, std::size_t n) {
    if (out.size() + n > max) too_much(what, max);
    out.append(p, n);
  });
  return out;
}

void write_all(int fd, const char *p, std::size_t n, const std::string &target) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) io_failure("cannot write " + target);
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// A device or a pipe named by -o: written as it is, never replaced.
void write_in_place(const std::string &path, const char *p, std::size_t n) {
  const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) io_failure("cannot write " + path);
  try {
    write_all(fd, p, n, path);
  } catch (...) {
    close(fd);
    throw;
  }
  if (close(fd) != 0) io_failure("cannot write " + path);
}

std::string folder_of(const std::string &path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "" : path.substr(0, slash);
}

// A new file of mode 0600 in the same folder, renamed to path once it holds
// everything: a failure, or a signal, leaves path as it was. Results may be
// keys or plaintext, so an older file's mode is not taken over.
void replace_file(const std::string &path, const char *p, std::size_t n) {
  const StopSignalsHeld held;
  std::string temp = folder_of(path) + kTempName;
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) io_failure("cannot create a file beside " + path);
  try {
    write_all(fd, p, n, path);
    if (fsync(fd) != 0) io_failure("cannot write " + path);
  } catch (...) {
    close(fd);
    unlink(temp.c_str());
    throw;
  }
  if (close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    unlink(temp.c_str());
    errno = error;
    io_failure("cannot write " + path);
  }
}

void emit(const Invocation &inv, const char *p, std::size_t n) {
  const std::string *path = inv.value(Opt::kOutput);
  if (path == nullptr || *path == "-") {
    write_all(STDOUT_FILENO, p, n, "standard output");
    return;
  }
  struct stat st {};
  if (lstat(path->c_str(), &st) == 0) {
    // A link could lead the result into a file its owner did not mean.
    if (S_ISLNK(st.st_mode)) {
      usage_error(*path + " is a symbolic link, which qktool does not write through: name the file itself "
                  "(or - for standard output)");
    }
    if (!S_ISREG(st.st_mode)) return write_in_place(*path, p, n);
  } else if (errno != ENOENT) {
    io_failure("cannot write " + *path);
  }
  replace_file(*path, p, n);
}

}  // namespace

void Bytes::wipe() {
  if (v_.capacity() > 0) qk::wipe(v_.data(), v_.capacity());
}

void Bytes::append(const unsigned char *p, std::size_t n) {
  if (v_.size() + n > v_.capacity()) {
    std::vector<unsigned char> room;
    room.reserve(std::max(2 * v_.capacity(), v_.size() + n));
    room.assign(v_.begin(), v_.end());
    wipe();
    v_.swap(room);
  }
  v_.insert(v_.end(), p, p + n);
}

std::string to_hex(const unsigned char *p, std::size_t n) {
  std::string s(2 * n, '\0');
  put_hex(s.data(), p, n);
  return s;
}

bool from_hex(std::string_view text, unsigned char *out, std::size_t n) {
  // The parser stops at the first character that is no digit.
  return text.size() == 2 * n && qk::parse_hex(std::string(text).c_str(), std::span<uint8_t>(out, n));
}

void stream_input(const Invocation &inv, const std::string &what, const PieceTaker &take) {
  const std::string *path = inv.value(Opt::kInput);
  stream_from(path != nullptr ? *path : "-", inv, what, kUnbounded, kUnbounded, take);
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
  // The digits may be a plaintext: they are wiped like the bytes.
  Bytes text(2 * n + 1);
  char *digits = reinterpret_cast<char *>(text.data());
  put_hex(digits, p, n);
  digits[2 * n] = '\n';
  emit(inv, digits, text.size());
}

void write_text(const Invocation &inv, const std::string &text) { emit(inv, text.data(), text.size()); }

}  // namespace qktool
