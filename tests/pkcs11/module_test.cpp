// The module called through its function list in this process, checked
// against what the simulated tokens saw and hold: initialisation and its
// settings, discovery, logins and PINs, a token that is unplugged, the
// object store's two banks, keys made by other programs, fork and threads.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <thread>

#include "p11_rig.h"
#include "qktoken.h"

namespace p11test {
namespace {

using qksim::Model;

// The PKCS #11 prototypes take pointers to non-const characters, so const is cast away here. The
// callee may only read through the result, since callers pass string literals. The length always
// travels as a separate argument.
CK_UTF8CHAR *text(const char *s) { return reinterpret_cast<CK_UTF8CHAR *>(const_cast<char *>(s)); }

// Asks the token information afresh on each call, so a test can compare the flags before and after
// a login attempt. EXPECT is used because ASSERT cannot return from a function with a result. If
// the call fails, the test is marked failed and the zeroed info gives 0.
CK_FLAGS token_flags(CK_FUNCTION_LIST *p11, CK_SLOT_ID slot) {
  CK_TOKEN_INFO info{};
  EXPECT_EQ(p11->C_GetTokenInfo(slot, &info), CKR_OK);
  return info.flags;
}

// Fixed-width PKCS #11 text fields are padded with blanks and carry no terminating zero, hence the
// explicit length. "QK10" in a 16-byte field has its last non-blank at index 3, so 4 characters
// are kept. For an all-blank field the search gives npos, and npos + 1 wraps to 0, which yields an
// empty string.
std::string field(const CK_UTF8CHAR *f, std::size_t n) {
  std::string s(reinterpret_cast<const char *>(f), n);
  return s.substr(0, s.find_last_not_of(' ') + 1);
}

// The test process's own use of the token through the library (another
// program, as far as the module is concerned).
template <class F>
void with_library(F &&f) {
  // If the token is not found or does not open, the helper returns without calling f, and the
  // failure is already recorded.
  int count = 0;
  ASSERT_EQ(qk_FindToken(kPid, &count), QK_OK);
  int handle = -1;
  ASSERT_EQ(qk_OpenToken(&handle, kPid, 1), QK_OK);
  // A failing ASSERT inside the callback returns from the callback alone, so the token is still
  // closed on the next line.
  f(handle);
  qk_CloseToken(handle);
}

// Adds nothing to the rig. TEST_F names a suite after its fixture class, so this gives the general
// tests a suite of their own.
class Pkcs11Module : public ModuleRig {};

// --- initialisation -----------------------------------------------------------

TEST_F(Pkcs11Module, InitializeArguments) {
  // Creating a mutex takes a pointer to a pointer, while destroying, locking and unlocking take a
  // plain one, so two signatures cover the four callbacks. Having no captures, the lambdas convert
  // to function pointers. They do nothing, which is enough here because only the acceptance of the
  // arguments is tested.
  auto create = [](CK_VOID_PTR_PTR) -> CK_RV { return CKR_OK; };
  auto other = [](CK_VOID_PTR) -> CK_RV { return CKR_OK; };
  struct Case {
    const char *what;
    CK_C_INITIALIZE_ARGS args;
    bool null_args;
    CK_RV expected;
  };
  // Only its address matters: any non-null pointer in a reserved place must be refused, both in
  // the arguments of C_Initialize and as the parameter of C_Finalize.
  int reserved = 0;
  // The callbacks must come as all four or none, so a missing one is CKR_ARGUMENTS_BAD even when
  // OS locking is allowed. With all four, the flag decides: set, the module may use OS locks and
  // accepts; clear, it would have to use the callbacks and answers CKR_CANT_LOCK.
  const Case cases[] = {
      {"no arguments: the module locks by itself", {}, true, CKR_OK},
      {"nothing set", {}, false, CKR_OK},
      {"OS locking", {nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr}, false, CKR_OK},
      {"no threads of its own", {nullptr, nullptr, nullptr, nullptr,
                                 CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK, nullptr},
       false, CKR_OK},
      {"callbacks or OS locking", {create, other, other, other, CKF_OS_LOCKING_OK, nullptr}, false,
       CKR_OK},
      {"callbacks only", {create, other, other, other, 0, nullptr}, false, CKR_CANT_LOCK},
      {"some callbacks", {create, nullptr, other, other, CKF_OS_LOCKING_OK, nullptr}, false,
       CKR_ARGUMENTS_BAD},
      {"reserved set", {nullptr, nullptr, nullptr, nullptr, 0, &reserved}, false, CKR_ARGUMENTS_BAD},
  };
  for (const Case &c : cases) {
    // C_Initialize takes a non-const pointer, and the table is const, so each case hands over its
    // own copy.
    CK_C_INITIALIZE_ARGS args = c.args;
    EXPECT_EQ(p11->C_Initialize(c.null_args ? nullptr : &args), c.expected) << c.what;
    // The refused second C_Initialize and the refused C_Finalize must both leave the module
    // initialised, or the last C_Finalize here would not return CKR_OK.
    if (c.expected == CKR_OK) {
      EXPECT_EQ(p11->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED) << c.what;
      EXPECT_EQ(p11->C_Finalize(&reserved), CKR_ARGUMENTS_BAD) << c.what;
      EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK) << c.what;
    }
    // Reached after refused and accepted cases alike: a refused C_Initialize must leave nothing
    // behind, and a finalised module must be fully down. Otherwise the next case would meet
    // CKR_CRYPTOKI_ALREADY_INITIALIZED.
    CK_ULONG count = 0;
    EXPECT_EQ(p11->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED) << c.what;
    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED) << c.what;
  }
}

