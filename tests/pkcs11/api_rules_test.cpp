// The order of calls the standard allows, run as sequences against the
// module: a single-part call only directly after its init and never to
// finish a multi-part operation, length queries and short buffers that
// keep an operation, errors that end it, what C_Login answers for a PIN
// that cannot be right, which key pairs a read-only session may ask for,
// and the raw mechanism with an empty message. Digests and signatures are
// checked with OpenSSL.
#include <openssl/evp.h>

#include <cstring>

#include "p11_rig.h"

namespace p11test {
namespace {

// Drops const because the module takes text as a pointer to non-const bytes. Literals also pass
// through here, so the result may be read but never written.
CK_UTF8CHAR *text(const char *s) { return reinterpret_cast<CK_UTF8CHAR *>(const_cast<char *>(s)); }

// One-shot digest by OpenSSL, so the expected value does not come from the module under test. The
// 32 bytes of out are the full SHA-256 length; n is only there to receive the same number.
Bytes sha256(const std::string &message) {
  Bytes out(32);
  unsigned int n = 0;
  EVP_Digest(message.data(), message.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// What a sequence calls. Update steps give kPart, single-part calls
// kMessage (kEmpty for the Empty ones); a Query is the call with a NULL
// output buffer.
enum class Call {
  kDigestInit,
  kDigest,
  kDigestQuery,
  kDigestUpdate,
  kDigestFinal,
  kDigestFinalQuery,
  kSignInit,
  kSign,
  kSignEmpty,
  kSignQuery,
  // Gives the real 256-byte buffer but states a length of 10, so the module must refuse by the
  // stated length and nothing could be overrun if it did not.
  kSignShort,
  // 200 bytes are more than PKCS #1 v1.5 padding leaves room for in a 128-byte block, which is 128
  // - 11 = 117.
  kSignTooLong,
  kSignUpdate,
  kSignFinal,
  kSignFinalQuery,
  kVerifyInit,
  kVerify,
  kVerifyEmpty,
  kVerifyUpdate,
  kVerifyFinal,
  kEncryptInit,
  kEncrypt,
  kEncryptEmpty,
  kEncryptQuery,
  kEncryptUpdate,
  kEncryptFinal,
  kDecryptInit,
  kDecrypt,
  kDecryptQuery,
  kDecryptUpdate,
  kDecryptFinal,
  kLogin8Digits,
  kLogin17Digits,
  // Logs in as the security officer, unlike the two logins above, which are for the user.
  kLoginEmpty,
  kGenerateSessionPair,
  kGenerateTokenPair,
};

// One call and the exact return value it must give. A refusal is an expected result like any
// other, so a sequence can go on past it and show what state the refusal left behind.
struct Step {
  Call call;
  CK_RV expected;
};

// What the last output of the sequence must be.
enum class Check { kNone, kDigestOf, kSignatureOf, kEquals, kZeroBlock };

// One row of the table in CallSequences. The steps share one session, so each starts from the
// operation state the one before it left.
struct Sequence {
  const char *what;
  bool rw;
  // Also decides whether run_sequence prepares reference signatures and a ciphertext, so steps
  // that verify or decrypt real data need it to be true.
  bool user;  // logged in as the user
  CK_MECHANISM_TYPE mechanism;
  std::vector<Step> steps;
  Check check = Check::kNone;
  // Read for kDigestOf, kSignatureOf and kEquals only; kZeroBlock and kNone ignore it.
  std::string over = "";  // the message the output belongs to
};

// Differs from kMessage, so a digest or signature taken over the wrong input cannot match the
// expected one.
constexpr char kPart[] = "the first part, ";
constexpr char kMessage[] = "the whole message";

class Pkcs11ApiRules : public ModuleRig {
 protected:
  // Leaves a key pair on the token and no open session. Closing the only session also ends the
  // login, which the rows with user false rely on: one of them expects CKR_USER_NOT_LOGGED_IN.
  void SetUp() override {
    ModuleRig::SetUp();
    slot_ = init_and_slot();
    const CK_SESSION_HANDLE session = open_session(slot_);
    generate_key(session);
    ASSERT_EQ(p11->C_CloseSession(session), CKR_OK);
  }

  // One sequence in a session of its own; the output of the last call that
  // gave one is left in output_.
  void run_sequence(const Sequence &s) {
    // The expectations below sit in shared helpers, so this trace is what tells which row of the
    // table a failure belongs to.
    SCOPED_TRACE(s.what);
    const CK_SESSION_HANDLE session = open_session(slot_, s.rw);
    // Must come before the reference data is made: private key objects are visible only to a
    // logged-in user, and signing needs one.
    if (s.user) login(session, CKU_USER, kUserPin);
    session_ = session;
    // Set before the next three lines, because signature_of and encrypted look at mechanism_ to
    // decide whether the row needs their result.
    mechanism_ = {s.mechanism, nullptr, 0};
    // Reference data is made before the first step. Each helper runs a whole operation in this
    // same session, so it would collide with one that a step had left active.
    signature_of_message_ = s.user ? signature_of(kMessage) : Bytes();
    signature_of_part_ = s.user ? signature_of(kPart) : Bytes();
    ciphertext_ = s.user ? encrypted(kMessage) : Bytes();
    // Forgets the output of the row before, so that a row whose calls give no output cannot pass
    // its check on old bytes.
    output_.clear();
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
      // EXPECT rather than ASSERT: later steps still run after a mismatch. Steps are counted from
      // 1 in the message.
      EXPECT_EQ(call(s.steps[i].call), s.steps[i].expected) << "step " << i + 1;
    }
    check(s);
    // Also discards an operation the row left active, as in the rows that finish with a successful
    // C_SignInit, and ends the login before the next row opens its session.
    EXPECT_EQ(p11->C_CloseSession(session), CKR_OK);
  }

  CK_SLOT_ID slot_ = 0;

 private:
  // Makes one call of a sequence and returns its code without judging it. Both handles are looked
  // up anew for each step, so an object search also runs in the middle of active digests and
  // signatures; the sequences count on a search leaving those operations alone.
  CK_RV call(Call c) {
    // Without a login the private key is not found and this is CK_INVALID_HANDLE, which does no
    // harm in the rows that never use it.
    const CK_OBJECT_HANDLE private_key = private_key_handle();
    const CK_OBJECT_HANDLE public_key = find_one(session_, CKO_PUBLIC_KEY);
    Bytes part = bytes_of(kPart), message = bytes_of(kMessage);
    // Twice the 128 bytes of an RSA block, so only the deliberately short length in kSignShort can
    // be too small.
    Bytes out(256);
    CK_ULONG length = out.size();
    CK_ULONG short_length = 10;
    switch (c) {
      case Call::kDigestInit: return p11->C_DigestInit(session_, &mechanism_);
      case Call::kDigest:
        return keep(p11->C_Digest(session_, message.data(), message.size(), out.data(), &length),
                    out, length);
      case Call::kDigestQuery:
        return p11->C_Digest(session_, message.data(), message.size(), nullptr, &length);
      // Feeds the same kPart each time, so two accepted updates amount to kPart twice.
      case Call::kDigestUpdate: return p11->C_DigestUpdate(session_, part.data(), part.size());
      case Call::kDigestFinal:
        return keep(p11->C_DigestFinal(session_, out.data(), &length), out, length);
      case Call::kDigestFinalQuery: return p11->C_DigestFinal(session_, nullptr, &length);
      case Call::kSignInit: return p11->C_SignInit(session_, &mechanism_, private_key);
      case Call::kSign:
        return keep(p11->C_Sign(session_, message.data(), message.size(), out.data(), &length), out,
                    length);
      case Call::kSignEmpty:
        return keep(p11->C_Sign(session_, nullptr, 0, out.data(), &length), out, length);
      case Call::kSignQuery:
        return p11->C_Sign(session_, message.data(), message.size(), nullptr, &length);
      case Call::kSignShort:
        return p11->C_Sign(session_, message.data(), message.size(), out.data(), &short_length);
      case Call::kSignTooLong: {
        Bytes too_long(200, 0x41);
        return p11->C_Sign(session_, too_long.data(), too_long.size(), out.data(), &length);
      }
      case Call::kSignUpdate: return p11->C_SignUpdate(session_, part.data(), part.size());
      case Call::kSignFinal:
        return keep(p11->C_SignFinal(session_, out.data(), &length), out, length);
      case Call::kSignFinalQuery: return p11->C_SignFinal(session_, nullptr, &length);
      case Call::kVerifyInit: return p11->C_VerifyInit(session_, &mechanism_, public_key);
      case Call::kVerify:
        return p11->C_Verify(session_, message.data(), message.size(), signature_of_message_.data(),
                             signature_of_message_.size());
      // The empty message counts as the number 0 for raw RSA, and 0 to any positive power is 0, so
      // its signature is 128 zero bytes and can be written down without signing.
      case Call::kVerifyEmpty: {
        Bytes zero(128, 0);
        return p11->C_Verify(session_, nullptr, 0, zero.data(), zero.size());
      }
      case Call::kVerifyUpdate: return p11->C_VerifyUpdate(session_, part.data(), part.size());
      // Matches one accepted C_VerifyUpdate, since signature_of_part_ covers kPart exactly once.
      case Call::kVerifyFinal:
        return p11->C_VerifyFinal(session_, signature_of_part_.data(), signature_of_part_.size());
      case Call::kEncryptInit: return p11->C_EncryptInit(session_, &mechanism_, public_key);
      case Call::kEncrypt:
        return keep(p11->C_Encrypt(session_, message.data(), message.size(), out.data(), &length),
                    out, length);
      case Call::kEncryptEmpty:
        return keep(p11->C_Encrypt(session_, nullptr, 0, out.data(), &length), out, length);
      case Call::kEncryptQuery:
        return p11->C_Encrypt(session_, message.data(), message.size(), nullptr, &length);
      case Call::kEncryptUpdate:
        return p11->C_EncryptUpdate(session_, part.data(), part.size(), out.data(), &length);
      case Call::kEncryptFinal: return p11->C_EncryptFinal(session_, out.data(), &length);
      case Call::kDecryptInit: return p11->C_DecryptInit(session_, &mechanism_, private_key);
      // The plain text is shorter than the buffer; keep cuts it to the returned length, so that
      // kEquals can compare whole vectors.
      case Call::kDecrypt:
        return keep(
            p11->C_Decrypt(session_, ciphertext_.data(), ciphertext_.size(), out.data(), &length),
            out, length);
      case Call::kDecryptQuery:
        return p11->C_Decrypt(session_, ciphertext_.data(), ciphertext_.size(), nullptr, &length);
      case Call::kDecryptUpdate:
        return p11->C_DecryptUpdate(session_, ciphertext_.data(), ciphertext_.size(), out.data(),
                                    &length);
      case Call::kDecryptFinal: return p11->C_DecryptFinal(session_, out.data(), &length);
      // The length is passed on its own, so this offers the first 8 characters of the correct PIN.
      case Call::kLogin8Digits: return p11->C_Login(session_, CKU_USER, text(kUserPin), 8);
      // The correct PIN with one digit added: a module that cut the input to the right length
      // would log in here instead of refusing.
      case Call::kLogin17Digits: {
        const std::string pin = std::string(kUserPin) + "2";
        return p11->C_Login(session_, CKU_USER, text(pin.c_str()), pin.size());
      }
      case Call::kLoginEmpty: return p11->C_Login(session_, CKU_SO, text(""), 0);
      case Call::kGenerateSessionPair: return generate_pair(CK_FALSE);
      case Call::kGenerateTokenPair: return generate_pair(CK_TRUE);
    }
    // The switch handles each enumerator and has no default, so a compiler that warns about
    // unhandled enumerators can point out a new Call left without a case.
    return CKR_GENERAL_ERROR;
  }

  // length by reference: it is read after the call that set it.
  CK_RV keep(CK_RV rv, const Bytes &out, const CK_ULONG &length) {
    // Only a success replaces output_. In the first digest row the last C_DigestFinal is refused,
    // and the check still sees the digest from the step before it.
    if (rv == CKR_OK) output_.assign(out.begin(), out.begin() + static_cast<long>(length));
    return rv;
  }

  // Puts the same CKA_TOKEN value in both templates, so the halves of the pair never disagree
  // about being session or token objects. It uses a mechanism of its own and returns the code
  // unjudged, because the callers expect refusals.
  CK_RV generate_pair(CK_BBOOL on_token) {
    CK_MECHANISM m = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 1024;
    CK_ATTRIBUTE pub[] = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                          {CKA_TOKEN, &on_token, sizeof on_token}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &on_token, sizeof on_token}};
    CK_OBJECT_HANDLE hpub = 0, hpriv = 0;
    return p11->C_GenerateKeyPair(session_, &m, pub, 2, priv, 1, &hpub, &hpriv);
  }

