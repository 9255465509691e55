// One table of faulty settings files, run against every product that reads
// one: the library (its status, and the text qktool gives for it), the
// PKCS#11 module (C_Initialize, and the text it hands to its trace), qktool,
// qkeditor and the simulator's launcher, each through its own entry point.
// The products share one reader but keep their own rules (size, byte-order
// mark, modes, owner, a missing file): the table pins each product's result
// and message, so that no difference between them is lost or added unseen.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include "library_settings.h"
#include "module_settings.h"
#include "p11_rig.h"
#include "program_runner.h"
#include "qksim/simulator.h"
#include "qktoken.h"

namespace {

using editor_test::ProgramResult;
using editor_test::run_command;

// What a product made of a file: its result and its message after the
// file's path ("{path}" stands for the path inside the message).
struct Outcome {
  // The product's verdict in the words of the table, such as "accepted", "absent" or "BAD_LINE 3".
  // A result that no row expects, such as "exit 1", is kept as it is so that the failure shows it.
  std::string result;
  std::string message;
};

// EXPECT_EQ needs the comparison, and the operator below lets GoogleTest print both outcomes when
// they differ.
bool operator==(const Outcome &a, const Outcome &b) { return a.result == b.result && a.message == b.message; }
std::ostream &operator<<(std::ostream &os, const Outcome &o) {
  return os << "{" << o.result << ", \"" << o.message << "\"}";
}

// Indexes both kProductTable and Row::expected, so the order must be the same in all three.
// kProducts is the count and must stay last.
enum ProductIndex { kLibrary, kModule, kTool, kEditor, kSimulator, kProducts };

// A file the product accepts ends with the line `key = good_value`, after
// `prefix`; the faults are built from it.
struct Product {
  const char *name;
  // Relative to the test's folder. The path goes to the product through an environment variable or
  // an argument; qktool alone gets a folder, XDG_CONFIG_HOME, and finds its file name in it.
  std::string file;  // where in the folder the product looks
  std::string prefix;
  std::string key;
  std::string good_value;
  // Breaks the product's own rule for the key, while the line itself stays well formed.
  std::string bad_value;
};

// The PIDs are tied to SetUp(): the module's 0a0b0c0d and qktool's 51525354 each belong to a
// simulated token, since those two products are judged by the token they find. The editor's
// 514B7E01 belongs to neither, which gives the exit status that editor() takes as accepted.
const std::array<Product, kProducts> kProductTable{{
    {"library", "qktoken.conf", "transport_key = 00112233445566778899aabbccddeeff\n", "lock_timeout", "30", "0"},
    {"module", "qktoken-pkcs11.conf", "pid = 0a0b0c0d\n", "store_size", "3072", "100x"},
    {"qktool", "xdg/qktool.conf", "", "pid", "51525354", "5152535"},
    {"qkeditor", "qkeditor.conf",
     "product_id = 514B7E01\nso_pin = 5051525354555657\nuser_pin = 9A8B7C6D5E4F3021\n"
     "default_user_pin = D0D1D2D3D4D5D6D7\nhmac_key = HMAC-MD5 key text: 32 characters\n",
     "key", "3des key 16 char", "too short"},
    {"qksim-run", "tokens.conf", "[token]\nmodel = QK10\n", "data_offset", "100", "0x10"},
}};

// The value starts at the key's length plus 4: 'lock_timeout' has 12 letters, so faults in its
// value are reported at column 16. With an empty value the report points just after the '=', at
// column 15.
std::string with_value(const Product &p, const std::string &value) { return p.prefix + p.key + " = " + value + "\n"; }
std::string good(const Product &p) { return with_value(p, p.good_value); }
// The good text padded with a comment to `size` bytes.
std::string of_size(const Product &p, std::size_t size) {
  // The 2 stands for the '#' and the line end. For qktool the good text has 15 bytes, so 4097
  // takes 4080 dashes: 15 + 1 + 4080 + 1. The size must be at least the text's length plus 2, or
  // the unsigned subtraction wraps round.
  const std::string text = good(p);
  return text + "#" + std::string(size - text.size() - 2, '-') + "\n";
}

// What make() puts at the product's path. For kLink a regular file is written beside it and the
// path is a symbolic link to that file.
enum class Kind { kText, kFifo, kDirectory, kLink, kMissing };

struct Row {
  const char *fault;
  // May be null for the kinds without text (kFifo, kDirectory, kMissing), because make() calls it
  // for kText and kLink alone.
  std::string (*text)(const Product &);  // the file's text (of the link's target for kLink)
  Kind kind;
  // Set exactly by chmod for files and for a link's target; for a FIFO or a directory the umask
  // still applies.
  mode_t mode;
  // Makes make() give the file to another user, which needs root; the test passes over such a row
  // otherwise.
  bool foreign_owner;
  std::array<Outcome, kProducts> expected;  // in the order of kProductTable
};

// Success for the four products other than the library. The empty message counts too: a product
// that accepts the file but reports something fails the row.
const Outcome kAccepted{"accepted", ""};
// Success for the library, which is judged by its status code and not by an exit or a token found.
const Outcome kLoaded{"LOADED", ""};

// These lists are compared in full, so a setting added to a product, or moved in its list, must be
// changed here as well.
constexpr char kUnknownLibrary[] =
    "unknown setting; the settings are transport_key default_user_pin lock_timeout lock_scope";
constexpr char kUnknownModule[] = "unknown setting; the settings are pid store_offset store_size serials debug";
constexpr char kUnknownTool[] = "unknown setting; the only setting is pid";
constexpr char kUnknownEditor[] =
    "unknown setting; the settings are product_id so_pin user_pin default_user_pin hmac_key key";
constexpr char kUnknownSimulator[] =
    "unknown setting; the settings are model pid serial version so_pin user_pin transport_key "
    "product_string read_only vendor_id product_id data_offset data";

constexpr char kBom[] = ":1:1: begins with a byte-order mark; save it as plain text without one";
// The path appears a second time inside this message, and the test's folder has a new name on each
// run; replace_path() fills it in before the comparison.
constexpr char kWritable[] =
    ": writable by group or others (mode 0666); make it writable by its owner only (chmod go-w {path})";
constexpr char kForeign[] = ": owned by another user; the settings file must be yours or root's";
constexpr char kNotRegular[] = ": not a regular file";
constexpr char kNoFile[] = ": No such file or directory";
// The number is the largest size still allowed, so a file of 4097 bytes gives "more than 4096
// bytes".
std::string too_large(int bytes) { return ": too large for a settings file (more than " + std::to_string(bytes) + " bytes)"; }

const Row kRows[] = {
    {"unknown key", [](const Product &p) { return good(p) + "colour = blue\n"; }, Kind::kText, 0600, false,
     {{{"BAD_LINE 3", std::string(":3:1: ") + kUnknownLibrary},
       {"refused", std::string(":3:1: ") + kUnknownModule},
       {"refused", std::string(":2:1: ") + kUnknownTool},
       {"refused", std::string(":7:1: ") + kUnknownEditor},
       {"refused", std::string(":4:1: ") + kUnknownSimulator}}}},
    {"bad value", [](const Product &p) { return with_value(p, p.bad_value); }, Kind::kText, 0600, false,
     {{{"BAD_LINE 2", ":2:16: 'lock_timeout' must be a whole number of seconds from 1 to 3600"},
       {"refused", ":2:14: 'store_size' must be a decimal number of bytes"},
       {"refused", ":1:7: 'pid' must be 8 hexadecimal digits"},
       {"refused", ":6:7: 'key' must be exactly 16 printable characters"},
       {"refused", ":3:15: 'data_offset' must be a decimal number below 6144"}}}},
    {"over-long value", [](const Product &p) { return with_value(p, std::string(3000, '9')); }, Kind::kText, 0600,
     false,
     {{{"BAD_LINE 2", ":2:16: 'lock_timeout' must be a whole number of seconds from 1 to 3600"},
       {"refused", ":2:14: 'store_size' must be a decimal number of bytes"},
       {"refused", ":1:7: 'pid' must be 8 hexadecimal digits"},
       {"refused", ":6:7: 'key' must be exactly 16 printable characters"},
       {"refused", ":3:15: 'data_offset' must be a decimal number below 6144"}}}},
    {"no value", [](const Product &p) { return with_value(p, ""); }, Kind::kText, 0600, false,
     {{{"BAD_LINE 2", ":2:15: 'lock_timeout' has no value"},
       {"refused", ":2:13: 'store_size' has no value"},
       {"refused", ":1:6: 'pid' has no value"},
       {"refused", ":6:6: 'key' has no value"},
       {"refused", ":3:14: 'data_offset' has no value"}}}},
    {"duplicate key", [](const Product &p) { return good(p) + p.key + " = " + p.good_value + "\n"; }, Kind::kText,
     0600, false,
     {{{"BAD_LINE 3", ":3:1: 'lock_timeout' is set twice (first on line 2)"},
       {"refused", ":3:1: 'store_size' is set twice (first on line 2)"},
       {"refused", ":2:1: 'pid' is set twice (first on line 1)"},
       {"refused", ":7:1: 'key' is set twice (first on line 6)"},
       {"refused", ":4:1: 'data_offset' is set twice (first on line 3)"}}}},
    {"missing '='", [](const Product &p) { return good(p) + "colour blue\n"; }, Kind::kText, 0600, false,
     {{{"BAD_LINE 3", ":3:1: expected 'name = value'"},
       {"refused", ":3:1: expected 'name = value'"},
       {"refused", ":2:1: expected 'name = value'"},
       {"refused", ":7:1: expected 'name = value'"},
       {"refused", ":4:1: expected 'name = value'"}}}},
    {"over-long comment line", [](const Product &p) { return good(p) + "# " + std::string(3000, '-') + "\n"; },
     Kind::kText, 0600, false, {{kLoaded, kAccepted, kAccepted, kAccepted, kAccepted}}},
    {"byte-order mark", [](const Product &p) { return "\xEF\xBB\xBF" + good(p); }, Kind::kText, 0600, false,
     {{kLoaded, {"refused", kBom}, {"refused", kBom}, {"refused", kBom}, {"refused", kBom}}}},
    {"CRLF line ends",
     [](const Product &p) {
       // Rewrites the finished text, so the prefix lines get the new line ends as well as the
       // key's line.
       std::string text;
       for (char c : good(p)) text += c == '\n' ? std::string("\r\n") : std::string(1, c);
       return text;
     },
     Kind::kText, 0600, false, {{kLoaded, kAccepted, kAccepted, kAccepted, kAccepted}}},
    {"4097 bytes", [](const Product &p) { return of_size(p, 4097); }, Kind::kText, 0600, false,
     {{kLoaded, {"refused", too_large(4096)}, {"refused", too_large(4096)}, kAccepted, kAccepted}}},
    {"8193 bytes", [](const Product &p) { return of_size(p, 8193); }, Kind::kText, 0600, false,
     {{{"TOO_LARGE", too_large(8192)}, {"refused", too_large(4096)}, {"refused", too_large(4096)}, kAccepted,
       kAccepted}}},
    {"16385 bytes", [](const Product &p) { return of_size(p, 16385); }, Kind::kText, 0600, false,
     {{{"TOO_LARGE", too_large(8192)}, {"refused", too_large(4096)}, {"refused", too_large(4096)},
       {"refused", too_large(16384)}, kAccepted}}},
    {"1 MiB and a byte", [](const Product &p) { return of_size(p, (1u << 20) + 1); }, Kind::kText, 0600, false,
     {{{"TOO_LARGE", too_large(8192)}, {"refused", too_large(4096)}, {"refused", too_large(4096)},
       {"refused", too_large(16384)}, {"refused", too_large(1 << 20)}}}},
    {"mode 0666", good, Kind::kText, 0666, false,
     {{{"BAD_PERMISSIONS", kWritable}, {"refused", kWritable}, {"refused", kWritable}, {"refused", kWritable},
       {"refused", ": readable or writable by others (mode 0666); make it private (chmod 600 {path})"}}}},
    {"mode 0644", good, Kind::kText, 0644, false,
     {{{"LOADED, readable by others", ""}, kAccepted, kAccepted, kAccepted,
       {"refused", ": readable or writable by others (mode 0644); make it private (chmod 600 {path})"}}}},
    {"another owner", good, Kind::kText, 0600, true,
     {{{"BAD_PERMISSIONS", kForeign}, {"refused", kForeign}, {"refused", kForeign}, {"refused", kForeign},
       kAccepted}}},
    {"a FIFO", nullptr, Kind::kFifo, 0600, false,
     {{{"UNREADABLE", kNotRegular}, {"refused", kNotRegular}, {"refused", kNotRegular}, {"refused", kNotRegular},
       {"refused", kNotRegular}}}},
    {"a directory", nullptr, Kind::kDirectory, 0700, false,
     {{{"UNREADABLE", kNotRegular}, {"refused", kNotRegular}, {"refused", kNotRegular}, {"refused", kNotRegular},
       {"refused", kNotRegular}}}},
    {"a symbolic link to a good file", good, Kind::kLink, 0600, false,
     {{kLoaded, kAccepted, kAccepted, kAccepted, kAccepted}}},
    {"no file", nullptr, Kind::kMissing, 0600, false,
     {{{"NOT_FOUND", ""}, {"absent", ""}, {"absent", ""}, {"refused", kNoFile}, {"refused", kNoFile}}}},
};

std::string replace_path(std::string message, const std::string &path) {
  const auto at = message.find("{path}");
  // Replaces the first "{path}", whose length is the 6; a message without one comes back
  // unchanged.
  if (at != std::string::npos) message.replace(at, 6, path);
  return message;
}

// The rest of text after prefix + path, without its line end; text itself
// when it does not start so.
std::string after_path(const std::string &text, const std::string &prefix, const std::string &path) {
  const std::string head = prefix + path;
  // A text shorter than the head compares unequal too. Returning the whole text keeps a message
  // with an unexpected start visible in the failure instead of cutting it.
  if (text.compare(0, head.size(), head) != 0) return text;
  std::string rest = text.substr(head.size());
  // Takes off one line end and no more, so an extra blank line in a program's message still shows
  // as a difference.
  if (!rest.empty() && rest.back() == '\n') rest.pop_back();
  return rest;
}

// Holds the folder and the simulated tokens for the whole table. For each row and product, make()
// puts the file in place and run() hands it to the product and turns the answer into an Outcome.
class SettingsFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array, as mkdtemp() replaces the X's in place.
    char tmpl[] = "/tmp/qksettings-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // qktool's file lies in this subfolder, and make() does not create parent folders.
    std::filesystem::create_directory(dir_ + "/xdg");
    // No library settings for the programs: the QK10 tokens need no key.
    setenv("QKTOKEN_CONF", (dir_ + "/no-library.conf").c_str(), 1);
    qksim::TokenSpec tool_token, module_token;
    tool_token.model = module_token.model = qksim::Model::QK10;
    // The PID in qktool's good settings. The serial is left at its default, which is the one
    // tool() expects to be printed.
    tool_token.pid = {0x51, 0x52, 0x53, 0x54};
    // The PID in the module's good settings; it differs from the other token's, so that exactly
    // one slot shows a token when the file was read.
    module_token.pid = {0x0A, 0x0B, 0x0C, 0x0D};
    module_token.serial = {9, 9, 9, 9, 9, 9, 9, 9};
    sim_ = std::make_unique<qksim::Simulator>(std::vector<qksim::TokenSpec>{tool_token, module_token});
  }
  void TearDown() override {
    sim_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Puts the row's file where product p looks; returns its path.
  std::string make(const Row &row, const Product &p) {
    const std::string path = dir_ + "/" + p.file;
    // The row before may have left a FIFO, a folder or a link here. A link is removed itself, not
    // its target.
    std::filesystem::remove_all(path);
    switch (row.kind) {
      // The removal above has already made the file missing.
      case Kind::kMissing: break;
      case Kind::kFifo: EXPECT_EQ(mkfifo(path.c_str(), row.mode), 0); break;
      case Kind::kDirectory: EXPECT_EQ(mkdir(path.c_str(), row.mode), 0); break;
      case Kind::kLink:
        // The target carries the row's text and mode, so the product meets a good file behind the
        // link.
        write(dir_ + "/target", row.text(p), row.mode);
        EXPECT_EQ(symlink((dir_ + "/target").c_str(), path.c_str()), 0);
        break;
      case Kind::kText: write(path, row.text(p), row.mode); break;
    }
    if (row.foreign_owner) {
      // Comes after the writing and the chmod, while the file is still the test's own.
      EXPECT_EQ(chown(path.c_str(), 4242, 4242), 0);
    }
    return path;
  }

  static void write(const std::string &path, const std::string &text, mode_t mode) {
    // Starts from a new file, so neither an old owner nor an old link carries over to the next
    // product.
    std::filesystem::remove_all(path);
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the mode changes.
    std::ofstream(path, std::ios::binary) << text;
    // The umask would usually take bits from the mode at creation; chmod gives exactly 0666 where
    // the row asks for it.
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
  }

  // Each branch uses the product's own entry point and brings its answer into the common form.
  Outcome run(ProductIndex product, const std::string &path) {
    switch (product) {
      case kLibrary: return library(path);
      case kModule: return module(path);
      case kTool: return tool(path);
      case kEditor: return editor(path);
      default: return simulator(path);
    }
  }

  // The library loads its settings once per process: each file in a child.
  static Outcome library(const std::string &path) {
    int fds[2];
    if (pipe(fds) != 0) return {"no pipe", ""};
    // The child inherits a process in which the library has not yet loaded settings, provided
    // nothing in the parent asks the library for them first.
    const pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      // Ends a child that hangs, for instance in opening the FIFO. The parent then reads the end
      // of the pipe and returns "no answer".
      alarm(10);
      // Set in the child alone, so the parent keeps pointing at the missing file from SetUp().
      setenv("QKTOKEN_CONF", path.c_str(), 1);
      int line = 0;
      unsigned present = 0;
      const int status = qk_GetSettingsStatus(&line, &present);
      // The status takes the first line and the fault text the rest, so the parent can split them
      // at the first line end even if the text is empty.
      const std::string text = status_name(status, line, present) + "\n" + qkcommon::library_settings::fault_text();
      // The global write() has to be named with ::, since the fixture's own write() hides it.
      const bool ok = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
      // Leaves without running exit handlers or flushing copied stdio buffers, which belong to the
      // parent's test run.
      _exit(ok ? 0 : 1);
    }
    // The parent's copy of the write end must go before the loop, or read() would never see the
    // end of the data.
    close(fds[1]);
    std::string text;
    char buf[4096];
    // Reads until the end of the pipe, since one read() may return just a part of the text.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    // Reaps the child. Its exit status is not needed: a child that died before it wrote leaves a
    // text without a line end.
    waitpid(child, nullptr, 0);
    const auto nl = text.find('\n');
    if (nl == std::string::npos) return {"no answer", text};
    return {text.substr(0, nl), after_path(text.substr(nl + 1), "", path)};
  }

  static std::string status_name(int status, int line, unsigned present) {
    switch (status) {
      case QK_SETTINGS_LOADED:
        // Mode 0644 still loads, but the library flags it in `present`; the separate words keep
        // that flag under test.
        return (present & QK_SETTINGS_READABLE_BY_OTHERS) ? "LOADED, readable by others" : "LOADED";
      case QK_SETTINGS_NOT_FOUND: return "NOT_FOUND";
      case QK_SETTINGS_BAD_PERMISSIONS: return "BAD_PERMISSIONS";
      case QK_SETTINGS_BAD_LINE: return "BAD_LINE " + std::to_string(line);
      case QK_SETTINGS_UNREADABLE: return "UNREADABLE";
      case QK_SETTINGS_TOO_LARGE: return "TOO_LARGE";
      default: return "status " + std::to_string(status);
    }
  }

  // C_Initialize decides; the slots tell a file read from none. The message
  // is the one the module hands to its trace.
  static Outcome module(const std::string &path) {
    setenv("QKTOKEN_PKCS11_CONF", path.c_str(), 1);
    // The module runs inside the test process, so the variable set above stays set and is replaced
    // at the next call.
    CK_FUNCTION_LIST *p11 = p11test::module();
    const CK_RV rv = p11->C_Initialize(nullptr);
    qkp11::ModuleSettings settings;
    std::string problem;
    // C_Initialize gives a bare code, so the file is read a second time through the module's own
    // loader to get the message.
    qkp11::load_module_settings(settings, &problem);
    if (rv != CKR_OK) {
      // CKR_GENERAL_ERROR is the refusal the table expects; another code appears as its number.
      // There is nothing to finalize after a failed C_Initialize.
      return {rv == CKR_GENERAL_ERROR ? "refused" : "C_Initialize " + std::to_string(rv), after_path(problem, "", path)};
    }
    CK_ULONG count = 0;
    // With a null list the call gives just the count, here of slots with a token present.
    p11->C_GetSlotList(CK_TRUE, nullptr, &count);
    // Without this the next row's C_Initialize would find the module already initialized.
    p11->C_Finalize(nullptr);
    // One slot means that the file's PID selected the module's token, none that no PID was read.
    // The problem text is passed on whole, so a message beside a success fails the row.
    return {count == 1 ? "accepted" : count == 0 ? "absent" : "slots " + std::to_string(count), problem};
  }

  // qktool serial without --pid takes the PID from its settings.
  Outcome tool(const std::string &path) const {
    const ProgramResult r = run_command({QKTOOL_PATH, "serial"}, "", {{"XDG_CONFIG_HOME", dir_ + "/xdg"}}, 30);
    // The serial printed is that of the token with the file's PID, so the setting was used and not
    // merely parsed.
    if (r.exit_status == 0 && r.out == "0102030405060708\n") return kAccepted;
    // Must come before the refusal below, as both end with exit status 2 and differ in the message
    // alone.
    if (r.exit_status == 2 && r.err.find("qktool: no PID given") == 0) return {"absent", ""};
    return {r.exit_status == 2 ? "refused" : "exit " + std::to_string(r.exit_status), after_path(r.err, "qktool: ", path)};
  }

  // The editor stops with 78 before it touches a token; with its settings
  // read it finds no token of its PID and stops with 3.
  static Outcome editor(const std::string &path) {
    const ProgramResult r = run_command({QKEDITOR_PATH}, "\n\n", {{"QKEDITOR_CONF", path}}, 30);
    // The empty error output is part of the condition, so a warning beside the usual exit status
    // does not pass as accepted.
    if (r.exit_status == 3 && r.err.empty()) return kAccepted;
    return {r.exit_status == 78 ? "refused" : "exit " + std::to_string(r.exit_status),
            after_path(r.err, "qkeditor: ", path)};
  }

  static Outcome simulator(const std::string &path) {
    const char *launcher = getenv("QKSIM_RUN");
    // An outcome that no row expects, so the test fails when the launcher is not named instead of
    // passing without it.
    if (launcher == nullptr) return {"no QKSIM_RUN", ""};
    // The command run under the launcher is `true`, so exit status 0 means that the launcher took
    // the file and got as far as running it.
    const ProgramResult r = run_command({launcher, "-f", path, "--", "true"}, "", {}, 30);
    if (r.exit_status == 0) return kAccepted;
    return {r.exit_status == 2 ? "refused" : "exit " + std::to_string(r.exit_status),
            after_path(r.err, "qksim-run: ", path)};
  }

  std::string dir_;
  std::unique_ptr<qksim::Simulator> sim_;
};

TEST_F(SettingsFaults, EachProductGivesItsResultAndMessage) {
  for (const Row &row : kRows) {
    if (row.foreign_owner && geteuid() != 0) continue;  // only root can give a file away
    for (int i = 0; i < kProducts; ++i) {
      const Product &p = kProductTable[i];
      // Names the row and the product in a failure, which the loop's single EXPECT_EQ could not
      // tell apart.
      SCOPED_TRACE(std::string(row.fault) + ", " + p.name);
      // Made anew for each product, because names, texts and limits differ from one to the next.
      const std::string path = make(row, p);
      const Outcome want{row.expected[i].result, replace_path(row.expected[i].message, path)};
      EXPECT_EQ(run(static_cast<ProductIndex>(i), path), want);
    }
  }
}

}  // namespace