// Writes one settings file after another and starts the module on each. A file the module cannot
// accept makes C_Initialize fail, while a valid file naming a PID that no token has gives a
// working module with no slots.
TEST_F(Pkcs11Module, SettingsFile) {
  struct Case {
    const char *what;
    std::string text;
    unsigned mode;
    CK_RV init;
    CK_ULONG slots;
  };
  // Hex digits of the PID count in either case. A region of 2048 bytes at 4096 ends at 6144 and is
  // accepted; at 5120 it would end at 7168 and is refused. Mode 0640 passes because the group may
  // read, while a write bit for group or others is refused. For the size limit, the PID line has
  // 15 bytes, and '#', 4079 dashes and a newline bring it to exactly 4096; one more dash makes
  // 4097.
  const Case cases[] = {
      {"the PID", "pid = 0a0b0c0d\n", 0600, CKR_OK, 1},
      {"a store region", "pid = 0A0B0C0D\nstore_offset = 4096\nstore_size = 2048\n", 0640, CKR_OK, 1},
      {"another PID", "pid = 0A0B0C0E\n", 0600, CKR_OK, 0},
      {"no PID", "store_size = 2048\n", 0600, CKR_GENERAL_ERROR, 0},
      {"a PID of 7 digits", "pid = 0A0B0C0\n", 0600, CKR_GENERAL_ERROR, 0},
      {"the PID twice", "pid = 0A0B0C0D\npid = 0A0B0C0D\n", 0600, CKR_GENERAL_ERROR, 0},
      {"an unknown setting", "pid = 0A0B0C0D\nuser_pin = 2222222222222222\n", 0600,
       CKR_GENERAL_ERROR, 0},
      {"a region beyond the data area", "pid = 0A0B0C0D\nstore_offset = 5120\nstore_size = 2048\n",
       0600, CKR_GENERAL_ERROR, 0},
      {"a region too small for two banks", "pid = 0A0B0C0D\nstore_size = 256\n", 0600,
       CKR_GENERAL_ERROR, 0},
      {"writable by others", "pid = 0A0B0C0D\n", 0602, CKR_GENERAL_ERROR, 0},
      {"writable by the group", "pid = 0A0B0C0D\n", 0620, CKR_GENERAL_ERROR, 0},
      {"comments up to 4 KiB", "pid = 0A0B0C0D\n#" + std::string(4079, '-') + "\n", 0600, CKR_OK,
       1},
      {"a file above 4 KiB", "pid = 0A0B0C0D\n#" + std::string(4080, '-') + "\n", 0600,
       CKR_GENERAL_ERROR, 0},
  };
  for (const Case &c : cases) {
    const std::string path = folder->write("qktoken-pkcs11.conf", c.text, c.mode);
    EXPECT_EQ(p11->C_Initialize(nullptr), c.init) << c.what;
    // A failed C_Initialize leaves the module down, so there are no slots to count and nothing to
    // finalise.
    if (c.init != CKR_OK) continue;
    CK_ULONG count = 0;
    EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK) << c.what;
    EXPECT_EQ(count, c.slots) << c.what;
    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
  }
  // No file: the module serves no token, quietly (p11-kit loads it into
  // every program). A FIFO in its place does not hang the caller.
  setenv("QKTOKEN_PKCS11_CONF", folder->file("missing.conf").c_str(), 1);
  ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
  // Starts at a value other than the expected one, so the 0 checked below must have been written
  // by the call.
  CK_ULONG count = 5;
  EXPECT_EQ(p11->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // Mode 0600 would pass the permission rule, so the refusal has to come from the kind of file.
  ASSERT_EQ(mkfifo(folder->file("fifo.conf").c_str(), 0600), 0);
  setenv("QKTOKEN_PKCS11_CONF", folder->file("fifo.conf").c_str(), 1);
  EXPECT_EQ(p11->C_Initialize(nullptr), CKR_GENERAL_ERROR);
}

TEST_F(Pkcs11Module, StoreRegionFromSettings) {
  // The settings are read by C_Initialize, so they have to be written before init_and_slot starts
  // the module.
  folder->module_settings("store_offset = 4096\nstore_size = 2048\n");
  const CK_SESSION_HANDLE session = open_session(init_and_slot());
  generate_key(session);
  const auto area = sim->state(0).data_area;
  const uint8_t magic[] = {'Q', 'K', 'S', '1'};
  // The 2048 bytes are split into two banks of 1024, at 4096 and 5120. Either may be the one
  // written, so the mark is accepted at the start of either.
  EXPECT_TRUE(std::equal(magic, magic + 4, area.begin() + 4096) ||
              std::equal(magic, magic + 4, area.begin() + 5120))
      << "a bank of the store at the region given";
  // The store of the Pkcs11Store tests begins at 3072, below this region. A module that ignored
  // the setting would therefore leave non-zero bytes here.
  EXPECT_TRUE(std::all_of(area.begin(), area.begin() + 4096, [](uint8_t b) { return b == 0; }))
      << "nothing written before the region";
}

// --- discovery ----------------------------------------------------------------------

class Pkcs11Discovery : public ModuleRig {
 protected:
  // Two tokens carry the rig's PID and the third differs in the last PID byte, so exactly two
  // slots must appear. The second argument of token() ends up as the last byte of the serial
  // number: 0x08 gives 514B001020304008.
  std::vector<qksim::TokenSpec> tokens() const override {
    qksim::TokenSpec other = token(Model::QK210, 0x0A);
    other.pid = {0x0A, 0x0B, 0x0C, 0x0E};
    return {token(Model::QK210, 0x08), token(Model::QK10, 0x09), other};
  }
};