  // Return codes are not looked at: a search that fails or finds nothing leaves n at 0 and gives
  // CK_INVALID_HANDLE. This lets rows without a login pass through here without a test failure.
  CK_OBJECT_HANDLE private_key_handle() {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE filter = {CKA_CLASS, &cls, sizeof cls};
    CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
    CK_ULONG n = 0;
    p11->C_FindObjectsInit(session_, &filter, 1);
    p11->C_FindObjects(session_, &found, 1, &n);
    // Ends the search, since a session holds one at a time and the next lookup starts another.
    p11->C_FindObjectsFinal(session_);
    return n == 1 ? found : CK_INVALID_HANDLE;
  }

  // A signature made in an operation of its own, checked by OpenSSL.
  Bytes signature_of(const std::string &message) {
    // Rows with other mechanisms get an empty result and are spared a signing.
    if (mechanism_.mechanism != CKM_SHA256_RSA_PKCS) return Bytes();
    Bytes signature;
    EXPECT_EQ(sign(session_, CKM_SHA256_RSA_PKCS, bytes_of(message), signature), CKR_OK);
    // With the reference confirmed by OpenSSL, a later failure of C_Verify points at verification
    // and not at a bad signature.
    EXPECT_TRUE(RsaKey(modulus()).verify_sha256(bytes_of(message), signature));
    return signature;
  }

