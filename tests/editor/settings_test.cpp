// The editor's settings file: a file that is wrong in any way is refused
// with a message naming it (and the line) before any token is touched, and
// the file is looked for where the environment says.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "editor_rig.h"
#include "qksim/simulator.h"

namespace editor_test {
namespace {

// Runs the settings editor as a separate program against files that are broken, misplaced or good,
// and compares its exit status and output with exact text. BadSettingsTest is driven by a table:
// each row changes one line, or the mode, of a good file and gives the message that must follow.
// SettingsFileTest covers what lies outside the text: owner, file type and the environment
// variables that lead to the file. A simulated token runs alongside where a test has to show
// whether the editor reached it. Both fixtures hold an EditorRig for their directory and values.
constexpr int kExitBadSettings = 78;

// The good settings text with line `number` (1-based) replaced; an empty
// replacement removes the line, a number past the end appends.
std::string edit_line(const std::string &text, std::size_t number, const std::string &line) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  if (number > lines.size()) {
    lines.push_back(line);
  } else if (line.empty()) {
    lines.erase(lines.begin() + static_cast<long>(number - 1));
  } else {
    lines[number - 1] = line;
  }
  std::string out;
  for (const auto &l : lines) out += l + "\n";
  return out;
}

// The message with "{path}" replaced by the file's path.
std::string with_path(std::string message, const std::string &path) {
  // The path is not known when the table is written, so rows carry a placeholder. The 6 below is
  // the length of "{path}", and just the first one is replaced.
  const auto at = message.find("{path}");
  if (at != std::string::npos) message.replace(at, 6, path);
  return message;
}

struct BadSettings {
  const char *name;
  // Also decides what `replacement` does: a number past the end appends it, and an empty one
  // deletes the line.
  std::size_t line;          // 0: the good text unchanged
  std::string replacement;
  mode_t mode;
  // Starts with its own colon, because nothing is put between the path and this text.
  std::string message;       // what follows "qkeditor: <path>"
};

// GoogleTest prints parameters through this; without it a failure would show the raw bytes of the
// struct.
std::ostream &operator<<(std::ostream &os, const BadSettings &b) { return os << b.name; }

// The text does not repeat the unknown name, since what stands left of the equals sign may be a
// PIN or key typed in the wrong place.
const std::string kUnknown =
    "unknown setting; the settings are product_id so_pin user_pin default_user_pin hmac_key key";

class BadSettingsTest : public testing::TestWithParam<BadSettings> {
 protected:
  // Must stay above `v_`, which is initialised from it; members are initialised in the order they
  // are declared.
  EditorRig rig_;
  const TestValues &v_ = rig_.values();
};

// Lines of the good text: 3 product_id, 4 so_pin, 5 user_pin,
// 6 default_user_pin, 8 hmac_key, 9 key.
TEST_P(BadSettingsTest, IsRefusedBeforeAnyTokenIsTouched) {
  const BadSettings &b = GetParam();
  // The token is present for the whole run, so an empty frame list below shows that the editor
  // refused the file before sending anything.
  qksim::Simulator sim({matching_token(v_, qksim::Model::QK210, {1, 2, 3, 4, 5, 6, 7, 8})});
  const std::string good = editor_config_text(v_);
  const std::string text = b.line == 0 ? good : edit_line(good, b.line, b.replacement);
  const std::string path = rig_.write_file("bad.conf", text, b.mode);

  const ProgramResult result = rig_.run_editor("\n\n", path);

  EXPECT_EQ(result.exit_status, kExitBadSettings);
  EXPECT_EQ(result.out, "");
  // Compares the whole of stderr, so a second message or a stray line also fails the test.
  EXPECT_EQ(result.err, "qkeditor: " + path + with_path(b.message, path) + "\n");
  EXPECT_TRUE(sim.frames(0).empty());
  // No secret of the file shows in the message.
  for (const std::string &secret : {hex_text(v_.so_pin), v_.hmac_key, v_.key}) {
    // Looking for the first 12 characters also catches a secret that is cut short. It guards the
    // table too: an expected message that quoted a secret would pass the comparison above but fail
    // here.
    EXPECT_EQ(result.err.find(secret.substr(0, 12)), std::string::npos);
  }
}

// Columns count from 1 and point at the value when the value is wrong: "so_pin = " is 9
// characters, so its value starts at column 10. A missing name is reported at the equals sign, and
// a missing value just after it. The control character row splits its literal because "\x01"
// followed directly by "16" would be read as one longer hex escape. That value has the right
// length, 16, so the character alone is at fault. Names given to the generator must be unique and
// contain no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Files, BadSettingsTest,
    testing::Values(
        BadSettings{"NoEqualsSign", 4, "so_pin 5051525354555657", 0600,
                    ":4:1: expected 'name = value'"},
        BadSettings{"NoName", 4, " = 5051525354555657", 0600, ":4:2: expected 'name = value'"},
        BadSettings{"ShortPin", 4, "so_pin = 505152535455565", 0600,
                    ":4:10: 'so_pin' must be 16 hexadecimal digits"},
        BadSettings{"LongPin", 5, "user_pin = 9a8b7c6d5e4f302100", 0600,
                    ":5:12: 'user_pin' must be 16 hexadecimal digits"},
        BadSettings{"NonHexProductId", 3, "product_id = 514B7E0G", 0600,
                    ":3:14: 'product_id' must be 8 hexadecimal digits"},
        BadSettings{"NonHexDefaultPin", 6, "default_user_pin = d0d1d2d3d4d5d6dx", 0600,
                    ":6:20: 'default_user_pin' must be 16 hexadecimal digits"},
        BadSettings{"ShortHmacKey", 8, "hmac_key = HMAC-MD5 key text: 32 character", 0600,
                    ":8:12: 'hmac_key' must be exactly 32 printable characters"},
        BadSettings{"LongKey", 9, "key = 3des key 16 chars", 0600,
                    ":9:7: 'key' must be exactly 16 printable characters"},
        BadSettings{"ControlCharacterInKey", 9, "key = 3des key\x01"
                                                "16 char", 0600,
                    ":9:7: 'key' must be exactly 16 printable characters"},
        BadSettings{"MissingValue", 5, "user_pin =   ", 0600, ":5:11: 'user_pin' has no value"},
        BadSettings{"UnknownSetting", 99, "colour = blue", 0600, ":10:1: " + kUnknown},
        BadSettings{"SecretLookingName", 99, "HMAC-MD5 key text: 32 characters = x", 0600,
                    ":10:1: " + kUnknown},
        BadSettings{"HexNameIsNotEchoed", 99, "1111111111111111 = so_pin", 0600,
                    ":10:1: " + kUnknown},
        BadSettings{"Duplicate", 99, "so_pin = 5051525354555657", 0600,
                    ":10:1: 'so_pin' is set twice (first on line 4)"},
        BadSettings{"MissingSetting", 9, "", 0600, ": 'key' is not set"},
        BadSettings{"GroupWritable", 0, "", 0620,
                    ": writable by group or others (mode 0620); make it writable by its owner "
                    "only (chmod go-w {path})"},
        BadSettings{"OthersWritable", 0, "", 0602,
                    ": writable by group or others (mode 0602); make it writable by its owner "
                    "only (chmod go-w {path})"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

class SettingsFileTest : public testing::Test {
 protected:
  // Passes no path, unlike run_editor, so the program has to find the file from the environment
  // alone.
  ProgramResult run(const EnvChanges &env) { return run_program(QKEDITOR_PATH, "\n\n", env); }

  EditorRig rig_;
};

TEST_F(SettingsFileTest, FileOfAnotherUserIsRefused) {
  // An ordinary user may not change a file's owner, so the test is skipped unless it runs as root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  const std::string path = rig_.write_file("foreign.conf", editor_config_text(rig_.values()), 0600);
  // The id just has to differ from root and from the user running the test. Mode 0600 keeps the
  // check for group or other writers from firing instead.
  ASSERT_EQ(chown(path.c_str(), 4242, 4242), 0);
  const ProgramResult result = rig_.run_editor("\n\n", path);
  EXPECT_EQ(result.exit_status, kExitBadSettings);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "qkeditor: " + path +
                            ": owned by another user; the settings file must be yours or root's\n");
}

TEST_F(SettingsFileTest, MissingFileAndDirectoryAreRefused) {
  const std::string missing = rig_.dir() + "/none.conf";
  ProgramResult result = rig_.run_editor("\n\n", missing);
  EXPECT_EQ(result.exit_status, kExitBadSettings);
  EXPECT_EQ(result.err, "qkeditor: " + missing + ": No such file or directory\n");

  result = rig_.run_editor("\n\n", rig_.dir());
  EXPECT_EQ(result.exit_status, kExitBadSettings);
  EXPECT_EQ(result.err, "qkeditor: " + rig_.dir() + ": not a regular file\n");
  EXPECT_EQ(result.out, "");

  // A FIFO without a writer would block the open for ever.
  const std::string fifo = rig_.dir() + "/fifo.conf";
  // Mode 0600 passes the permission check, leaving the file type as the reason for refusal.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  result = rig_.run_editor("\n\n", fifo);
  // Tells a program that ended by itself from one that was stopped while blocked in the open.
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, kExitBadSettings);
  EXPECT_EQ(result.err, "qkeditor: " + fifo + ": not a regular file\n");
}

// Where the file is looked for: each case names a missing file, and the
// message tells which one was tried.
TEST_F(SettingsFileTest, LocationFollowsTheEnvironment) {
  // Neither directory is created, so each lookup ends in "No such file or directory" with the path
  // that was tried.
  const std::string home = rig_.dir() + "/home";
  const std::string xdg = rig_.dir() + "/xdg";
  const std::string explicit_path = rig_.dir() + "/explicit.conf";
  struct Case {
    const char *name;
    EnvChanges env;
    std::string tried;
  };
  // The order is QKEDITOR_CONF, then XDG_CONFIG_HOME, then .config under HOME. An empty variable
  // counts as unset, and a relative XDG_CONFIG_HOME is passed over: "rel/dir" leads to the file
  // under HOME. std::nullopt stands for a variable that is absent, "" for one that is set but
  // empty.
  const Case cases[] = {
      {"explicit", {{"QKEDITOR_CONF", explicit_path}, {"XDG_CONFIG_HOME", xdg}}, explicit_path},
      {"xdg", {{"QKEDITOR_CONF", std::nullopt}, {"XDG_CONFIG_HOME", xdg}, {"HOME", home}},
       xdg + "/qkeditor.conf"},
      {"empty explicit",
       {{"QKEDITOR_CONF", ""}, {"XDG_CONFIG_HOME", xdg}, {"HOME", home}},
       xdg + "/qkeditor.conf"},
      {"no xdg", {{"QKEDITOR_CONF", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt},
                  {"HOME", home}},
       home + "/.config/qkeditor.conf"},
      {"empty xdg", {{"QKEDITOR_CONF", std::nullopt}, {"XDG_CONFIG_HOME", ""}, {"HOME", home}},
       home + "/.config/qkeditor.conf"},
      {"relative xdg",
       {{"QKEDITOR_CONF", std::nullopt}, {"XDG_CONFIG_HOME", "rel/dir"}, {"HOME", home}},
       home + "/.config/qkeditor.conf"},
  };
  for (const Case &c : cases) {
    const ProgramResult result = run(c.env);
    EXPECT_EQ(result.exit_status, kExitBadSettings) << c.name;
    EXPECT_EQ(result.err, "qkeditor: " + c.tried + ": No such file or directory\n") << c.name;
  }

  // With no variable left to build a path from, the message names the variables to set instead of
  // a file.
  const ProgramResult result = run(
      {{"QKEDITOR_CONF", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}});
  EXPECT_EQ(result.exit_status, kExitBadSettings);
  EXPECT_EQ(result.err, "qkeditor: no settings file: set QKEDITOR_CONF or HOME\n");
}

TEST_F(SettingsFileTest, FileInTheConfigurationHomeIsUsed) {
  qksim::Simulator sim({matching_token(rig_.values(), qksim::Model::QK10, {1, 2, 3, 4, 5, 6, 7, 8})});
  // Comes before write_file so that the file has a directory to go into.
  ASSERT_EQ(mkdir((rig_.dir() + "/xdg").c_str(), 0700), 0);
  rig_.write_file("xdg/qkeditor.conf", editor_config_text(rig_.values()), 0600);

  const ProgramResult result =
      run({{"QKEDITOR_CONF", std::nullopt}, {"XDG_CONFIG_HOME", rig_.dir() + "/xdg"}});

  EXPECT_EQ(result.exit_status, 0) << result.err;
  const std::string end = "Test END......!!!\nPress Enter to quit!\r\n";
  // Must be an ASSERT: with output shorter than `end` the subtraction below would wrap and substr
  // would throw.
  ASSERT_GE(result.out.size(), end.size());
  EXPECT_EQ(result.out.substr(result.out.size() - end.size()), end);
}

}  // namespace
}  // namespace editor_test