TEST_F(Pkcs11Discovery, LazySlotsKeyedBySerial) {
  ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
  // Starting the module must not exchange a single command with any token; discovery waits until
  // the slot list is first asked for.
  for (int t = 0; t < 3; ++t) EXPECT_EQ(command_count(*sim, t), 0u) << "C_Initialize touched token " << t;

  CK_ULONG count = 0;
  ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  ASSERT_EQ(count, 2u) << "the tokens with the settings' PID";
  std::vector<CK_SLOT_ID> slots(count);
  // Room for one slot where two are needed: the call must refuse and also write the needed number
  // back into the count.
  CK_ULONG too_small = 1;
  EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, slots.data(), &too_small), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(too_small, 2u);
  ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, slots.data(), &count), CKR_OK);

  // Keyed by serial number, so the comparison below does not depend on the order in which the
  // module lists its slots.
  std::map<std::string, std::string> model_by_serial;
  for (CK_SLOT_ID slot : slots) {
    CK_TOKEN_INFO info{};
    ASSERT_EQ(p11->C_GetTokenInfo(slot, &info), CKR_OK);
    const std::string serial = field(info.serialNumber, sizeof info.serialNumber);
    model_by_serial[serial] = field(info.model, sizeof info.model);
    EXPECT_EQ(field(info.label, sizeof info.label), model_by_serial[serial] + " " + serial);
    EXPECT_EQ(info.ulMinPinLen, 16u);
    EXPECT_EQ(info.ulMaxPinLen, 16u);
    // Only these three bits are compared, so the token may report further flags without failing
    // the test.
    const CK_FLAGS wanted = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED;
    EXPECT_EQ(info.flags & wanted, wanted);
  }
  const std::map<std::string, std::string> expected = {{"514B001020304008", "QK210"},
                                                       {"514B001020304009", "QK10"}};
  EXPECT_EQ(model_by_serial, expected);

  // While nothing was plugged or pulled out, the slot list sends nothing,
  // with a session open or without, and each token keeps its slot.
  const CK_SESSION_HANDLE session = open_session(slots[0]);
  // Discovery, the token information and the opening of the session may all have sent commands.
  // Clearing here makes the counts below cover only the slot list calls and the closing of the
  // session.
  for (int t = 0; t < 3; ++t) sim->clear_frames(t);
  ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  ASSERT_EQ(p11->C_CloseSession(session), CKR_OK);
  ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  for (int t = 0; t < 3; ++t) EXPECT_EQ(command_count(*sim, t), 0u) << "token " << t;
  std::vector<CK_SLOT_ID> again(count);
  ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, again.data(), &count), CKR_OK);
  // The vectors are compared element by element, so both the slot numbers and their order have to
  // be unchanged.
  EXPECT_EQ(again, slots);
}

// --- logins and signatures ------------------------------------------------------------

class Pkcs11Signing : public ModuleRig, public ::testing::WithParamInterface<Model> {
 protected:
  // The rig gets a single token of the model given as the test parameter, so each TEST_P below
  // runs once per model.
  std::vector<qksim::TokenSpec> tokens() const override { return {token(GetParam())}; }
};

// Every private operation is one transaction: verify, operate, reset. The
// token is never left logged in, and each signature checks out.
TEST_P(Pkcs11Signing, TokenNeverLeftLoggedIn) {
  const CK_SESSION_HANDLE session = open_session(init_and_slot());
  generate_key(session);
  EXPECT_FALSE(sim->state(0).so_verified);
  login(session, CKU_USER, kUserPin);
  EXPECT_FALSE(sim->state(0).user_verified) << "C_Login leaves the token logged off";
  const RsaKey key(modulus());
  // One C_Login serves three signatures although the token is logged off after each. The module
  // must therefore keep the PIN and verify it again inside every transaction.
  for (int i = 0; i < 3; ++i) {
    const Bytes message = bytes_of("message " + std::to_string(i));
    Bytes signature;
    ASSERT_EQ(sign(session, CKM_SHA256_RSA_PKCS, message, signature), CKR_OK);
    EXPECT_TRUE(key.verify_sha256(message, signature)) << i;
    // A fresh copy of the simulator's state is fetched in each round, after the signature, so a
    // login left over from that very operation would show.
    const qksim::TokenState state = sim->state(0);
    EXPECT_FALSE(state.user_verified || state.so_verified) << "after signature " << i;
  }
  // A length query makes no exchange.
  CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(p11->C_SignInit(session, &m, find_one(session, CKO_PRIVATE_KEY)), CKR_OK);
  // Cleared after the key search and C_SignInit, so that the count below belongs to the length
  // query alone.
  sim->clear_frames(0);
  CK_ULONG length = 0;
  Bytes message = bytes_of("query");
  ASSERT_EQ(p11->C_Sign(session, message.data(), message.size(), nullptr, &length), CKR_OK);
  // An RSA-1024 signature has 1024 / 8 = 128 bytes, which the module can answer without asking the
  // token.
  EXPECT_EQ(length, 128u);
  EXPECT_EQ(command_count(*sim, 0), 0u);
  Bytes signature(length);
  // No new C_SignInit comes before this call: the length query must have left the operation
  // active.
  ASSERT_EQ(p11->C_Sign(session, message.data(), message.size(), signature.data(), &length), CKR_OK);
  EXPECT_TRUE(key.verify_sha256(message, signature));
}