  Bytes encrypted(const std::string &message) {
    // Only the decryption row under CKM_RSA_PKCS uses this, but it is made for other logged-in
    // rows with that mechanism too.
    if (mechanism_.mechanism != CKM_RSA_PKCS) return Bytes();
    CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
    // An RSA ciphertext is as long as the modulus, 128 bytes here, so out is returned without
    // being cut to length.
    Bytes data = bytes_of(message), out(128);
    CK_ULONG length = out.size();
    EXPECT_EQ(p11->C_EncryptInit(session_, &m, find_one(session_, CKO_PUBLIC_KEY)), CKR_OK);
    EXPECT_EQ(p11->C_Encrypt(session_, data.data(), data.size(), out.data(), &length), CKR_OK);
    return out;
  }

  // Judges the last output a successful call gave, using OpenSSL or fixed bytes and never the
  // module's own verify functions.
  void check(const Sequence &s) {
    switch (s.check) {
      case Check::kNone: break;
      case Check::kDigestOf:
        EXPECT_EQ(output_, sha256(s.over)) << "the digest of \"" << s.over << "\"";
        break;
      case Check::kSignatureOf:
        EXPECT_TRUE(RsaKey(modulus()).verify_sha256(bytes_of(s.over), output_))
            << "a signature of \"" << s.over << "\"";
        break;
      case Check::kEquals: EXPECT_EQ(output_, bytes_of(s.over)); break;
      // Raw RSA turns the number 0 into 0, and the result is still a full block of 128 bytes, not
      // an empty one.
      case Check::kZeroBlock: EXPECT_EQ(output_, Bytes(128, 0)); break;
    }
  }

