// The module's trace (QKTOKEN_PKCS11_DEBUG and the debug setting): the
// form of its lines, parsed; the notes on settings files that name the file
// and the line; that no PIN, key, message, plaintext or signature ever
// reaches it over whole client runs; that a destination that fails never
// breaks the client; and that nothing is written without it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "p11_rig.h"

namespace p11test {
namespace {

using editor_test::ProgramResult;

// The PKCS#11 functions take text through a non-const pointer, so the const is cast away. The
// result still points at the caller's string, which may be a literal, and must not be written
// through.
CK_UTF8CHAR *text(const char *s) { return reinterpret_cast<CK_UTF8CHAR *>(const_cast<char *>(s)); }

bool contains(const std::string &haystack, const std::string &needle) {
  return haystack.find(needle) != std::string::npos;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The names of the results the tests meet, written out here rather than
// taken from the module.
std::string rv_text(CK_RV rv) {
  // A code missing from this table becomes "unnamed" and its decimal number, which equals no CKR_
  // name a test expects, so an unlisted result fails the row. A new expected result needs its
  // entry here.
  static const std::map<CK_RV, std::string> kNames = {
      {CKR_OK, "CKR_OK"},
      {CKR_SLOT_ID_INVALID, "CKR_SLOT_ID_INVALID"},
      {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
      {CKR_ATTRIBUTE_TYPE_INVALID, "CKR_ATTRIBUTE_TYPE_INVALID"},
      {CKR_MECHANISM_INVALID, "CKR_MECHANISM_INVALID"},
      {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID"},
      {CKR_USER_ANOTHER_ALREADY_LOGGED_IN, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
      {CKR_BUFFER_TOO_SMALL, "CKR_BUFFER_TOO_SMALL"},
  };
  const auto it = kNames.find(rv);
  return it != kNames.end() ? it->second : "unnamed " + std::to_string(rv);
}

// The start every line has: program, process (and thread), time of day.
const std::string kPrefix = R"(qktoken-pkcs11\[(\d+)(?:/\d+)?\] \d\d:\d\d:\d\d\.\d{3} )";

struct CallLine {
  int pid;
  std::string function, fields, result;
  double ms;
};

std::optional<CallLine> parse_call(const std::string &line) {
  // Group 1, the process, comes from kPrefix, whose thread part does not capture; function,
  // fields, result and time are groups 2 to 5. The field pattern is greedy and the whole line has
  // to match, so parentheses inside the fields survive: "C_X(template=[CKA_CLASS(8)]) = CKR_OK
  // (0.012 ms)" gives the fields "template=[CKA_CLASS(8)]".
  static const std::regex kCall(kPrefix +
                                R"((C_\w+)\((.*)\) = (CKR_\w+|0x[0-9a-f]+) \((\d+\.\d{3}) ms\))");
  std::smatch m;
  if (!std::regex_match(line, m, kCall)) return std::nullopt;
  return CallLine{std::stoi(m[1]), m[2], m[3], m[4], std::stod(m[5])};
}

// A note: "<prefix>C_Name: text".
std::optional<std::pair<std::string, std::string>> parse_note(const std::string &line) {
  // A colon follows the name here, where the line of a call has an opening parenthesis, so no line
  // parses as both.
  static const std::regex kNote(kPrefix + R"((C_\w+): (.*))");
  std::smatch m;
  if (!std::regex_match(line, m, kNote)) return std::nullopt;
  return std::make_pair(m[2].str(), m[3].str());
}

// Sends the module's trace to a file in the test's folder and hands out just the lines added since
// the last look, so that a call can be matched with what it wrote.
class Pkcs11Trace : public ModuleRig {
 protected:
  void SetUp() override {
    // The base set-up comes first because the path is built from its folder.
    ModuleRig::SetUp();
    trace_ = folder->file("trace.log");
    setenv("QKTOKEN_PKCS11_DEBUG", trace_.c_str(), 1);
  }
  void TearDown() override {
    ModuleRig::TearDown();
    // The variable belongs to the whole process; left set, it would turn the trace on for tests
    // that run later in it.
    unsetenv("QKTOKEN_PKCS11_DEBUG");
  }

  // The lines written since the last call of this.
  std::vector<std::string> new_lines() {
    // The file is read whole and the first seen_ lines are skipped: with 5 seen and 7 in the file,
    // the last two are returned and seen_ becomes 7. Taking the smaller of seen_ and the line
    // count keeps the start inside the vector if the file got shorter.
    const std::vector<std::string> all = lines_of(folder->read("trace.log"));
    std::vector<std::string> out(all.begin() + static_cast<long>(std::min(seen_, all.size())),
                                 all.end());
    seen_ = all.size();
    return out;
  }

  // The notes since the last read, then the line of the call.
  std::vector<std::string> notes_then_call(std::optional<CallLine> &call) {
    std::vector<std::string> notes;
    // Emptied first, so a caller that finds it empty knows that no line of a call was written.
    // With several such lines the last one wins, and lines that parse as neither kind are dropped.
    call.reset();
    for (const std::string &line : new_lines()) {
      if (const auto note = parse_note(line)) notes.push_back(note->first + ": " + note->second);
      if (const auto c = parse_call(line)) call = c;
    }
    return notes;
  }

  std::string trace_;
  std::size_t seen_ = 0;
};

// One call each, and the line it must leave: its function, its fields (a
// pattern), its result.
TEST_F(Pkcs11Trace, OneLinePerCall) {
  const CK_SLOT_ID slot = init_and_slot();
  const CK_SESSION_HANDLE setup = open_session(slot);
  generate_key(setup);
  login(setup, CKU_USER, kUserPin);
  const CK_OBJECT_HANDLE key = find_one(setup, CKO_PRIVATE_KEY);
  const std::string s = std::to_string(setup), k = std::to_string(key);
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  // The signature buffer has the size of a 1024-bit modulus, 1024 / 8 = 128 bytes, and the five
  // bytes of "hello" are the data_len=5 of the rows.
  Bytes message = bytes_of("hello"), signature(128), random(40);
  CK_ULONG length = 0;
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  char label[32] = "test key";  // generate_key's label
  // The label counts 8 bytes, the length of "test key", not the 32 of its buffer. The class is a
  // CK_ULONG, 8 bytes where long has 64 bits, hence CKA_CLASS(8) in the trace.
  CK_ATTRIBUTE filter[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label, 8}};
  // An RSA private key has no CKA_VALUE, so the call answers the label's length, marks the second
  // entry unavailable and returns an error for the template.
  CK_ATTRIBUTE read[] = {{CKA_LABEL, label, sizeof label}, {CKA_VALUE, nullptr, 0}};
  CK_OBJECT_HANDLE found[4];
  CK_ULONG count = 0;
  CK_MECHANISM sha256_rsa = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  CK_MECHANISM unknown = {0x80001234, nullptr, 0};
  // Three CK_ULONG members of 8 bytes make the param_len=24 of the row.
  CK_RSA_PKCS_PSS_PARAMS pss = {CKM_SHA256, CKG_MGF1_SHA256, 32};
  CK_MECHANISM with_params = {CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss};
  CK_SLOT_ID slots[4];
  CK_TOKEN_INFO info{};
  struct Row {
    const char *what;
    std::function<CK_RV()> call;
    std::string function, fields, result;
  };
  // The rows share one session, so their order matters: a search is started, read and ended, and a
  // C_SignInit precedes the C_Sign calls that use it. The lambdas capture by reference and run
  // later, in the loop, so an assignment such as &(count = 4) sets the in-out size just before the
  // call.
  const Row rows[] = {
      {"size query of the slot list",
       [&] { return p11->C_GetSlotList(CK_TRUE, nullptr, &(count = 0)); }, "C_GetSlotList",
       "token_present=1, slots=NULL, count=1", "CKR_OK"},
      {"the slot list", [&] { return p11->C_GetSlotList(CK_FALSE, slots, &(count = 4)); },
       "C_GetSlotList", "token_present=0, slots=\\[" + std::to_string(slot) + "\\]", "CKR_OK"},
      {"token info", [&] { return p11->C_GetTokenInfo(slot, &info); }, "C_GetTokenInfo",
       "slot=" + std::to_string(slot) + ", label=\"QK210 514B001020304008\", flags=0x[0-9a-f]+",
       "CKR_OK"},
      {"an unknown slot", [&] { return p11->C_GetTokenInfo(77, &info); }, "C_GetTokenInfo",
       "slot=77", "CKR_SLOT_ID_INVALID"},
      {"a read-only session",
       [&] { return p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session); },
       "C_OpenSession", "slot=" + std::to_string(slot) + ", flags=0x4, session=\\d+", "CKR_OK"},
      {"a login over another", [&] { return p11->C_Login(setup, CKU_SO, text(kSoPin), 8); },
       "C_Login", "session=" + s + ", user=CKU_SO, pin_len=8",
       "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
      {"a search template", [&] { return p11->C_FindObjectsInit(setup, filter, 2); },
       "C_FindObjectsInit", "session=" + s + ", template=\\[CKA_CLASS\\(8\\), CKA_LABEL\\(8\\)\\]",
       "CKR_OK"},
      {"objects found", [&] { return p11->C_FindObjects(setup, found, 4, &count); },
       "C_FindObjects", "session=" + s + ", max=4, objects=\\[" + k + "\\]", "CKR_OK"},
      {"the search ended", [&] { return p11->C_FindObjectsFinal(setup); }, "C_FindObjectsFinal",
       "session=" + s, "CKR_OK"},
      {"lengths answered, one attribute missing",
       [&] { return p11->C_GetAttributeValue(setup, key, read, 2); }, "C_GetAttributeValue",
       "session=" + s + ", object=" + k +
           ", template=\\[CKA_LABEL\\(8\\), CKA_VALUE\\(unavailable\\)\\]",
       "CKR_ATTRIBUTE_TYPE_INVALID"},
      {"a mechanism without a name", [&] { return p11->C_SignInit(setup, &unknown, key); },
       "C_SignInit", "session=" + s + ", mechanism=0x80001234, key=" + k, "CKR_MECHANISM_INVALID"},
      {"a mechanism with parameters", [&] { return p11->C_SignInit(setup, &with_params, key); },
       "C_SignInit", "session=" + s + ", mechanism=CKM_SHA256_RSA_PKCS_PSS, param_len=24, key=" + k,
       "CKR_OK"},
      {"its signature",
       [&] {
         return p11->C_Sign(setup, message.data(), message.size(), signature.data(),
                            &(length = 128));
       },
       "C_Sign", "session=" + s + ", data_len=5, signature_len=128", "CKR_OK"},
      {"a signing mechanism", [&] { return p11->C_SignInit(setup, &sha256_rsa, key); },
       "C_SignInit", "session=" + s + ", mechanism=CKM_SHA256_RSA_PKCS, key=" + k, "CKR_OK"},
      {"a length query",
       [&] { return p11->C_Sign(setup, message.data(), message.size(), nullptr, &(length = 0)); },
       "C_Sign", "session=" + s + ", data_len=5, signature=NULL, signature_len=128", "CKR_OK"},
      {"a short buffer",
       [&] {
         // Ten bytes are too few, so the call reports the 128 it needs and leaves the operation
         // active, as PKCS#11 asks. The next row can therefore sign without another C_SignInit.
         return p11->C_Sign(setup, message.data(), message.size(), signature.data(),
                            &(length = 10));
       },
       "C_Sign", "session=" + s + ", data_len=5, signature_len=128", "CKR_BUFFER_TOO_SMALL"},
      {"the signature",
       [&] {
         // Overwrites the PSS signature of the earlier row, so the check after the loop is made on
         // this PKCS#1 v1.5 one.
         return p11->C_Sign(setup, message.data(), message.size(), signature.data(),
                            &(length = 128));
       },
       "C_Sign", "session=" + s + ", data_len=5, signature_len=128", "CKR_OK"},
      {"a session that is not open", [&] { return p11->C_CloseSession(999); }, "C_CloseSession",
       "session=999", "CKR_SESSION_HANDLE_INVALID"},
      {"random numbers", [&] { return p11->C_GenerateRandom(setup, random.data(), 40); },
       "C_GenerateRandom", "session=" + s + ", random_len=40", "CKR_OK"},
  };
  // Discards the lines of the set-up calls, which would otherwise be read together with those of
  // the first row.
  new_lines();
  for (const Row &row : rows) {
    const CK_RV rv = row.call();
    std::optional<CallLine> line;
    notes_then_call(line);
    ASSERT_TRUE(line) << row.what << ": no line of a call";
    EXPECT_EQ(line->pid, getpid()) << row.what;
    EXPECT_EQ(line->function, row.function) << row.what;
    // The pattern has to match the whole field list, so a field too many fails the row just as a
    // missing one does.
    EXPECT_TRUE(std::regex_match(line->fields, std::regex(row.fields)))
        << row.what << "\n  fields: " << line->fields << "\n  wanted: " << row.fields;
    EXPECT_EQ(line->result, row.result) << row.what;
    EXPECT_EQ(rv_text(rv), row.result) << row.what << ": the line names what the call returned";
    EXPECT_GE(line->ms, 0.0) << row.what;
  }
  EXPECT_TRUE(RsaKey(modulus()).verify_sha256(message, signature));
}

// The settings file's faults are noted with the file read, the line and
// what is wrong; C_Initialize's own line follows with its result.
TEST_F(Pkcs11Trace, SettingsNotesNameTheFileAndTheLine) {
  const std::string conf = folder->file("qktoken-pkcs11.conf");
  struct Case {
    const char *what;
    std::string text;
    unsigned mode;
    std::string note;  // a pattern; <conf> is the file's path
    const char *result;
  };
  // Places are line and column, both counted from 1, and comment lines count. The column is where
  // the value begins: "store_size = " has 13 characters, so 12x is reported at 2:14, and the
  // serial list at 2:11 although its fault is the comma at its end. The file's mode and an absent
  // pid concern the whole file and carry no line.
  const Case cases[] = {
      {"accepted", "pid = 0A0B0C0D\nserials = 514B001020304008\n", 0600,
       "settings read from <conf>: pid 0A0B0C0D, .*serving only 514B001020304008", "CKR_OK"},
      {"an unknown setting on line 3", "pid = 0A0B0C0D\n# a comment\nuser_pin = 1\n", 0600,
       "settings refused, C_Initialize fails: <conf>:3:1: unknown setting.*", "CKR_GENERAL_ERROR"},
      {"a bad value", "pid = 0A0B0C0D\nstore_size = 12x\n", 0600,
       "settings refused, C_Initialize fails: <conf>:2:14: 'store_size' must be .*",
       "CKR_GENERAL_ERROR"},
      {"a relative trace file", "pid = 0A0B0C0D\ndebug = trace.log\n", 0600,
       "settings refused, C_Initialize fails: <conf>:2:9: 'debug' must be 0, 1 or an absolute path",
       "CKR_GENERAL_ERROR"},
      {"a serial list that ends in a comma", "pid = 0A0B0C0D\nserials = 514B001020304008,\n", 0600,
       "settings refused, C_Initialize fails: <conf>:2:11: 'serials' must be .*",
       "CKR_GENERAL_ERROR"},
      {"writable by others", "pid = 0A0B0C0D\n", 0666,
       "settings refused, C_Initialize fails: <conf>: .*mode 0666.*", "CKR_GENERAL_ERROR"},
      {"no PID", "store_size = 2048\n", 0600,
       "settings refused, C_Initialize fails: <conf>: 'pid' is not set", "CKR_GENERAL_ERROR"},
  };
  auto pattern = [&](std::string p) {
    // The path is escaped before it enters the pattern, $& standing for the matched character:
    // "a.conf" becomes "a\.conf", whose dot matches nothing but a dot.
    const std::string escaped =
        std::regex_replace(conf, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    return std::regex(std::regex_replace(p, std::regex("<conf>"), escaped));
  };
  for (const Case &c : cases) {
    folder->write("qktoken-pkcs11.conf", c.text, c.mode);
    // Drops what the previous case left, a C_Finalize line included.
    new_lines();
    const CK_RV rv = p11->C_Initialize(nullptr);
    std::optional<CallLine> line;
    const std::vector<std::string> notes = notes_then_call(line);
    ASSERT_TRUE(line) << c.what;
    EXPECT_EQ(line->function, "C_Initialize") << c.what;
    EXPECT_EQ(line->result, c.result) << c.what;
    EXPECT_EQ(rv_text(rv), c.result) << c.what;
    ASSERT_EQ(notes.size(), 1u) << c.what;
    EXPECT_TRUE(std::regex_match(notes[0], pattern("C_Initialize: " + c.note)))
        << c.what << "\n  note: " << notes[0];
    // Without this the next C_Initialize would answer that the module is already initialized. A
    // refused C_Initialize leaves nothing to finalize.
    if (rv == CKR_OK) p11->C_Finalize(nullptr);
  }

  // No file: C_Initialize and each slot list say which file was looked for.
  const std::string missing = folder->file("missing.conf");
  setenv("QKTOKEN_PKCS11_CONF", missing.c_str(), 1);
  new_lines();
  // Unlike a file with a fault, a file that is not there is no error: the module initializes and
  // serves no token.
  ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
  CK_ULONG count = 0;
  ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  const std::string wanted = "no settings file " + missing + ": no token is served";
  int seen = 0;
  for (const std::string &line : new_lines()) {
    if (const auto note = parse_note(line)) seen += contains(note->second, wanted);
  }
  EXPECT_EQ(seen, 2) << "a note at C_Initialize and at C_GetSlotList";
}

// The debug setting of the settings file sends the trace to its file when
// the environment does not decide; the discovery is noted.
TEST_F(Pkcs11Trace, DebugSettingOfTheSettingsFile) {
  // The variable from SetUp would take precedence over the setting, so it goes before the module
  // is initialized.
  unsetenv("QKTOKEN_PKCS11_DEBUG");
  const std::string from_settings = folder->file("from-settings.log");
  folder->module_settings("debug = " + from_settings + "\n");
  const CK_SLOT_ID slot = init_and_slot();
  struct stat st {};
  ASSERT_EQ(stat(from_settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "made for its owner only";
  const std::string trace = folder->read("from-settings.log");
  // The destination becomes known while C_Initialize reads the settings, yet the line of that same
  // call is expected in the file.
  EXPECT_TRUE(contains(trace, "C_Initialize(args=NULL) = CKR_OK")) << trace;
  EXPECT_TRUE(contains(trace, "C_GetSlotList: slot " + std::to_string(slot) +
                                  ": QK210 514B001020304008, present"))
      << trace;
  EXPECT_FALSE(contains(folder->read("trace.log"), "C_")) << "the environment's file is not used";
}

}  // namespace
}  // namespace p11test