// An error ends the operation (the next init is accepted); a short buffer
// does not.
TEST_P(Pkcs11Signing, ErrorsEndTheOperation) {
  const CK_SESSION_HANDLE session = open_session(init_and_slot());
  generate_key(session);
  login(session, CKU_USER, kUserPin);
  const CK_OBJECT_HANDLE key = find_one(session, CKO_PRIVATE_KEY);
  CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
  // PKCS #1 v1.5 padding needs at least 11 of the 128 bytes, so 117 bytes of data fit and 118 is
  // the smallest length that must be refused.
  Bytes too_long(118, 0x41);
  Bytes out(128);
  // Deliberately below the 128 bytes of a signature. The first C_Sign has two things wrong, and
  // the short buffer must be reported first, with the needed length written back.
  CK_ULONG length = 10;
  ASSERT_EQ(p11->C_SignInit(session, &m, key), CKR_OK);
  EXPECT_EQ(p11->C_Sign(session, too_long.data(), too_long.size(), out.data(), &length),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 128u);
  // The length is now 128, as set by the call before, so only the data is wrong. That this error
  // appears, and not one about a missing operation, shows that the short buffer left the operation
  // active.
  EXPECT_EQ(p11->C_Sign(session, too_long.data(), too_long.size(), out.data(), &length),
            CKR_DATA_LEN_RANGE);
  EXPECT_EQ(p11->C_SignInit(session, &m, key), CKR_OK) << "the failed operation ended";
  // The init just above really started an operation, so another one on the same session has to be
  // refused until that one ends.
  EXPECT_EQ(p11->C_SignInit(session, &m, key), CKR_OPERATION_ACTIVE);
  EXPECT_EQ(p11->C_Logout(session), CKR_OK);
  Bytes data(20, 0x42);
  // The data has a valid length and the buffer is large enough, so the only thing missing is the
  // login. The answer must name the login and not the operation started before C_Logout.
  EXPECT_EQ(p11->C_Sign(session, data.data(), data.size(), out.data(), &length),
            CKR_USER_NOT_LOGGED_IN);
}

// The lambda supplies the last part of each test name, as in
// Models/Pkcs11Signing.ErrorsEndTheOperation/QK10, instead of a bare index. GoogleTest requires
// these names to be unique.
INSTANTIATE_TEST_SUITE_P(Models, Pkcs11Signing, ::testing::Values(Model::QK210, Model::QK10),
                         [](const auto &param) { return param.param == Model::QK210 ? "QK210" : "QK10"; });

TEST_F(Pkcs11Module, WrongPinsCountDownToLocked) {
  const CK_SLOT_ID slot = init_and_slot();
  const CK_SESSION_HANDLE session = open_session(slot);
  // Well formed, 16 hexadecimal digits, so it is really tried on the token and costs an attempt; a
  // malformed PIN would be refused without one.
  const char *wrong = "0000000000000000";
  EXPECT_EQ(p11->C_Login(session, CKU_USER, text(wrong), 16), CKR_PIN_INCORRECT);
  // Both flags are masked and compared with one of them: a single failure must raise the low-count
  // flag and must not yet raise the final-try flag.
  EXPECT_EQ(token_flags(p11, slot) & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY),
            CKF_USER_PIN_COUNT_LOW);
  EXPECT_EQ(sim->state(0).user_attempts_left, 14);
  // Runs 13 more wrong logins, taking the counter from 14 to 1. ASSERT ends the test at the first
  // unexpected answer instead of going round again.
  while (sim->state(0).user_attempts_left > 1) {
    ASSERT_EQ(p11->C_Login(session, CKU_USER, text(wrong), 16), CKR_PIN_INCORRECT);
  }
  EXPECT_TRUE(token_flags(p11, slot) & CKF_USER_PIN_FINAL_TRY);
  // The wrong PIN that uses up the last attempt is already reported as locked, not as incorrect.
  EXPECT_EQ(p11->C_Login(session, CKU_USER, text(wrong), 16), CKR_PIN_LOCKED);
  EXPECT_TRUE(token_flags(p11, slot) & CKF_USER_PIN_LOCKED);
  // Once the counter is at zero, even the right PIN must be refused as locked.
  EXPECT_EQ(p11->C_Login(session, CKU_USER, text(kUserPin), 16), CKR_PIN_LOCKED);
  // The security officer sets a new user PIN, which unlocks it.
  login(session, CKU_SO, kSoPin);
  const char *fresh = "3333333333333333";
  ASSERT_EQ(p11->C_InitPIN(session, text(fresh), 16), CKR_OK);
  // PKCS #11 allows one kind of user at a time, so the security officer has to log out before the
  // user can log in with the new PIN.
  ASSERT_EQ(p11->C_Logout(session), CKR_OK);
  EXPECT_EQ(p11->C_Login(session, CKU_USER, text(fresh), 16), CKR_OK);
  EXPECT_EQ(token_flags(p11, slot) & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_LOCKED), 0u);
}

