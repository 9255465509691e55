// What the editor's end-to-end tests share: a private folder with the
// library's and the editor's settings files, the simulated tokens that match
// them, running the built qkeditor, and reading its transcript.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "program_runner.h"
#include "qksim/simulator.h"

namespace editor_test {

// The values the tests configure, as texts and as the bytes a token holds.
struct TestValues {
  std::array<uint8_t, 4> pid{0x51, 0x4B, 0x7E, 0x01};
  std::array<uint8_t, 8> so_pin{0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57};
  std::array<uint8_t, 8> first_user_pin{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  std::array<uint8_t, 8> default_user_pin{0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7};
  std::array<uint8_t, 8> new_user_pin{0x9A, 0x8B, 0x7C, 0x6D, 0x5E, 0x4F, 0x30, 0x21};
  std::array<uint8_t, 16> transport_key{0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                                        0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};
  std::string hmac_key = "HMAC-MD5 key text: 32 characters";
  std::string key = "3des key 16 char";
};

std::string hex_text(const uint8_t *bytes, std::size_t n);
template <std::size_t N>
std::string hex_text(const std::array<uint8_t, N> &bytes) {
  return hex_text(bytes.data(), N);
}

// A token of the given model that carries the test values.
qksim::TokenSpec matching_token(const TestValues &values, qksim::Model model,
                                std::array<uint8_t, 8> serial);

// The editor settings file text for the values.
std::string editor_config_text(const TestValues &values);

class EditorRig {
 public:
  EditorRig();   // folder and library settings; sets QKTOKEN_CONF for everyone
  ~EditorRig();
  EditorRig(const EditorRig &) = delete;
  EditorRig &operator=(const EditorRig &) = delete;

  const TestValues &values() const { return values_; }
  const std::string &dir() const { return dir_; }

  // Writes a file in the folder with the mode given; returns its path.
  std::string write_file(const std::string &name, const std::string &content, mode_t mode) const;

  // Runs qkeditor with the settings file at config_path (default: one made
  // from the test values).
  ProgramResult run_editor(const std::string &input, const std::string &config_path = "",
                           const EnvChanges &extra_env = {}) const;
  // Runs qkeditor with the test settings and an input that stays open after
  // the Enter of the first prompt; once its output holds text, calls at_text
  // and sends it signal_number.
  ProgramResult run_editor_and_signal(const std::string &text, int signal_number,
                                      const std::function<void()> &at_text = nullptr) const;

 private:
  TestValues values_;
  std::string dir_;
};

// Checks the banner at the start of out and returns what follows it.
std::string after_banner(const std::string &out);

// The dump layout written out independently: hexadecimal part padded to
// 50 columns, four blanks, the bytes as characters, and an empty line.
std::string expected_dump(const uint8_t *bytes, std::size_t n);
std::string expected_dump(const std::vector<uint8_t> &bytes);

// The answer data of every exchange of one command, in order: bytes 4 to
// 4 + length - 1 of each answer, in the clear.
std::vector<std::vector<uint8_t>> answer_data(const std::vector<qksim::FrameRecord> &frames,
                                              uint8_t command, std::size_t length);
// The command frames (in the clear) of one command code, in order.
std::vector<qksim::Frame64> commands(const std::vector<qksim::FrameRecord> &frames,
                                     uint8_t command);

}  // namespace editor_test