  // The state of the row being run; run_sequence sets these members again for each row.
  CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
  CK_MECHANISM mechanism_{};
  Bytes signature_of_message_, signature_of_part_, ciphertext_, output_;
};

TEST_F(Pkcs11ApiRules, CallSequences) {
  using C = Call;
  // What the first digest row must cover: two updates of 16 bytes, 32 in all. The refused C_Digest
  // between them carried kMessage, and none of it may enter the hash.
  const std::string whole = std::string(kPart) + kPart;
  // Rows prove the state of an operation by the calls that follow. In the row that begins with a
  // C_Sign length query, two refusals and a short buffer leave the signature pending, C_Sign then
  // completes it, and the C_SignInit after that succeeds only because the operation has ended.
  // Rows that stop after their steps take Check::kNone.
  const Sequence sequences[] = {
      // Digests.
      {"C_Digest after C_DigestUpdate is refused; the multi-part digest goes on",
       true,
       false,
       CKM_SHA256,
       {{C::kDigestInit, CKR_OK},
        {C::kDigestUpdate, CKR_OK},
        {C::kDigest, CKR_OPERATION_ACTIVE},
        {C::kDigestUpdate, CKR_OK},
        {C::kDigestFinal, CKR_OK},
        {C::kDigestFinal, CKR_OPERATION_NOT_INITIALIZED}},
       Check::kDigestOf,
       whole},
      {"C_DigestFinal after a C_Digest length query is refused; C_Digest finishes",
       true,
       false,
       CKM_SHA256,
       {{C::kDigestInit, CKR_OK},
        {C::kDigestQuery, CKR_OK},
        {C::kDigestFinal, CKR_OPERATION_ACTIVE},
        {C::kDigestUpdate, CKR_OPERATION_ACTIVE},
        {C::kDigest, CKR_OK}},
       Check::kDigestOf,
       kMessage},
      {"multi-part digest with a length query of C_DigestFinal",
       true,
       false,
       CKM_SHA256,
       {{C::kDigestInit, CKR_OK},
        {C::kDigestUpdate, CKR_OK},
        {C::kDigestFinalQuery, CKR_OK},
        {C::kDigest, CKR_OPERATION_ACTIVE},
        {C::kDigestFinal, CKR_OK}},
       Check::kDigestOf,
       kPart},
      {"C_DigestFinal directly after the init: the empty message",
       true,
       false,
       CKM_SHA256,
       {{C::kDigestInit, CKR_OK}, {C::kDigestFinal, CKR_OK}},
       Check::kDigestOf,
       ""},
      // Signatures.
      {"C_Sign after C_SignUpdate is refused; C_SignFinal finishes",
       true,
       true,
       CKM_SHA256_RSA_PKCS,
       {{C::kSignInit, CKR_OK},
        {C::kSignUpdate, CKR_OK},
        {C::kSign, CKR_OPERATION_ACTIVE},
        {C::kSignFinal, CKR_OK}},
       Check::kSignatureOf,
       kPart},
      {"C_SignFinal and C_SignUpdate after a C_Sign length query are refused",
       true,
       true,
       CKM_SHA256_RSA_PKCS,
       {{C::kSignInit, CKR_OK},
        {C::kSignQuery, CKR_OK},
        {C::kSignFinal, CKR_OPERATION_ACTIVE},
        {C::kSignUpdate, CKR_OPERATION_ACTIVE},
        {C::kSignShort, CKR_BUFFER_TOO_SMALL},
        {C::kSign, CKR_OK},
        {C::kSignInit, CKR_OK}},
       Check::kSignatureOf,
       kMessage},
      {"C_Sign after a C_SignFinal length query is refused",
       true,
       true,
       CKM_SHA256_RSA_PKCS,
       {{C::kSignInit, CKR_OK},
        {C::kSignUpdate, CKR_OK},
        {C::kSignFinalQuery, CKR_OK},
        {C::kSign, CKR_OPERATION_ACTIVE},
        {C::kSignFinal, CKR_OK}},
       Check::kSignatureOf,
       kPart},
      {"an error ends the operation, the next init is taken",
       true,
       true,
       CKM_RSA_PKCS,
       {{C::kSignInit, CKR_OK},
        {C::kSignTooLong, CKR_DATA_LEN_RANGE},
        {C::kSignInit, CKR_OK},
        {C::kSignInit, CKR_OPERATION_ACTIVE}}},
      // Verification.
      {"C_Verify after C_VerifyUpdate is refused; C_VerifyFinal finishes",
       true,
       true,
       CKM_SHA256_RSA_PKCS,
       {{C::kVerifyInit, CKR_OK},
        {C::kVerifyUpdate, CKR_OK},
        {C::kVerify, CKR_OPERATION_ACTIVE},
        {C::kVerifyFinal, CKR_OK},
        {C::kVerifyInit, CKR_OK},
        {C::kVerify, CKR_OK}}},
      // Encryption and decryption: one part only.
      {"C_EncryptFinal and C_EncryptUpdate after a C_Encrypt length query are refused",
       true,
       true,
       CKM_RSA_PKCS,
       {{C::kEncryptInit, CKR_OK},
        {C::kEncryptQuery, CKR_OK},
        {C::kEncryptFinal, CKR_OPERATION_ACTIVE},
        {C::kEncryptUpdate, CKR_OPERATION_ACTIVE},
        {C::kEncrypt, CKR_OK}}},
      {"C_EncryptUpdate directly after the init: not for RSA, and the operation ends",
       true,
       true,
       CKM_RSA_PKCS,
       {{C::kEncryptInit, CKR_OK},
        {C::kEncryptUpdate, CKR_MECHANISM_INVALID},
        {C::kEncrypt, CKR_OPERATION_NOT_INITIALIZED}}},
      {"C_DecryptUpdate and C_DecryptFinal after a C_Decrypt length query are refused",
       true,
       true,
       CKM_RSA_PKCS,
       {{C::kDecryptInit, CKR_OK},
        {C::kDecryptQuery, CKR_OK},
        {C::kDecryptUpdate, CKR_OPERATION_ACTIVE},
        {C::kDecryptFinal, CKR_OPERATION_ACTIVE},
        {C::kDecrypt, CKR_OK}},
       Check::kEquals,
       kMessage},
      // The raw mechanism with an empty message: a block of zeros.
      {"CKM_RSA_X_509: an empty message signed",
       true,
       true,
       CKM_RSA_X_509,
       {{C::kSignInit, CKR_OK}, {C::kSignEmpty, CKR_OK}},
       Check::kZeroBlock},
      {"CKM_RSA_X_509: an empty message verified",
       true,
       true,
       CKM_RSA_X_509,
       {{C::kVerifyInit, CKR_OK}, {C::kVerifyEmpty, CKR_OK}}},
      {"CKM_RSA_X_509: an empty message encrypted",
       true,
       true,
       CKM_RSA_X_509,
       {{C::kEncryptInit, CKR_OK}, {C::kEncryptEmpty, CKR_OK}},
       Check::kZeroBlock},
      // C_Login may not answer CKR_PIN_LEN_RANGE.
      {"C_Login with PINs of the wrong length",
       true,
       false,
       0,
       {{C::kLogin8Digits, CKR_PIN_INCORRECT},
        {C::kLogin17Digits, CKR_PIN_INCORRECT},
        {C::kLoginEmpty, CKR_PIN_INCORRECT}}},
      // Only token objects need a read/write session.
      {"a read-only session asks for a session key pair",
       false,
       false,
       CKM_RSA_PKCS_KEY_PAIR_GEN,
       {{C::kGenerateSessionPair, CKR_TEMPLATE_INCONSISTENT},
        {C::kGenerateTokenPair, CKR_SESSION_READ_ONLY}}},
      {"a read/write session asks for a session key pair",
       true,
       false,
       CKM_RSA_PKCS_KEY_PAIR_GEN,
       {{C::kGenerateSessionPair, CKR_TEMPLATE_INCONSISTENT},
        {C::kGenerateTokenPair, CKR_USER_NOT_LOGGED_IN}}},
  };
  // Each row opens and closes its own session, so a failed expectation in one does not leave an
  // operation active for the next.
  for (const Sequence &s : sequences) run_sequence(s);
}

// PINs of the wrong length never reach the token and cost no attempt.
TEST_F(Pkcs11ApiRules, PinsOfTheWrongLengthAreNotSent) {
  const CK_SESSION_HANDLE session = open_session(slot_);
  // Drops the frames recorded while SetUp made the key, so the count below covers the logins
  // alone.
  sim->clear_frames(0);
  // Lengths on both sides of 16, which is itself left out, with 15 and 17 as the nearest misses.
  for (CK_ULONG length : {0ul, 8ul, 15ul, 17ul}) {
    // The PIN twice over, so that the longest length still lies inside the string. The shorter
    // ones are then true prefixes of the user PIN.
    const std::string pin = std::string(kUserPin) + kUserPin;
    for (CK_USER_TYPE who : {CKU_USER, CKU_SO}) {
      EXPECT_EQ(p11->C_Login(session, who, text(pin.c_str()), length), CKR_PIN_INCORRECT) << length;
    }
  }
  // Shows that the refusal came from the module itself: a token that had been asked would have
  // left a command here.
  EXPECT_EQ(command_count(*sim, 0), 0u);
  // Four refused logins for each user type leave both counters at 15.
  EXPECT_EQ(sim->state(0).user_attempts_left, 15);
  EXPECT_EQ(sim->state(0).so_attempts_left, 15);
}

// --- discovery while the machine semaphore cannot be had --------------------------

class Pkcs11HeldSemaphore : public ModuleRig {
 protected:
  // The timeout is written before either test initialises the module, so it is in place when the
  // library starts.
  void SetUp() override {
    ModuleRig::SetUp();
    // The library waits one second for the semaphore, not a minute.
    folder->library_settings("lock_timeout = 1\n");
  }