TEST_F(Pkcs11Module, MalformedPinsNeverReachTheToken) {
  const CK_SLOT_ID slot = init_and_slot();
  const CK_SESSION_HANDLE session = open_session(slot);
  struct Case {
    const char *pin;
    CK_ULONG length;
    CK_RV expected;
  };
  // A PIN is exactly 16 hexadecimal digits. The cases are too short, too long, empty, and of the
  // right length with a 'G' or a blank inside. At login all of these are simply an incorrect PIN;
  // only a null pointer with a non-zero length is an argument error.
  const Case cases[] = {
      {"22222222", 8, CKR_PIN_INCORRECT},
      {"22222222222222222", 17, CKR_PIN_INCORRECT},
      {"", 0, CKR_PIN_INCORRECT},
      {"222222222222222G", 16, CKR_PIN_INCORRECT},
      {"2222 22222222222", 16, CKR_PIN_INCORRECT},
      {nullptr, 16, CKR_ARGUMENTS_BAD},
  };
  // Starting the module and opening the session may have sent commands, which must not count
  // below.
  sim->clear_frames(0);
  for (const Case &c : cases) {
    for (CK_USER_TYPE who : {CKU_USER, CKU_SO}) {
      EXPECT_EQ(p11->C_Login(session, who, c.pin ? text(c.pin) : nullptr, c.length), c.expected)
          << (c.pin ? c.pin : "NULL") << " as " << who;
    }
  }
  EXPECT_EQ(command_count(*sim, 0), 0u) << "no frame reached the token";
  const qksim::TokenState state = sim->state(0);
  // Neither counter has moved from its full value of 15, so a mistyped length or character can
  // never bring a token closer to being locked.
  EXPECT_EQ(state.user_attempts_left, 15);
  EXPECT_EQ(state.so_attempts_left, 15);
  EXPECT_EQ(token_flags(p11, slot) & (CKF_USER_PIN_COUNT_LOW | CKF_SO_PIN_COUNT_LOW), 0u);
  // The same for new PINs.
  login(session, CKU_SO, kSoPin);
  // The security officer's login above does talk to the token, so the record is cleared again
  // before the new PINs are tried.
  sim->clear_frames(0);
  // Unlike at login, the reason is told apart here: 8 digits are a wrong length, while 16
  // characters ending in 'X' are a wrong character.
  EXPECT_EQ(p11->C_InitPIN(session, text("12345678"), 8), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(p11->C_InitPIN(session, text("123456789012345X"), 16), CKR_PIN_INVALID);
  EXPECT_EQ(command_count(*sim, 0), 0u);
}

// A cached PIN that another program changed costs one attempt, not one per
// operation: the login ends at the first refusal.
TEST_F(Pkcs11Module, CachedPinChangedElsewhere) {
  const CK_SESSION_HANDLE session = open_session(init_and_slot());
  generate_key(session);
  login(session, CKU_USER, kUserPin);
  // The module is logged in and keeps the old PIN while the token changes to the new one behind
  // its back.
  with_library([](int h) {
    ASSERT_EQ(qk_ChangeUserPIN(h, kUserPin, "4444444444444444"), QK_OK);
  });
  Bytes signature;
  const Bytes message = bytes_of("m");
  // The module verifies the token with its kept PIN, is refused, and drops the login. The counter
  // goes from 15 to 14, and later operations cannot spend more attempts on the stale PIN.
  EXPECT_EQ(sign(session, CKM_SHA256_RSA_PKCS, message, signature), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(sim->state(0).user_attempts_left, 14);
  CK_SESSION_INFO info{};
  ASSERT_EQ(p11->C_GetSessionInfo(session, &info), CKR_OK);
  // The session itself survives the lost login: it stays open and falls back to the public state.
  EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION));
  login(session, CKU_USER, "4444444444444444");
  ASSERT_EQ(sign(session, CKM_SHA256_RSA_PKCS, message, signature), CKR_OK);
  EXPECT_TRUE(RsaKey(modulus()).verify_sha256(message, signature));
}

TEST_F(Pkcs11Module, ChangePin) {
  const CK_SESSION_HANDLE session = open_session(init_and_slot());
  const char *fresh = "ABCDEF0123456789";
  // No C_Login comes before this: C_SetPIN proves the old PIN by itself, and a wrong one must
  // leave the PIN unchanged for the next call to succeed.
  EXPECT_EQ(p11->C_SetPIN(session, text("0000000000000000"), 16, text(fresh), 16),
            CKR_PIN_INCORRECT);
  EXPECT_EQ(p11->C_SetPIN(session, text(kUserPin), 16, text(fresh), 16), CKR_OK);
  // The 16 characters are stored as 8 bytes, two digits each with the high half first, so "AB"
  // becomes 0xAB and "89" the last byte.
  EXPECT_EQ(sim->state(0).user_pin, (std::array<uint8_t, 8>{0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45,
                                                           0x67, 0x89}));
  EXPECT_FALSE(sim->state(0).user_verified);
  login(session, CKU_USER, fresh);
}

// --- unplugging ----------------------------------------------------------------------------

TEST_F(Pkcs11Module, UnplugEndsTheSlotsSessions) {
  const CK_SLOT_ID slot = init_and_slot();
  const CK_SESSION_HANDLE session = open_session(slot);
  generate_key(session);
  // This second session makes no call while the token is gone until its state is asked for, so it
  // shows whether the removal met by the first session reaches the whole slot.
  const CK_SESSION_HANDLE other = open_session(slot, false);
  login(session, CKU_USER, kUserPin);
  Bytes signature;
  CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  const CK_OBJECT_HANDLE key = find_one(session, CKO_PRIVATE_KEY);
  // The operation is started while the token is still there, so that C_Sign is the call that meets
  // the removal.
  ASSERT_EQ(p11->C_SignInit(session, &m, key), CKR_OK);
  sim->unplug(0);
  Bytes data = bytes_of("gone");
  CK_BYTE out[128];
  CK_ULONG length = sizeof out;
  EXPECT_EQ(p11->C_Sign(session, data.data(), data.size(), out, &length), CKR_DEVICE_REMOVED);
  CK_SESSION_INFO info{};
  // Both sessions ended, and say why.
  EXPECT_EQ(p11->C_GetSessionInfo(session, &info), CKR_DEVICE_REMOVED);
  EXPECT_EQ(p11->C_GetSessionInfo(other, &info), CKR_DEVICE_REMOVED);
  CK_TOKEN_INFO token_info{};
  // The slot outlives its token: asking for the token fails, while the slot information is still
  // given, with the present flag cleared.
  EXPECT_EQ(p11->C_GetTokenInfo(slot, &token_info), CKR_TOKEN_NOT_PRESENT);
  CK_SLOT_INFO slot_info{};
  ASSERT_EQ(p11->C_GetSlotInfo(slot, &slot_info), CKR_OK);
  EXPECT_EQ(slot_info.flags & CKF_TOKEN_PRESENT, 0u);

  // Back again: same slot, logged out, usable.
  sim->plug(0);
  CK_ULONG count = 0;
  ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  ASSERT_EQ(count, 1u);
  CK_SLOT_ID again = 0;
  ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, &again, &count), CKR_OK);
  EXPECT_EQ(again, slot);
  // The sessions from before the removal are not revived, so a new one is opened. Its public state
  // shows that the earlier login was forgotten too.
  const CK_SESSION_HANDLE fresh = open_session(slot);
  ASSERT_EQ(p11->C_GetSessionInfo(fresh, &info), CKR_OK);
  EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION));
  login(fresh, CKU_USER, kUserPin);
  ASSERT_EQ(sign(fresh, CKM_SHA256_RSA_PKCS, data, signature), CKR_OK);
}

