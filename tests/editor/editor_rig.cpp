/*
 * Sets up a temporary folder of settings files, starts qkeditor with them, and turns its output
 * and the recorded frames into values that tests can compare. The constructor writes the library
 * settings and exports their path, so a rig must exist before the process first calls the library.
 * The editor settings and the simulated token are both filled from TestValues, which is how the
 * two sides come to agree. The functions outside the class keep no state between calls and can be
 * used in any order.
 */
#include "editor_rig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

namespace editor_test {

std::string hex_text(const uint8_t *bytes, std::size_t n) {
  std::string text;
  char pair[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text;
}

// The token starts with first_user_pin, while the editor settings carry new_user_pin, so a PIN
// change made by a run shows up in the token's state.
qksim::TokenSpec matching_token(const TestValues &values, qksim::Model model,
                                std::array<uint8_t, 8> serial) {
  qksim::TokenSpec desc;
  desc.model = model;
  desc.pid = values.pid;
  desc.serial = serial;
  desc.so_pin = values.so_pin;
  desc.user_pin = values.first_user_pin;
  desc.transport_key = values.transport_key;
  return desc;
}

std::string editor_config_text(const TestValues &values) {
  // Comments, blank lines and blanks around the names, as people write them.
  return "# qkeditor settings for the test token\n"
         "\n"
         "product_id = " + hex_text(values.pid) + "\n"
         "so_pin=" + hex_text(values.so_pin) + "\n"
         "\tuser_pin   =  " + hex_text(values.new_user_pin) + "\n"
         "default_user_pin = " + hex_text(values.default_user_pin) + "\n"
         "   # the key texts\n"
         "hmac_key = " + values.hmac_key + "\n"
         "key = " + values.key + "\n";
}

EditorRig::EditorRig() {
  // mkdtemp overwrites the six X characters in place, so it needs a writable string, and dir_ may
  // be set only after the call.
  std::string pattern = (std::filesystem::temp_directory_path() / "qkeditor-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  const std::string library_settings =
      write_file("qktoken.conf",
                 "transport_key = " + hex_text(values_.transport_key) + "\n" +
                     "default_user_pin = " + hex_text(values_.default_user_pin) + "\n",
                 0600);
  // Read once per process by the library: set before its first call here,
  // and inherited by every editor started.
  setenv("QKTOKEN_CONF", library_settings.c_str(), 1);
}

EditorRig::~EditorRig() {
  // The overload with an error code reports a failed removal without throwing; an exception
  // leaving a destructor would end the test process.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string EditorRig::write_file(const std::string &name, const std::string &content,
                                  mode_t mode) const {
  const std::string path = dir_ + "/" + name;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  // A short write counts as a failure too. The result is kept until the descriptor is closed, so
  // the throw below leaks nothing.
  const bool ok = write(fd, content.data(), content.size()) ==
                  static_cast<ssize_t>(content.size());
  close(fd);
  // The mode given to open is narrowed by the umask and ignored for a file that already exists;
  // chmod sets exactly the mode asked for.
  if (!ok || chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot write " + path);
  return path;
}

ProgramResult EditorRig::run_editor(const std::string &input, const std::string &config_path,
                                    const EnvChanges &extra_env) const {
  // An empty path selects the default file, which is written afresh for each such run and replaces
  // an earlier qkeditor.conf in the folder.
  const std::string path =
      config_path.empty() ? write_file("qkeditor.conf", editor_config_text(values_), 0600)
                          : config_path;
  EnvChanges env{{"QKEDITOR_CONF", path}};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  ProgramResult result = run_program(QKEDITOR_PATH, input, env);
  // A non-fatal check, so the caller still receives the partial output and can show how far the
  // run came.
  EXPECT_FALSE(result.timed_out) << "qkeditor did not end";
  return result;
}

ProgramResult EditorRig::run_editor_and_signal(const std::string &text, int signal_number,
                                               const std::function<void()> &at_text) const {
  const std::string path = write_file("qkeditor.conf", editor_config_text(values_), 0600);
  ProgramResult result =
      run_program_and_signal(QKEDITOR_PATH, "\n", text, signal_number, {{"QKEDITOR_CONF", path}}, at_text);
  EXPECT_FALSE(result.timed_out) << "qkeditor did not end";
  return result;
}

std::string after_banner(const std::string &out) {
  static const std::regex kBanner(
      "^\nQK10 Key Editor v1\\.0\\.\n"
      "Create at (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3][0-9] [0-9]{4}, "
      "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\n"
      "\n"
      "Library version is V1\\.0\n");
  std::smatch match;
  // Without a banner the test is marked as failed and the whole text is handed back, so the
  // caller's own comparison still runs and prints it.
  if (!std::regex_search(out, match, kBanner)) {
    ADD_FAILURE() << "no banner at the start of:\n" << out;
    return out;
  }
  return match.suffix();
}

std::string expected_dump(const uint8_t *bytes, std::size_t n) {
  std::string dump;
  for (std::size_t line = 0; line < n; line += 16) {
    std::string hex, chars;
    for (std::size_t i = line; i < n && i < line + 16; ++i) {
      char cell[4];
      std::snprintf(cell, sizeof cell, "%02X ", bytes[i]);
      hex += cell;
      // The dash separates the eighth byte from a ninth, so it is left out when the data ends at
      // the eighth: 8 bytes fill 24 columns, 9 bytes fill 29.
      if (i - line == 7 && i + 1 < n) hex += "- ";
      chars += (bytes[i] >= 0x20 && bytes[i] < 0x7F) ? static_cast<char>(bytes[i]) : '.';
    }
    // A full line is already 16 * 3 + 2 = 50 columns wide, so this pads short lines and cuts
    // nothing.
    hex.resize(50, ' ');
    dump += hex + "    " + chars + "\n";
  }
  return dump + "\n";
}

std::string expected_dump(const std::vector<uint8_t> &bytes) {
  return expected_dump(bytes.data(), bytes.size());
}

std::vector<std::vector<uint8_t>> answer_data(const std::vector<qksim::FrameRecord> &frames,
                                              uint8_t command, std::size_t length) {
  std::vector<std::vector<uint8_t>> answers;
  // An answer is the record directly after its command; a command followed by another command adds
  // nothing. Writing the bound as i + 1 keeps an empty list from wrapping below zero. The answer's
  // status is not looked at, and the caller must keep 4 + length within a frame.
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    if (frames[i].command && frames[i].clear[0] == command && !frames[i + 1].command) {
      const auto &clear = frames[i + 1].clear;
      answers.emplace_back(clear.begin() + 4, clear.begin() + 4 + static_cast<long>(length));
    }
  }
  return answers;
}

std::vector<qksim::Frame64> commands(const std::vector<qksim::FrameRecord> &frames,
                                     uint8_t command) {
  std::vector<qksim::Frame64> found;
  // Unanswered commands are included here but not in answer_data, so equal indexes in the two
  // lists belong together only while each earlier command got its answer.
  for (const auto &frame : frames) {
    if (frame.command && frame.clear[0] == command) found.push_back(frame.clear);
  }
  return found;
}

}  // namespace editor_test
