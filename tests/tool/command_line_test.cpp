// qktool's command lines against simulated tokens: exit status, standard
// output and standard error of each, one row per case, including every
// refusal. Each row gets fresh tokens: 001/002 a QK210 and 001/003 a QK10
// with PID 0a0b0c0d, 001/004 a QK210 with PID 51525354.

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool_rig.h"

namespace tooltest {
namespace {

using qksim::Model;

constexpr int kOnly = 2;  // the token with PID 51525354
const std::string kOnlyPid = "51525354";

struct Expect {
  std::string text;
  bool regex = false;
  Expect(const char *t) : text(t) {}  // NOLINT: rows read better with plain strings
  Expect(std::string t, bool r = false) : text(std::move(t)), regex(r) {}
};
Expect re(const std::string &pattern) { return Expect(pattern, true); }

struct Row {
  const char *name;
  std::vector<std::string> args;
  std::string input;
  EnvChanges env;
  int status;
  Expect out;
  Expect err;
  std::function<void(ToolRig &)> setup = nullptr;
  std::function<void(ToolRig &)> after = nullptr;
  const char *script = nullptr;  // a shell script that runs qktool with "$@"
};

EnvChanges user_pin(const char *pin = kUserPin) { return {{"QKTOOL_PIN", pin}}; }
EnvChanges so_pin(const char *pin = kSoPin) { return {{"QKTOOL_SO_PIN", pin}}; }

std::vector<std::string> on_only(std::vector<std::string> args) {
  args.push_back("--pid");
  args.push_back(kOnlyPid);
  return args;
}

std::string bytes(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('A' + i % 26);
  return s;
}

void settings_file(ToolRig &rig, const std::string &text, mode_t mode = 0600) {
  rig.write_file("config/qktool.conf", text, mode);
}

mode_t mode_of(const ToolRig &rig, const std::string &name) {
  struct stat st {};
  if (lstat((rig.dir() + "/" + name).c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// No file of a write that did not finish is left in the folder.
void no_stray_files(const ToolRig &rig) {
  for (const auto &entry : std::filesystem::directory_iterator(rig.dir())) {
    EXPECT_EQ(entry.path().filename().string().rfind(".qktool", 0), std::string::npos) << entry.path();
  }
}

constexpr char kFullOutput[] = "exec \"$@\" >/dev/full";

constexpr char kWrongUserPinStep[] =
    "qktool: give the right user PIN; with no attempts left it is locked, and 'qktool pin reset' with the SO PIN "
    "unlocks it\n";
constexpr char kWrongSoPinStep[] =
    "qktool: it was the SO PIN that was wrong; give the right one: with no attempts left it is locked, and qktool "
    "cannot unlock it\n";
constexpr char kMakeAKeyPair[] =
    "qktool: make one with 'qktool rsa generate', or load one with 'qktool rsa import' (both with the SO PIN)\n";
constexpr char kPlugAgain[] = "qktool: plug the token in again, then run the command again\n";

const EnvChanges kNoConfigFolder = {{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", "/nonexistent"}};

const std::string kSeveral =
    "^qktool: 2 tokens with PID 0a0b0c0d; choose one with --token N or --serial HEX:\n"
    "(  --token [12]  serial (0102030405060708|1112131415161718)\n){2}$";

const std::vector<Row> kRows = {
    // Usage and help.
    {"Help", {"help"}, "", {}, 0, re("^Usage: qktool COMMAND \\[OPTIONS\\]\n[\\s\\S]*  rsa decrypt "), ""},
    {"CommandHelp", {"serial", "--help"}, "", {}, 0,
     re("^Usage: qktool serial \\[--pid HEX\\] \\[--serial HEX\\] \\[--token N\\] \\[-o FILE\\]\n\n"
        "The hardware serial number\\.\n\nOptions:\n"),
     ""},
    {"HelpNamesThePin", {"help", "rsa", "sign"}, "", {}, 0,
     re("^Usage: qktool rsa sign .*--hash sha1\\|sha256\\|sha384\\|sha512\n[\\s\\S]*Asks for the user PIN\\.\n"), ""},
    {"HelpOfAGroup", {"rsa", "--help"}, "", {}, 0, re("Usage: qktool rsa generate[\\s\\S]*Usage: qktool rsa decrypt"), ""},
    {"Version", {"--version"}, "", {}, 0, "qktool 1.0.0\n", ""},
    {"NoCommand", {}, "", {}, 2, "", "qktool: no command given; see 'qktool help'\n"},
    {"UnknownCommand", {"frob"}, "", {}, 2, "", "qktool: no command 'frob'; see 'qktool help'\n"},
    {"GroupWithoutItsWord", {"led"}, "", {}, 2, "", "qktool: 'led' needs one of: led on, led off\n"},
    {"UnknownOption", {"serial", "--frob"}, "", {}, 2, "", "qktool: unknown option '--frob'\n"},
    {"OptionWithoutValue", {"serial", "--pid"}, "", {}, 2, "", "qktool: option '--pid' needs a value\n"},
    {"OptionOfAnotherCommand", {"--pid", "0a0b0c0d", "list"}, "", {}, 2, "", "qktool: 'list' takes no --pid\n"},
    {"MissingOperand", {"read", "1"}, "", {}, 2, "",
     "qktool: missing operand; usage: qktool read OFFSET LENGTH [--pid HEX] [--serial HEX] [--token N] "
     "[-o FILE] [--hex]\n"},
    {"MissingOption", {"hmac"}, "", {}, 2, "", "qktool: 'hmac' needs --slot N\n"},
    {"PinNeverAnArgument", {"write", "0", "--pin", "2222222222222222"}, "", {}, 2, "",
     "qktool: a PIN is never taken from the command line: use --pin-file, the environment (QKTOOL_PIN, "
     "QKTOOL_SO_PIN, QKTOOL_NEW_PIN) or the prompt\n"},

    // Numbers, lengths and hexadecimal data.
    {"BadOffset", on_only({"read", "x", "1"}), "", {}, 2, "", "qktool: OFFSET must be a number from 0 to 6143\n"},
    {"ReadBeyondTheArea", on_only({"read", "6100", "45"}), "", {}, 2, "",
     "qktool: 45 bytes from offset 6100 go beyond the data area (6144 bytes)\n"},
    {"ReadToTheLastByte", on_only({"read", "0x17d4", "44", "--hex"}), "", {}, 0, std::string(88, '0') + "\n", ""},
    {"WriteBeyondTheArea", on_only({"write", "6140"}), "12345", user_pin(), 2, "",
     "qktool: 5 bytes from offset 6140 go beyond the data area (6144 bytes)\n"},
    {"WriteNothing", on_only({"write", "0"}), "", user_pin(), 2, "", "qktool: no data to write\n"},
    {"BadHex", on_only({"write", "0", "--hex"}), "0a zz", user_pin(), 2, "",
     "qktool: the data: not hexadecimal text (character 4)\n"},
    {"OddHex", on_only({"write", "0", "--hex"}), "abc\n", user_pin(), 2, "",
     "qktool: the data: odd number of hexadecimal digits\n"},
    {"HexWrittenAsBytes", on_only({"write", "10", "--hex"}), "48 65\n6c6c6f\n", user_pin(), 0, "", "",
     nullptr,
     [](ToolRig &rig) {
       const auto area = rig.sim().state(kOnly).data_area;
       EXPECT_EQ(std::string(area.begin() + 10, area.begin() + 15), "Hello");
     }},
    {"ShortHmacKey", on_only({"key", "set", "--slot", "1", "--type", "hmac"}), bytes(31), so_pin(), 2, "",
     "qktool: an HMAC-MD5 key is 32 bytes; the input has 31\n"},
    {"LongTdesKey", on_only({"key", "set", "--slot", "1", "--type", "tdes"}), bytes(17), so_pin(), 2, "",
     "qktool: the key: more than 16 bytes\n"},
    {"TdesKeyInSlot8", on_only({"key", "set", "--slot", "8", "--type", "tdes"}), bytes(16), so_pin(), 2, "",
     "qktool: --slot must be a number from 1 to 7\n"},
    {"UnknownKeyType", on_only({"key", "set", "--slot", "1", "--type", "aes"}), bytes(16), so_pin(), 2, "",
     "qktool: --type must be hmac or tdes\n"},
    {"LongHmacMessage", on_only({"hmac", "--slot", "1"}), bytes(52), {}, 2, "",
     "qktool: the message: more than 51 bytes\n"},
    {"TdesPartBlock", on_only({"tdes", "encrypt", "--slot", "1"}), bytes(12), {}, 2, "",
     "qktool: 3DES takes whole blocks of 8 bytes; the input has 12\n"},
    {"LongRsaPlaintext", on_only({"rsa", "encrypt"}), bytes(118), {}, 2, "",
     "qktool: the data: more than 117 bytes\n"},
    {"ShortRsaBlock", on_only({"rsa", "decrypt"}), bytes(127), user_pin(), 2, "",
     "qktool: the data must be 128 bytes; the input has 127\n"},
    {"NoRandom", on_only({"random", "0"}), "", {}, 2, "", "qktool: N must be a number from 1 to 65536\n"},
    {"Random", on_only({"random", "20", "--hex"}), "", {}, 0, re("^[0-9a-f]{40}\n$"), ""},
    {"LongEsn", on_only({"esn", "--set", std::string(121, 'x')}), "", so_pin(), 2, "",
     "qktool: the extended serial number holds at most 120 bytes\n"},
    {"BadHash", on_only({"rsa", "sign", "--hash", "md5"}), "message", user_pin(), 2, "",
     "qktool: --hash must be sha1, sha256, sha384 or sha512\n"},
    {"BadKeyFormat", on_only({"rsa", "pubkey", "--format", "xml"}), "", {}, 2, "",
     "qktool: --format must be pem, der or ssh\n"},
    {"RetriesOutOfRange", on_only({"retries", "--user", "16", "--so", "3"}), "", so_pin(), 2, "",
     "qktool: --user must be a number from 1 to 15\n"},
    {"RetriesNeedBoth", on_only({"retries", "--user", "5"}), "", so_pin(), 2, "", "qktool: 'retries' needs --so N\n"},
    {"RetriesNamesAllItNeeds", on_only({"retries"}), "", so_pin(), 2, "",
     "qktool: 'retries' needs --so N and --user N\n"},

    // PINs.
    {"MissingPin", on_only({"pin", "verify"}), "", {}, 2, "",
     "qktool: no user PIN given: use --pin-file FILE, QKTOOL_PIN or a terminal to type it on\n"},
    {"MissingSoPin", on_only({"key", "set", "--slot", "1", "--type", "tdes"}), bytes(16), {}, 2, "",
     "qktool: no SO PIN given: use --pin-file FILE, QKTOOL_SO_PIN or a terminal to type it on\n"},
    {"PinNotHex", on_only({"pin", "verify"}), "", user_pin("123"), 2, "",
     "qktool: the PIN in QKTOOL_PIN is not 16 hexadecimal digits\n"},
    {"RightPin", on_only({"pin", "verify"}), "", user_pin(), 0, "", ""},
    {"WrongPin", on_only({"pin", "verify"}), "", user_pin("4444444444444444"), 1, "",
     std::string("qktool: verifying the user PIN: Err: PIN is wrong! 14 attempts left\n") + kWrongUserPinStep, nullptr,
     [](ToolRig &rig) { EXPECT_EQ(rig.sim().state(kOnly).user_attempts_left, 14); }},
    {"WrongSoPin", on_only({"pin", "verify", "--so"}), "", so_pin("4444444444444444"), 1, "",
     std::string("qktool: verifying the SO PIN: Err: PIN is wrong! 14 attempts left\n") + kWrongSoPinStep},
    {"LockedPin", on_only({"pin", "verify"}), "", user_pin(), 1, "",
     "qktool: verifying the user PIN: Err: PIN  have been locked!\n"
     "qktool: the user PIN is locked: 'qktool pin reset' with the SO PIN unlocks it, setting it to the library's "
     "default user PIN\n",
     [](ToolRig &rig) { rig.sim().force_status(kOnly, 0x41, 0xF6); }},
    {"LockedSoPin", on_only({"retries", "--user", "3", "--so", "3"}), "", so_pin(), 1, "",
     "qktool: verifying the SO PIN: Err: PIN  have been locked!\n"
     "qktool: the SO PIN is locked, and qktool cannot unlock it\n",
     [](ToolRig &rig) { rig.sim().force_status(kOnly, 0x41, 0xF6); }},
    {"WrongPinBeforeAWrite", on_only({"write", "0"}), "data", user_pin("4444444444444444"), 1, "",
     std::string("qktool: verifying the user PIN: Err: PIN is wrong! 14 attempts left\n") + kWrongUserPinStep, nullptr,
     [](ToolRig &rig) { EXPECT_EQ(rig.sim().state(kOnly).data_area[0], 0); }},
    {"PinFile", on_only({"pin", "verify", "--pin-file", "pin"}), "", {}, 0, "", "",
     [](ToolRig &rig) { rig.write_file("pin", "2222222222222222\n"); }},
    {"PinFileOpenToOthers", on_only({"pin", "verify", "--pin-file", "pin"}), "", {}, 2, "",
     "qktool: the PIN file pin is open to group or others; make it private (chmod 600)\n",
     [](ToolRig &rig) { rig.write_file("pin", "2222222222222222\n", 0644); }},
    {"PinFileMissing", on_only({"pin", "verify", "--pin-file", "nopin"}), "", {}, 2, "",
     "qktool: cannot open the PIN file nopin: No such file or directory\n"},
    {"PinFileBeatsTheEnvironment", on_only({"pin", "verify", "--pin-file", "pin"}), "",
     user_pin("4444444444444444"), 0, "", "", [](ToolRig &rig) { rig.write_file("pin", kUserPin); }},
    {"ChangePin", on_only({"pin", "change"}), "", {{"QKTOOL_PIN", kUserPin}, {"QKTOOL_NEW_PIN", "4444444444444444"}},
     0, "", "", nullptr,
     [](ToolRig &rig) { EXPECT_EQ(hex(rig.sim().state(kOnly).user_pin), "4444444444444444"); }},
    {"ChangePinWithoutTheNewOne", on_only({"pin", "change"}), "", user_pin(), 2, "",
     "qktool: no new user PIN given: use --new-pin-file FILE, QKTOOL_NEW_PIN or a terminal to type it on\n"},
    {"ChangePinWrongCurrent", on_only({"pin", "change"}), "",
     {{"QKTOOL_PIN", "5555555555555555"}, {"QKTOOL_NEW_PIN", "4444444444444444"}}, 1, "",
     std::string("qktool: verifying the user PIN: Err: PIN is wrong! 14 attempts left\n") + kWrongUserPinStep, nullptr,
     [](ToolRig &rig) { EXPECT_EQ(hex(rig.sim().state(kOnly).user_pin), kUserPin); }},
    {"ResetPin", on_only({"pin", "reset"}), "", so_pin(), 0, "", "", nullptr,
     [](ToolRig &rig) { EXPECT_EQ(hex(rig.sim().state(kOnly).user_pin), kDefaultUserPin); }},
    {"ResetPinWithoutADefault", on_only({"pin", "reset"}), "", so_pin(), 2, "",
     re("^qktool: the library settings hold no default_user_pin to reset the user PIN to "
        "\\((/.*/nodefault\\.conf) sets none\\)\n"
        "qktool: set default_user_pin in \\1 \\(see qktoken\\(3\\)\\)\n$"),
     [](ToolRig &rig) {
       rig.library_conf = rig.write_file("nodefault.conf", "transport_key = " + hex(kTransportKey) + "\n");
     }},
    {"ResetPinWrongSoPin", on_only({"pin", "reset"}), "", so_pin("4444444444444444"), 1, "",
     std::string("qktool: verifying the SO PIN: Err: PIN is wrong! 14 attempts left\n") + kWrongSoPinStep, nullptr,
     [](ToolRig &rig) { EXPECT_EQ(hex(rig.sim().state(kOnly).user_pin), kUserPin); }},
    {"Retries", on_only({"retries", "--user", "5", "--so", "6"}), "", so_pin(), 0, "", "", nullptr,
     [](ToolRig &rig) { EXPECT_EQ(rig.sim().state(kOnly).retry_setting, 0x65); }},

    // Choosing the token.
    {"OnlyToken", on_only({"serial"}), "", {}, 0, "2122232425262728\n", ""},
    {"SelectionBeforeTheCommand", {"--pid", kOnlyPid, "serial"}, "", {}, 0, "2122232425262728\n", ""},
    {"SeveralTokens", {"serial", "--pid", "0a0b0c0d"}, "", {}, 2, "", re(kSeveral)},
    {"BySerial", {"serial", "--pid", "0A0B0C0D", "--serial", "1112131415161718"}, "", {}, 0, "1112131415161718\n", ""},
    {"ByIndexBeyondTheCount", {"serial", "--pid", "0a0b0c0d", "--token", "3"}, "", {}, 3, "",
     re("^qktool: there is no token 3: 2 found with PID 0a0b0c0d:\n(  --token [12]  serial [0-9]{16}\n){2}"
        "qktool: 'qktool list' shows every device with its PID and serial number\n$")},
    {"BadIndex", {"serial", "--pid", "0a0b0c0d", "--token", "0"}, "", {}, 2, "",
     "qktool: --token must be a number from 1\n"},
    {"NoSuchSerial", {"serial", "--pid", "0a0b0c0d", "--serial", "ffffffffffffffff"}, "", {}, 3, "",
     re("^qktool: no token with serial ffffffffffffffff among the 2 with PID 0a0b0c0d:\n(  --token [12]  serial "
        "[0-9]{16}\n){2}qktool: 'qktool list' shows every device with its PID and serial number\n$")},
    {"SerialOfAnotherPid", {"serial", "--pid", "0a0b0c0d", "--serial", "2122232425262728"}, "", {}, 3, "",
     "qktool: the token with serial 2122232425262728 (001/004) has PID 51525354, not 0a0b0c0d\n"
     "qktool: choose it with --pid 51525354\n"},
    {"BadSerial", {"serial", "--pid", "0a0b0c0d", "--serial", "0102"}, "", {}, 2, "",
     "qktool: --serial must be 16 hexadecimal digits\n"},
    {"IndexAndSerial", {"serial", "--pid", "0a0b0c0d", "--token", "1", "--serial", "0102030405060708"}, "", {}, 2, "",
     "qktool: give --token or --serial, not both\n"},
    {"NoTokenWithThePid", {"serial", "--pid", "99999999"}, "", {}, 3, "",
     re("^qktool: no token with PID 99999999 found; the devices seen:\n"
        "(  001/00[234] QK2?10: usable, PID (0a0b0c0d|51525354)\n){3}"
        "qktool: give the PID of one of them with --pid\n$")},
    {"BadPid", {"serial", "--pid", "0a0b0c0"}, "", {}, 2, "", "qktool: --pid must be 8 hexadecimal digits\n"},

    // The settings file.
    {"NoPidAnywhere", {"serial"}, "", {}, 2, "",
     re("^qktool: no PID given: use --pid HEX or set 'pid' in (/.*)/config/qktool\\.conf\n"
        "qktool: 'qktool list' shows the tokens' PIDs; to set one: echo 'pid = <PID>' >> \\1/config/qktool\\.conf\n$")},
    {"NoConfigFolderNoPid", {"serial"}, "", kNoConfigFolder, 2, "",
     "qktool: no PID given: use --pid HEX or set 'pid' in /nonexistent/.config/qktool.conf\n"
     "qktool: 'qktool list' shows the tokens' PIDs; to set one: mkdir -p /nonexistent/.config && echo "
     "'pid = <PID>' >> /nonexistent/.config/qktool.conf\n"},
    {"NoConfigFolderIsFine", on_only({"serial"}), "", kNoConfigFolder, 0, "2122232425262728\n", ""},
    {"PidFromTheSettings", {"serial"}, "", {}, 0, "2122232425262728\n", "",
     [](ToolRig &rig) { settings_file(rig, "# the test token\n pid = 51525354 \n"); }},
    {"PidOptionBeatsTheSettings", on_only({"serial"}), "", {}, 0, "2122232425262728\n", "",
     [](ToolRig &rig) { settings_file(rig, "pid = 99999999\n"); }},
    {"SettingsBadLine", {"serial"}, "", {}, 2, "", re("^qktool: /.*/config/qktool\\.conf:2:1: expected 'name = value'\n$"),
     [](ToolRig &rig) { settings_file(rig, "# comment\npid 51525354\n"); }},
    {"SettingsUnknownName", {"serial"}, "", {}, 2, "",
     re("^qktool: /.*/qktool\\.conf:1:1: unknown setting; the only setting is pid\n$"),
     [](ToolRig &rig) { settings_file(rig, "so_pin = 1111111111111111\n"); }},
    {"SettingsPidTwice", {"serial"}, "", {}, 2, "", re("^qktool: /.*/qktool\\.conf:2:1: 'pid' is set twice \\(first on line 1\\)\n$"),
     [](ToolRig &rig) { settings_file(rig, "pid = 51525354\npid = 51525354\n"); }},
    {"SettingsBadPid", {"serial"}, "", {}, 2, "",
     re("^qktool: /.*/qktool\\.conf:1:7: 'pid' must be 8 hexadecimal digits\n$"),
     [](ToolRig &rig) { settings_file(rig, "pid = 5152535\n"); }},
    {"SettingsWritableByOthers", {"serial"}, "", {}, 2, "",
     re("^qktool: (/.*/qktool\\.conf): writable by group or others \\(mode 0664\\); make it writable by its "
        "owner only \\(chmod go-w \\1\\)\n$"),
     [](ToolRig &rig) { settings_file(rig, "pid = 51525354\n", 0664); }},
    // A FIFO in its place used to block qktool for ever in open().
    {"SettingsFileIsAFifo", {"serial"}, "", {}, 2, "", re("^qktool: /.*/config/qktool\\.conf: not a regular file\n$"),
     [](ToolRig &rig) { ASSERT_EQ(mkfifo((rig.dir() + "/config/qktool.conf").c_str(), 0600), 0); }},

    // The token's services and its refusals.
    {"Info", on_only({"info"}), "", {}, 0,
     "device:  001/004\nmodel:   QK210\npid:     51525354\nserial:  2122232425262728\nversion: 0210\nesn:     \n", ""},
    {"SetEsn", on_only({"esn", "--set", "label\x01"}), "", so_pin(), 0, "", "", nullptr,
     [](ToolRig &rig) {
       const auto esn = rig.sim().state(kOnly).ext_serial;
       EXPECT_EQ(std::string(esn.begin(), esn.begin() + 7), std::string("label\x01", 7));
       EXPECT_EQ(rig.qktool(on_only({"esn"})).out, "label\\x01\n") << "shown without its control byte";
     }},
    {"LedOn", on_only({"led", "on"}), "", {}, 0, "", "", nullptr,
     [](ToolRig &rig) { EXPECT_TRUE(rig.sim().state(kOnly).led_on); }},
    {"NoKeyPair", on_only({"rsa", "pubkey"}), "", {}, 1, "",
     std::string("qktool: reading the public key: Err: invalid parameter! (the token holds no key pair)\n") +
         kMakeAKeyPair},
    {"SignWithoutAKeyPair", on_only({"rsa", "sign", "--hash", "sha256"}), "message", user_pin(), 1, "",
     std::string("qktool: signing: Err: invalid parameter! (the token holds no key pair)\n") + kMakeAKeyPair,
     nullptr, [](ToolRig &rig) { EXPECT_EQ(rig.sim().state(kOnly).user_verified, 0) << "the login was reset"; }},
    {"TokenRefusesTheWrite", on_only({"write", "0"}), "data!", user_pin(), 1, "",
     "qktool: writing the data area, stopped after 0 of 5 bytes: Err: access denied, have not enough right!\n"
     "qktool: the token did not grant this operation to the present login; run the command again\n",
     [](ToolRig &rig) { rig.sim().force_status(kOnly, 0x3D, 0xF4); }},
    {"StatusWithoutAText", on_only({"serial"}), "", {}, 1, "",
     "qktool: reading the serial number: Err: PIN is wrong! (code 19)\n",
     [](ToolRig &rig) { rig.sim().force_status(kOnly, 0x43, 0xEE); }},
    {"UnplugMidWrite", on_only({"write", "0"}), bytes(200), user_pin(), 4, "",
     std::string("qktool: writing the data area, stopped after 120 of 200 bytes: Err: device gone (ENODEV)\n") +
         kPlugAgain,
     // Discovery's two frames (session key, PID), the login, two chunks.
     [](ToolRig &rig) { rig.sim().unplug_after(kOnly, 5); },
     [](ToolRig &rig) {
       const auto area = rig.sim().state(kOnly).data_area;
       EXPECT_EQ(std::string(area.begin(), area.begin() + 120), bytes(120));
       EXPECT_EQ(area[120], 0) << "the third chunk never arrived";
     }},
    // Results in files, and output that cannot be written.
    {"OutputFileIsNewAndPrivate", on_only({"random", "-o", "out.bin"}), "", {}, 0, "", "",
     [](ToolRig &rig) { rig.write_file("out.bin", "older contents", 0644); },
     [](ToolRig &rig) {
       EXPECT_EQ(rig.read_file("out.bin").size(), 16u);
       EXPECT_EQ(mode_of(rig, "out.bin"), 0600u) << "the older file's mode is not taken over";
       no_stray_files(rig);
     }},
    {"OutputThroughALinkRefused", on_only({"random", "-o", "link"}), "", {}, 2, "",
     "qktool: link is a symbolic link, which qktool does not write through: name the file itself (or - for "
     "standard output)\n",
     [](ToolRig &rig) { ASSERT_EQ(symlink("target", (rig.dir() + "/link").c_str()), 0); },
     [](ToolRig &rig) {
       EXPECT_EQ(mode_of(rig, "target"), 0u) << "nothing was written where the link points";
       EXPECT_TRUE(std::filesystem::is_symlink(rig.dir() + "/link"));
     }},
    {"FailedWriteKeepsTheFile", on_only({"random", "-o", "out.bin"}), "", {}, 5, "",
     "qktool: cannot write out.bin: File too large\n",
     [](ToolRig &rig) { rig.write_file("out.bin", "older contents", 0644); },
     [](ToolRig &rig) {
       EXPECT_EQ(rig.read_file("out.bin"), "older contents");
       EXPECT_EQ(mode_of(rig, "out.bin"), 0644u);
       no_stray_files(rig);
     },
     "trap '' XFSZ; ulimit -f 0; exec \"$@\""},
    {"OutputToAFullDevice", on_only({"random", "-o", "/dev/full"}), "", {}, 5, "",
     "qktool: cannot write /dev/full: No space left on device\n"},
    {"StandardOutputFull", on_only({"random"}), "", {}, 5, "",
     "qktool: cannot write standard output: No space left on device\n", nullptr, nullptr, kFullOutput},
    {"HelpToAFullOutput", {"help"}, "", {}, 5, "", "qktool: cannot write standard output: No space left on device\n",
     nullptr, nullptr, kFullOutput},
    {"InputFileMissing", on_only({"rsa", "encrypt", "-i", "nofile"}), "", {}, 5, "",
     "qktool: cannot open nofile: No such file or directory\n"},
    // A short answer is a failed transfer, not a token that cannot decode
    // our frames.
    {"ShortAnswerAtDiscovery", on_only({"serial"}), "", {}, 3, "",
     re("^qktool: no token with PID 51525354 found; the devices seen:\n[\\s\\S]*  001/004 [A-Z0-9a-z]+: no answer "
        "\\(EIO\\)\n[\\s\\S]*qktool: plug the token in again\n$"),
     [](ToolRig &rig) { rig.sim().short_answer(kOnly, 10, 2); }},
    {"UnplugBeforeAnAnswer", on_only({"serial"}), "", {}, 4, "",
     std::string("qktool: reading the serial number: Err: device gone (ENODEV)\n") + kPlugAgain,
     [](ToolRig &rig) { rig.sim().unplug_after(kOnly, 2); }},  // after discovery's two frames
};

// Test names and failures show the row's name, not its bytes.
void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

class CommandLine : public ::testing::TestWithParam<Row> {};

void expect_text(const Expect &want, const std::string &got, const char *stream) {
  if (want.regex) {
    EXPECT_TRUE(std::regex_search(got, std::regex(want.text))) << stream << ":\n" << got;
  } else {
    EXPECT_EQ(got, want.text) << stream;
  }
}

TEST_P(CommandLine, GivesItsStatusOutputAndMessages) {
  const Row &row = GetParam();
  ToolRig rig({token(Model::QK210, {0x0A, 0x0B, 0x0C, 0x0D}, {1, 2, 3, 4, 5, 6, 7, 8}),
               token(Model::QK10, {0x0A, 0x0B, 0x0C, 0x0D}, {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18}, 0x0101),
               token(Model::QK210, {0x51, 0x52, 0x53, 0x54}, {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28})});
  if (row.setup) row.setup(rig);
  const ProgramResult r = row.script != nullptr ? rig.qktool_by_script(row.script, row.args, row.input, row.env)
                                                : rig.qktool(row.args, row.input, row.env);
  EXPECT_EQ(r.exit_status, row.status);
  // No pause: neither qk_FindToken's second nor a poll's.
  EXPECT_EQ(rig.sim().pauses_seen(), 0u);
  expect_text(row.out, r.out, "stdout");
  expect_text(row.err, r.err, "stderr");
  if (row.after) row.after(rig);
  // Nothing secret is ever shown.
  for (const char *secret : {kSoPin, kUserPin, "4444444444444444"}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos);
    EXPECT_EQ(r.err.find(secret), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, CommandLine, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &row) { return std::string(row.param.name); });

}  // namespace
}  // namespace tooltest