// --- the object store ---------------------------------------------------------------------

class Pkcs11Store : public ModuleRig {
 protected:
  // The two banks lie one after the other: bank 0 covers bytes 3072 to 4607 of the data area and
  // bank 1 bytes 4608 to 6143.
  static constexpr unsigned kStore = 3072, kBank = 1536;
};

TEST_F(Pkcs11Store, DamagedBankFallsBackToTheOther) {
  const CK_SESSION_HANDLE session = open_session(init_and_slot());
  login(session, CKU_USER, kUserPin);
  create_data(session, "first");    // generation 1, bank 0
  create_data(session, "second");   // generation 2, bank 1
  // Reading the labels restarts the module, so they come from the token and not from memory. The
  // old session handle is not used after this.
  ASSERT_EQ(labels_after_restart(), (std::vector<std::string>{"first", "second"}));

  // One byte of the newest bank changes: its checksum fails.
  const auto area = sim->state(0).data_area;
  // 3072 + 1536 + 20 = 4628, which lies in bank 1, the one holding generation 2.
  const unsigned at = kStore + kBank + 20;
  with_library([&](int h) {
    // An XOR with 1 changes the byte whatever its value, so the write is sure to damage the bank.
    const unsigned char flipped = static_cast<unsigned char>(area[at] ^ 0x01);
    ASSERT_EQ(qk_Verify(h, QK_PIN_USER, kUserPin), QK_OK);
    ASSERT_EQ(qk_Write(h, static_cast<unsigned short>(at), 1, &flipped), QK_OK);
    // Drops the login used for the write, so the module finds the token logged off when it starts
    // again.
    qk_ResetSecurityState(h);
  });
  // Each bank holds a whole state of the store, so falling back to generation 1 gives "first"
  // intact and loses only what the newest write added.
  EXPECT_EQ(labels_after_restart(), (std::vector<std::string>{"first"}));

  // The next write goes on from there, into the damaged bank.
  const CK_SESSION_HANDLE again = restart();
  login(again, CKU_USER, kUserPin);
  create_data(again, "third");
  // The new write builds on the surviving state, so "first" stays. "second" must not come back,
  // since its bank was overwritten.
  EXPECT_EQ(labels_after_restart(), (std::vector<std::string>{"first", "third"}));
}

TEST_F(Pkcs11Store, UnplugInTheMiddleOfAWriteKeepsTheLastWhole) {
  const CK_SLOT_ID slot = init_and_slot();
  const CK_SESSION_HANDLE session = open_session(slot);
  login(session, CKU_USER, kUserPin);
  create_data(session, "kept");
  // Verification, two bank headers, then the first two chunks of the write.
  sim->unplug_after(0, 5);
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  // Long enough that the new state does not fit in the first two chunks, so the token is gone
  // before the write is complete.
  std::string value(200, 'v');
  CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls},
                          {CKA_TOKEN, &yes, sizeof yes},
                          {CKA_VALUE, value.data(), value.size()}};
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  EXPECT_EQ(p11->C_CreateObject(session, templ, 3, &object), CKR_DEVICE_REMOVED);
  const auto area = sim->state(0).data_area;
  // The kept state is generation 1 in bank 0, so the new one goes to bank 1, and this byte is at
  // 3072 + 1536 + 7 = 4615. It proves that the write had begun: a newer generation in the header
  // must not be enough for the bank to be chosen.
  EXPECT_EQ(area[kStore + kBank + 7], 2) << "the half-written bank has generation 2 in its header";
  sim->plug(0);
  EXPECT_EQ(labels_after_restart(), (std::vector<std::string>{"kept"}));
}

// Another application (pkcs11-tool) adds an object while this one has a
// session open: the next search shows it, and this one's next write keeps it.
TEST_F(Pkcs11Store, AnotherApplicationsObjectsAreKept) {
  const CK_SESSION_HANDLE session = open_session(init_and_slot());
  login(session, CKU_USER, kUserPin);
  create_data(session, "mine");
  folder->write("other.bin", "written by another program");
  // The tool is a separate process with its own copy of the module, so the only thing it shares
  // with this session is the token.
  const auto r = run(*folder, {"pkcs11-tool", "--module", module_path(), "--login", "--pin",
                               kUserPin, "--write-object", "other.bin", "--type", "data",
                               "--label", "theirs"});
  ASSERT_EQ(r.exit_status, 0) << transcript(r);
  // The open session has to notice the store written by the tool; an answer from its own earlier
  // copy would find one object.
  EXPECT_EQ(find_all(session, CKO_DATA).size(), 2u);
  create_data(session, "mine again");
  // Writing from a stale copy would drop "theirs". The expected labels stand in alphabetical
  // order, not in the order of creation.
  EXPECT_EQ(labels_after_restart(), (std::vector<std::string>{"mine", "mine again", "theirs"}));
}

// --- keys ---------------------------------------------------------------------------------------