  // Asks for the number of slots with a token. Starting from 99 keeps a count the module never
  // wrote from passing for 0 or 1.
  CK_RV slot_count(CK_ULONG &count) {
    count = 99;
    return p11->C_GetSlotList(CK_TRUE, nullptr, &count);
  }
};

// The first discovery that cannot take the semaphore is an error, not "no
// tokens"; the next call tries again and finds the token.
TEST_F(Pkcs11HeldSemaphore, FirstDiscoveryIsAnError) {
  // Initialised while the semaphore is still free, so the refusal below belongs to the slot query
  // and not to C_Initialize.
  ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
  CK_ULONG count = 0;
  {
    const HeldSemaphore held;
    // Without the semaphore really held, the expectations below would test nothing, so the test
    // stops here.
    ASSERT_TRUE(held.held());
    EXPECT_EQ(slot_count(count), CKR_DEVICE_ERROR);
    // No command may go to the token while another holder has the semaphore.
    EXPECT_EQ(command_count(*sim, 0), 0u);
  }
  // The same initialised module is asked again; the earlier error must not need a C_Finalize to
  // clear it.
  ASSERT_EQ(slot_count(count), CKR_OK);
  EXPECT_EQ(count, 1u);
}

// A later one keeps the list the last one found, with the tokens still
// open: once the semaphore is free, the token signs at once.
TEST_F(Pkcs11HeldSemaphore, LaterDiscoveryKeepsTheList) {
  const CK_SLOT_ID slot = init_and_slot();
  const CK_SESSION_HANDLE session = open_session(slot);
  generate_key(session);
  ASSERT_EQ(p11->C_CloseSession(session), CKR_OK);  // no session: the size query rescans
  CK_ULONG count = 0;
  {
    const HeldSemaphore held;
    ASSERT_TRUE(held.held());
    // Removes the traffic of discovery and key generation, so the count at the end of the block
    // covers only the two list calls.
    sim->clear_frames(0);
    ASSERT_EQ(slot_count(count), CKR_OK);
    EXPECT_EQ(count, 1u) << "the last list, not none";
    CK_SLOT_ID listed = 0;
    // count goes in as the room available and still holds 1 from the size query, enough for the
    // one slot in listed.
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, &listed, &count), CKR_OK);
    EXPECT_EQ(listed, slot);
    // The list was answered from what the module remembered, with nothing sent to the token.
    EXPECT_EQ(command_count(*sim, 0), 0u);
  }
  // Uses the slot number from before the semaphore was held, with no new C_GetSlotList in between,
  // so a token dropped by the failed rescan would show here.
  const CK_SESSION_HANDLE again = open_session(slot);
  // Needed again because closing the only session earlier ended the login.
  login(again, CKU_USER, kUserPin);
  Bytes signature;
  const Bytes message = bytes_of("after the semaphore was free again");
  ASSERT_EQ(sign(again, CKM_SHA256_RSA_PKCS, message, signature), CKR_OK);
  EXPECT_TRUE(RsaKey(modulus()).verify_sha256(message, signature));
}

}  // namespace
}  // namespace p11test
