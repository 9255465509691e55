// Data in and out of qktool: binary from a file or standard input, results
// to a file or standard output, hexadecimal text with --hex. Buffers are
// wiped when they go, since they may hold keys or plaintext.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"

namespace qktool {

// Bytes that are wiped on destruction. The vector never reallocates behind
// our back: append moves the contents into a larger room itself and wipes
// the one it leaves, so no stray copy stays behind.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::size_t size) { v_.reserve(size); v_.resize(size); }
  Bytes(const unsigned char *p, std::size_t n) { v_.reserve(n); v_.assign(p, p + n); }
  ~Bytes() { wipe(); }
  Bytes(Bytes &&other) noexcept : v_(std::move(other.v_)) {}
  Bytes &operator=(Bytes &&other) noexcept {
    wipe();
    v_ = std::move(other.v_);
    return *this;
  }
  Bytes(const Bytes &) = delete;
  Bytes &operator=(const Bytes &) = delete;

  unsigned char *data() { return v_.data(); }
  const unsigned char *data() const { return v_.data(); }
  std::size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  void resize(std::size_t n) { v_.resize(n); }  // never beyond the room reserved
  void append(const unsigned char *p, std::size_t n);
  unsigned char &operator[](std::size_t i) { return v_[i]; }
  unsigned char operator[](std::size_t i) const { return v_[i]; }

 private:
  void wipe();
  std::vector<unsigned char> v_;
};

// Lower-case hexadecimal digits of the bytes.
std::string to_hex(const unsigned char *p, std::size_t n);

// Exactly 2 * n hexadecimal digits into n bytes; false otherwise.
bool from_hex(std::string_view text, unsigned char *out, std::size_t n);

// Hands the command's input (-i FILE, else standard input) to take piece by
// piece, as it is read, however long it is; with --hex the input is
// hexadecimal text (blanks and line ends are skipped) and take gets the
// bytes. Bad hexadecimal text is a usage failure naming what, never the data.
using PieceTaker = std::function<void(const unsigned char *p, std::size_t n)>;
void stream_input(const Invocation &inv, const std::string &what, const PieceTaker &take);

// The whole input, at most max bytes (more is a usage failure naming what).
Bytes read_input(const Invocation &inv, std::size_t max, const std::string &what);

// Reads a whole file given by an option (e.g. --signature), as read_input.
Bytes read_file_option(const Invocation &inv, Opt option, std::size_t max, const std::string &what);

// Writes the result to -o FILE or standard output: raw bytes, or with --hex
// their digits and a line end. A file is written anew (mode 0600) beside the
// one named and then renamed to its name, so the name holds either what it
// held before or the whole result; a symbolic link is refused. Devices and
// pipes named by -o are written as they are.
void write_output(const Invocation &inv, const unsigned char *p, std::size_t n);
inline void write_output(const Invocation &inv, const Bytes &b) { write_output(inv, b.data(), b.size()); }

// Text results (always text, --hex or not) to -o FILE or standard output.
void write_text(const Invocation &inv, const std::string &text);

}  // namespace qktool