// A fresh RSA-1024 key pair loaded into the token by the library, as
// another program would; returns the modulus.
Bytes load_key_elsewhere() {
  // EXPECT is used because this function returns a value, which ASSERT does not allow.
  EVP_PKEY *pkey = EVP_RSA_gen(1024);
  EXPECT_NE(pkey, nullptr);
  BIGNUM *n = nullptr, *d = nullptr;
  // Given a null BIGNUM pointer, OpenSSL allocates the number, and the caller must free it.
  EVP_PKEY_get_bn_param(pkey, "n", &n);
  EVP_PKEY_get_bn_param(pkey, "d", &d);
  Bytes nb(128), db(128);
  // Pads with leading zeros to exactly 128 bytes. The private exponent may be shorter than the
  // modulus, and an unpadded copy would stand shifted in its buffer.
  BN_bn2binpad(n, nb.data(), 128);
  BN_bn2binpad(d, db.data(), 128);
  BN_free(n);
  // The private exponent is wiped as it is freed; the modulus is public and needs only a plain
  // free.
  BN_clear_free(d);
  EVP_PKEY_free(pkey);
  with_library([&](int h) {
    ASSERT_EQ(qk_Verify(h, QK_PIN_SO, kSoPin), QK_OK);
    ASSERT_EQ(qk_RSASetKey(h, 0, nb.data(), db.data()), QK_OK);
  });
  return nb;
}

// A key pair loaded by another program (no record in the store): its
// modulus is recovered from public operations and its ID is the SHA-1 of it.
TEST_F(Pkcs11Module, KeyLoadedElsewhereIsShown) {
  // The key is loaded before the module starts, so the module cannot have seen it being made.
  const Bytes nb = load_key_elsewhere();

  const CK_SESSION_HANDLE session = open_session(init_and_slot());
  // The public key is found and read before any login, so recovering the modulus must not need a
  // PIN.
  const CK_OBJECT_HANDLE pub = find_one(session, CKO_PUBLIC_KEY);
  Bytes modulus_attr(128), id(20);
  CK_ATTRIBUTE attrs[] = {{CKA_MODULUS, modulus_attr.data(), 128}, {CKA_ID, id.data(), 20}};
  ASSERT_EQ(p11->C_GetAttributeValue(session, pub, attrs, 2), CKR_OK);
  EXPECT_EQ(modulus_attr, nb);
  Bytes sha1(20);
  // The ID is the hash of the 128 modulus bytes alone, not of an encoded public key.
  SHA1(nb.data(), nb.size(), sha1.data());
  EXPECT_EQ(id, sha1);
  login(session, CKU_USER, kUserPin);
  Bytes signature;
  const Bytes message = bytes_of("loaded elsewhere");
  ASSERT_EQ(sign(session, CKM_SHA256_RSA_PKCS, message, signature), CKR_OK);
  EXPECT_TRUE(RsaKey(nb).verify_sha256(message, signature));

  // The login recorded the key: the next start checks it with one public
  // operation (7 frames) when its modulus is read, instead of recovering it
  // again.
  p11->C_Finalize(nullptr);
  sim->clear_frames(0);
  const CK_SESSION_HANDLE again = open_session(init_and_slot());
  CK_ATTRIBUTE modulus = {CKA_MODULUS, modulus_attr.data(), 128};
  ASSERT_EQ(p11->C_GetAttributeValue(again, find_one(again, CKO_PUBLIC_KEY), &modulus, 1), CKR_OK);
  EXPECT_EQ(modulus_attr, nb);
  std::size_t public_frames = 0;
  // The comparison adds 1 for each command frame that starts with 0xA6, the kind counted here, and
  // 0 for other frames. Frames from discovery and from reading the store therefore do not disturb
  // the count.
  for (const auto &f : sim->frames(0)) public_frames += f.command && f.clear[0] == 0xA6;
  EXPECT_EQ(public_frames, 7u);
}

// The key pair replaced by another program while a session signs: the
// signature made with the new key does not match the key the module shows,
// so it is not returned; the next search shows the new key, which signs.
TEST_F(Pkcs11Module, SignatureCheckedBeforeItIsReturned) {
  const CK_SESSION_HANDLE session = open_session(init_and_slot());
  generate_key(session);
  login(session, CKU_USER, kUserPin);
  const CK_OBJECT_HANDLE old_key = find_one(session, CKO_PRIVATE_KEY);
  // From here the token holds a new private key, while the module still knows the old modulus and
  // its handle.
  const Bytes replaced = load_key_elsewhere();
  Bytes signature;
  const Bytes message = bytes_of("after the key changed");
  CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(p11->C_SignInit(session, &m, old_key), CKR_OK);
  CK_BYTE out[128];
  // A recognisable fill, so that even a partly copied signature would show in the buffer
  // afterwards.
  std::memset(out, 0xEE, sizeof out);
  CK_ULONG length = sizeof out;
  Bytes data = message;
  EXPECT_EQ(p11->C_Sign(session, data.data(), data.size(), out, &length), CKR_DEVICE_ERROR);
  EXPECT_TRUE(std::all_of(out, out + sizeof out, [](CK_BYTE b) { return b == 0xEE; }))
      << "nothing of the wrong signature reached the caller";
  // The failed check must not skip the log-off that ends each transaction.
  EXPECT_FALSE(sim->state(0).user_verified);
  const CK_OBJECT_HANDLE new_key = find_one(session, CKO_PRIVATE_KEY);
  // The replaced key gets a new handle, so a program holding the old one cannot end up using a
  // different key unawares.
  EXPECT_NE(new_key, old_key);
  // No new login is made: refusing the signature ended the operation but not the session's login.
  ASSERT_EQ(sign(session, CKM_SHA256_RSA_PKCS, message, signature), CKR_OK);
  EXPECT_TRUE(RsaKey(replaced).verify_sha256(message, signature));
}

// p11tool and others read every attribute they know of: the ones an object
// lacks are marked, the others still filled in.
TEST_F(Pkcs11Module, AttributesAnsweredOneByOne) {
  const CK_SESSION_HANDLE session = open_session(init_and_slot());
  generate_key(session);
  login(session, CKU_USER, kUserPin);
  const CK_OBJECT_HANDLE key = find_one(session, CKO_PRIVATE_KEY);
  CK_OBJECT_CLASS cls = 0;
  // Both start at the opposite of the expected value, so a call that left them untouched would
  // fail the checks below.
  CK_BBOOL sensitive = CK_FALSE, never_extractable = CK_TRUE;
  CK_BYTE exponent[128], value[16];
  CK_ATTRIBUTE attrs[] = {{CKA_CLASS, &cls, sizeof cls},
                          {CKA_VALUE, value, sizeof value},
                          {CKA_SENSITIVE, &sensitive, sizeof sensitive},
                          {CKA_PRIVATE_EXPONENT, exponent, sizeof exponent},
                          {CKA_NEVER_EXTRACTABLE, &never_extractable, sizeof never_extractable},
                          {CKA_LABEL, nullptr, 0}};
  const CK_RV rv = p11->C_GetAttributeValue(session, key, attrs, 6);
  // Two attributes fail for different reasons: the private exponent is sensitive, and CKA_VALUE is
  // not an attribute of an RSA key. One return value cannot report both, so either is accepted.
  EXPECT_TRUE(rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE) << rv;
  EXPECT_EQ(cls, static_cast<CK_OBJECT_CLASS>(CKO_PRIVATE_KEY));
  EXPECT_EQ(attrs[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(sensitive, CK_TRUE);
  EXPECT_EQ(attrs[3].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(never_extractable, CK_FALSE);
  // A null buffer asks for the length only. This entry stands after both failing ones, so its
  // answer shows that the module went through the whole template.
  EXPECT_EQ(attrs[5].ulValueLen, strlen("test key"));
}

// --- fork and threads ----------------------------------------------------------------------

// A child made by fork() gets CKR_CRYPTOKI_NOT_INITIALIZED until it calls
// C_Initialize, and then works on its own, without ending the parent's
// login or sessions.
TEST_F(Pkcs11Module, ForkedChildStartsAfresh) {
  const CK_SESSION_HANDLE session = open_session(init_and_slot());
  generate_key(session);
  login(session, CKU_USER, kUserPin);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A failed GoogleTest check in the child would be recorded only in the child's copy of the
    // test. The child therefore counts its failures and passes the number on as its exit status;
    // the eight checks fit well within the 8 bits available.
    int failures = 0;
    CK_ULONG count = 0;
    CK_SESSION_INFO info{};
    failures += p11->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_CRYPTOKI_NOT_INITIALIZED;
    failures += p11->C_GetSessionInfo(session, &info) != CKR_CRYPTOKI_NOT_INITIALIZED;
    // The state inherited from the parent must not be finalised here, since that could end what
    // the parent still uses.
    failures += p11->C_Finalize(nullptr) != CKR_CRYPTOKI_NOT_INITIALIZED;
    failures += p11->C_Initialize(nullptr) != CKR_OK;
    CK_SLOT_ID slot = 0;
    count = 1;
    failures += p11->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count != 1;
    CK_SESSION_HANDLE mine = CK_INVALID_HANDLE;
    failures += p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &mine) != CKR_OK;
    // The session was opened without CKF_RW_SESSION, so the state expected is read-only and
    // public; a user state would mean that the login was inherited.
    failures += p11->C_GetSessionInfo(mine, &info) != CKR_OK ||
                info.state != CKS_RO_PUBLIC_SESSION;   // the parent's login is not the child's
    failures += p11->C_Finalize(nullptr) != CKR_OK;
    // Leaves at once, without running exit handlers or flushing output buffers copied from the
    // parent, and without going on into the rest of the test.
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "checks failed in the child";
  // The child's first frame is its own discovery's, not a log-off of the
  // token its parent has open.
  for (const auto &f : sim->frames(0)) {
    // Only the first command sent by the child is examined, and the loop then stops; later
    // log-offs belong to the child's own work.
    if (f.pid == child && f.command) {
      EXPECT_NE(f.clear[0], 0x42) << "the child logged its parent's token off";
      break;
    }
  }

  Bytes signature;
  const Bytes message = bytes_of("parent");
  // The parent signs with the session and login it had before the fork, with no new C_Login, which
  // shows that the child's C_Finalize did not touch them.
  ASSERT_EQ(sign(session, CKM_SHA256_RSA_PKCS, message, signature), CKR_OK);
  EXPECT_TRUE(RsaKey(modulus()).verify_sha256(message, signature));
}

TEST_F(Pkcs11Module, ThreadsSignInParallel) {
  const CK_SLOT_ID slot = init_and_slot();
  const CK_SESSION_HANDLE first = open_session(slot);
  generate_key(first);
  login(first, CKU_USER, kUserPin);
  // The login and the object handle belong to the whole application, so the threads use this
  // handle in sessions of their own and do not log in again.
  const CK_OBJECT_HANDLE key = find_one(first, CKO_PRIVATE_KEY);
  const RsaKey public_key(modulus());
  constexpr int kThreads = 4, kEach = 8;
  // Each thread writes only its own element, so the counters need no lock. They are read after all
  // threads have been joined.
  std::vector<int> good(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. What is
    // captured by reference outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
      // A thread that cannot open its session leaves its count at 0, which the check after the
      // join reports.
      if (p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) return;
      for (int i = 0; i < kEach; ++i) {
        Bytes message = bytes_of("thread " + std::to_string(t) + " " + std::to_string(i));
        CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        Bytes signature(128);
        CK_ULONG length = 128;
        // Each session holds its own signing operation, so the init and the sign of one thread
        // must pair up however the threads interleave. A signature counts only if it verifies
        // against that thread's own message.
        if (p11->C_SignInit(s, &m, key) == CKR_OK &&
            p11->C_Sign(s, message.data(), message.size(), signature.data(), &length) == CKR_OK &&
            public_key.verify_sha256(message, signature)) {
          ++good[t];
        }
      }
      p11->C_CloseSession(s);
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kEach) << "thread " << t;
  EXPECT_EQ(sim->violations(0), 0u);
}

}  // namespace
}  // namespace p11test
