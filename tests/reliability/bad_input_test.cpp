// Every argument the library refuses, in one table: the code, no exchange
// with the token (its frame log stays empty) and no output written (every
// buffer and integer the call could write keeps its canary).
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api_test_support.h"
#include "qktoken.h"

namespace reliability {
namespace {

// Everything a refused call could write, filled with a pattern.
struct Outputs {
  // The buffer is 64 bytes longer than the data area, so a read of one byte too many that was let
  // through would land here and show in the comparison, without running over the next member.
  unsigned char area[QK_DATA_AREA_SIZE + 64];
  unsigned char block[128];     // RSA data, 3DES data, digests, serials
  unsigned char other[128];     // the private part of key pairs
  unsigned char record[QK_RSA_RECORD_SIZE];
  char text[160];
  // Doubles as the in-out length of the RSA and serial number calls. Rows that need a length of
  // their own in it have to put the canary back afterwards.
  int length;
  int handle;
  unsigned short version;

  Outputs() {
    // The pattern covers the whole object, padding included, so two fresh objects are equal byte
    // for byte. Byte i is 0x5A ^ i cut to 8 bits: 0x5A, 0x5B, 0x58 and so on, repeating after 256
    // bytes. The members have to stay plain data, because one with a constructor of its own, such
    // as a std::string, would be overwritten here.
    auto *bytes = reinterpret_cast<unsigned char *>(this);
    for (std::size_t i = 0; i < sizeof *this; ++i) bytes[i] = static_cast<unsigned char>(0x5A ^ i);
  }
  // Padding is compared too, which works because the constructor filled it.
  bool operator==(const Outputs &o) const { return std::memcmp(this, &o, sizeof *this) == 0; }
};

using Call = std::function<int(Outputs &, int handle)>;

// One row of the table: a label for failure messages, the code the call must return, and the call
// itself, which gets fresh outputs and the handle of the open token. Rows that open or find a
// token, or bring their own handle, ignore that handle.
struct Refusal {
  const char *what;
  int code;
  Call call;
};

constexpr const char *kPid = apitest::kPidText;
constexpr const char *kPin = apitest::kSoPinText;
const char kKey33[] = "abcdefghijklmnopqrstuvwxyz0123456";   // 33 characters
// The device layer takes keys as bytes. Its rows that pass this key expect the code of a bad
// index, not one about the key.
const auto *kKeyBytes = reinterpret_cast<const unsigned char *>(kKey33);
// One row passes this text with length 51, so the text itself is longer than the length given with
// it; the row after it pairs length 52 with a short text.
const char kMessage52[] = "0123456789012345678901234567890123456789012345678901";  // 52

// Sets *length first, as the caller of the RSA functions does.
Call rsa(int (*f)(int, unsigned char *, int *, int), int length, int mode) {
  // The function, length and mode are captured by value, since the row runs after this helper has
  // returned.
  return [=](Outputs &o, int h) {
    o.length = length;
    // A length the call left alone gets its canary back: 118 goes in, is still 118 after the
    // refusal, and becomes the pattern again. Had the call stored 128, that value would stay and
    // the comparison with a fresh Outputs would fail.
    const int rc = f(h, o.block, &o.length, mode);
    // The canary of length is restored by the check below only if untouched.
    if (o.length == length) o.length = Outputs().length;
    return rc;
  };
}

// The expected codes are written as numbers, so a renumbering in the library fails here. In this
// table 5 goes with an index beyond the tokens found, 21 with a bad RSA length, 24 with an RSA key
// size that is refused, and 3 with the other bad arguments.
std::vector<Refusal> api_refusals() {
  using O = Outputs;
  // Some rows sit just past a limit: 6100 + 45 is 6145, one above 6144, and 118 is one above the
  // 117 bytes PKCS#1 v1.5 padding leaves in a 128-byte block. 65535 + 1 would wrap to 0 in 16
  // bits, and 100 + INT_MIN is negative, so it passes a test of the sum alone. Rows with two
  // faults fix the order of checks: mode 3 with length 127 gives 3 from qk_RSAPublicEncrypt, mode
  // first, but 21 from qk_RSAPublicDecrypt, length first.
  return {
      // Discovery and opening (a refused discovery changes nothing either).
      {"qk_FindToken null text", 3, [](O &o, int) { return qk_FindToken(nullptr, &o.length); }},
      {"qk_FindToken 7 characters", 3, [](O &o, int) { return qk_FindToken("0A0B0C0", &o.length); }},
      {"qk_FindToken 9 characters", 3, [](O &o, int) { return qk_FindToken("0A0B0C0D0", &o.length); }},
      {"qk_FindToken G", 3, [](O &o, int) { return qk_FindToken("0A0B0C0G", &o.length); }},
      {"qk_FindToken byte above 0x7F", 3, [](O &o, int) { return qk_FindToken("0A0B0C0\xC4", &o.length); }},
      {"qk_FindToken null count", 3, [](O &, int) { return qk_FindToken(kPid, nullptr); }},
      {"qk_OpenToken null handle", 3, [](O &, int) { return qk_OpenToken(nullptr, kPid, 1); }},
      {"qk_OpenToken null text", 3, [](O &o, int) { return qk_OpenToken(&o.handle, nullptr, 1); }},
      {"qk_OpenToken 7 characters", 3, [](O &o, int) { return qk_OpenToken(&o.handle, "0A0B0C0", 1); }},
      {"qk_OpenToken index 0", 3, [](O &o, int) { return qk_OpenToken(&o.handle, kPid, 0); }},
      {"qk_OpenToken index -1", 3, [](O &o, int) { return qk_OpenToken(&o.handle, kPid, -1); }},
      {"qk_OpenToken index INT_MIN", 3, [](O &o, int) { return qk_OpenToken(&o.handle, kPid, INT_MIN); }},
      {"qk_OpenToken G", 3, [](O &o, int) { return qk_OpenToken(&o.handle, "0A0B0C0G", 1); }},
      {"qk_OpenToken beyond the tokens found", 5, [](O &o, int) { return qk_OpenToken(&o.handle, kPid, 2); }},
      // Login and PINs.
      {"qk_Verify null", 3, [](O &, int h) { return qk_Verify(h, 0, nullptr); }},
      {"qk_Verify kind 2", 3, [](O &, int h) { return qk_Verify(h, 2, kPin); }},
      {"qk_Verify 15 digits", 3, [](O &, int h) { return qk_Verify(h, 0, "111111111111111"); }},
      {"qk_Verify G", 3, [](O &, int h) { return qk_Verify(h, 1, "111111111111111G"); }},
      {"qk_ResetPIN null", 3, [](O &, int h) { return qk_ResetPIN(h, nullptr); }},
      {"qk_ResetPIN 17 digits", 3, [](O &, int h) { return qk_ResetPIN(h, "11111111111111111"); }},
      {"qk_ResetPIN 20 characters", 3, [](O &, int h) { return qk_ResetPIN(h, "1111111111111111ABCD"); }},
      {"qk_ResetPIN G", 3, [](O &, int h) { return qk_ResetPIN(h, "G111111111111111"); }},
      {"qk_ChangeUserPIN null old", 3, [](O &, int h) { return qk_ChangeUserPIN(h, nullptr, kPin); }},
      {"qk_ChangeUserPIN null new", 3, [](O &, int h) { return qk_ChangeUserPIN(h, kPin, nullptr); }},
      {"qk_ChangeUserPIN 17-digit old", 3, [](O &, int h) { return qk_ChangeUserPIN(h, "11111111111111111", kPin); }},
      {"qk_ChangeUserPIN short new", 3, [](O &, int h) { return qk_ChangeUserPIN(h, kPin, "1111"); }},
      {"qk_ChangeUserPIN G in new", 3, [](O &, int h) { return qk_ChangeUserPIN(h, kPin, "111111111111111G"); }},
      // Data area: offset + length above 6144, negative lengths, null buffers.
      {"qk_Read 6100+45", 3, [](O &o, int h) { return qk_Read(h, 6100, 45, o.area); }},
      {"qk_Read 65535+1", 3, [](O &o, int h) { return qk_Read(h, 65535, 1, o.area); }},
      {"qk_Read 0+6145", 3, [](O &o, int h) { return qk_Read(h, 0, 6145, o.area); }},
      {"qk_Read length -1", 3, [](O &o, int h) { return qk_Read(h, 0, -1, o.area); }},
      {"qk_Read length INT_MIN", 3, [](O &o, int h) { return qk_Read(h, 100, INT_MIN, o.area); }},
      {"qk_Read null", 3, [](O &, int h) { return qk_Read(h, 0, 10, nullptr); }},
      {"qk_Write 6100+45", 3, [](O &o, int h) { return qk_Write(h, 6100, 45, o.area); }},
      {"qk_Write length -60", 3, [](O &o, int h) { return qk_Write(h, 0, -60, o.area); }},
      {"qk_Write null", 3, [](O &, int h) { return qk_Write(h, 0, 10, nullptr); }},
      // Settings and keys.
      {"qk_SetupToken reserved 1", 3, [](O &, int h) { return qk_SetupToken(h, 1, 1, 0, 1); }},
      {"qk_SetupToken count 16", 3, [](O &, int h) { return qk_SetupToken(h, 16, 0, 0, 0); }},
      {"qk_SetupToken low count 16", 3, [](O &, int h) { return qk_SetupToken(h, 0, 16, 0, 0); }},
      {"qk_SetupToken flag 2", 3, [](O &, int h) { return qk_SetupToken(h, 0, 0, 2, 0); }},
      {"qk_SetKeyEx null", 3, [](O &, int h) { return qk_SetKeyEx(h, 0, 1, nullptr); }},
      {"qk_SetKeyEx 33 characters", 3, [](O &, int h) { return qk_SetKeyEx(h, 0, 1, kKey33); }},
      {"qk_SetKeyEx index 0", 3, [](O &, int h) { return qk_SetKeyEx(h, 1, 0, "key"); }},
      {"qk_SetKeyEx index 9", 3, [](O &, int h) { return qk_SetKeyEx(h, 1, 9, "key"); }},
      {"qk_SetKeyEx index -1", 3, [](O &, int h) { return qk_SetKeyEx(h, 0, -1, "key"); }},
      {"qk_SetKey index 0", 3, [](O &, int h) { return qk_SetKey(h, 0, "key"); }},
      {"qk_SetKey 33 characters", 3, [](O &, int h) { return qk_SetKey(h, 1, kKey33); }},
      // Services.
      {"qk_GenRandom null", 3, [](O &, int h) { return qk_GenRandom(h, nullptr); }},
      {"qk_GetSN null", 3, [](O &, int h) { return qk_GetSN(h, nullptr); }},
      {"qk_HMAC_MD5 index 0", 3, [](O &o, int h) { return qk_HMAC_MD5(h, 0, 3, "abc", o.block); }},
      {"qk_HMAC_MD5 index 9", 3, [](O &o, int h) { return qk_HMAC_MD5(h, 9, 3, "abc", o.block); }},
      {"qk_HMAC_MD5 null message", 3, [](O &o, int h) { return qk_HMAC_MD5(h, 1, 3, nullptr, o.block); }},
      {"qk_HMAC_MD5 52-character text", 3, [](O &o, int h) { return qk_HMAC_MD5(h, 1, 51, kMessage52, o.block); }},
      {"qk_HMAC_MD5 length 52", 3, [](O &o, int h) { return qk_HMAC_MD5(h, 1, 52, "abc", o.block); }},
      {"qk_HMAC_MD5 length -1", 3, [](O &o, int h) { return qk_HMAC_MD5(h, 1, -1, "abc", o.block); }},
      {"qk_HMAC_MD5 null digest", 3, [](O &, int h) { return qk_HMAC_MD5(h, 1, 3, "abc", nullptr); }},
      {"qk_GetSNEx null out", 3, [](O &o, int h) { return qk_GetSNEx(h, nullptr, &o.length); }},
      {"qk_GetSNEx null length", 3, [](O &o, int h) { return qk_GetSNEx(h, o.text, nullptr); }},
      {"qk_GetSNEx negative room", 3,
       [](O &o, int h) {
         // On entry the length is the room for the text, so -1 replaces the canary for the call.
         // It is put back only if the -1 is still there, which keeps a length written by the call
         // visible.
         o.length = -1;
         const int rc = qk_GetSNEx(h, o.text, &o.length);
         if (o.length == -1) o.length = Outputs().length;
         return rc;
       }},
      {"qk_SetSNEx null", 3, [](O &, int h) { return qk_SetSNEx(h, nullptr, 10); }},
      {"qk_SetSNEx length -1", 3, [](O &o, int h) { return qk_SetSNEx(h, o.text, -1); }},
      {"qk_GetVersion null", 3, [](O &, int h) { return qk_GetVersion(h, nullptr); }},
      // RSA.
      {"qk_RSAGenKey 2048 bits", 24, [](O &o, int h) { return qk_RSAGenKey(h, 2048, o.block, o.other); }},
      {"qk_RSAGenKey null public", 3, [](O &o, int h) { return qk_RSAGenKey(h, 1024, nullptr, o.other); }},
      {"qk_RSAGenKey null private", 3, [](O &o, int h) { return qk_RSAGenKey(h, 1024, o.block, nullptr); }},
      {"qk_RSASetKey null public", 3, [](O &o, int h) { return qk_RSASetKey(h, 0, nullptr, o.other); }},
      {"qk_RSAPublicEncrypt mode 3", 3, rsa(qk_RSAPublicEncrypt, 16, 3)},
      {"qk_RSAPublicEncrypt mode 3, length 127", 3, rsa(qk_RSAPublicEncrypt, 127, 3)},
      {"qk_RSAPublicEncrypt mode 1, length 0", 21, rsa(qk_RSAPublicEncrypt, 0, 1)},
      {"qk_RSAPublicEncrypt mode 1, length 118", 21, rsa(qk_RSAPublicEncrypt, 118, 1)},
      {"qk_RSAPublicEncrypt mode 1, length -1", 21, rsa(qk_RSAPublicEncrypt, -1, 1)},
      {"qk_RSAPublicEncrypt mode 2, length 127", 21, rsa(qk_RSAPublicEncrypt, 127, 2)},
      {"qk_RSAPrivateEncrypt mode 0", 3, rsa(qk_RSAPrivateEncrypt, 16, 0)},
      {"qk_RSAPrivateEncrypt mode 1, length 118", 21, rsa(qk_RSAPrivateEncrypt, 118, 1)},
      {"qk_RSAPrivateEncrypt mode 2, length 129", 21, rsa(qk_RSAPrivateEncrypt, 129, 2)},
      {"qk_RSAPublicDecrypt length 127, mode 3", 21, rsa(qk_RSAPublicDecrypt, 127, 3)},
      {"qk_RSAPublicDecrypt length 128, mode 3", 3, rsa(qk_RSAPublicDecrypt, 128, 3)},
      {"qk_RSAPrivateDecrypt length 0", 21, rsa(qk_RSAPrivateDecrypt, 0, 1)},
      {"qk_RSAPrivateDecrypt length 128, mode -1", 3, rsa(qk_RSAPrivateDecrypt, 128, -1)},
      {"qk_RSAPublicEncrypt null data", 3, [](O &o, int h) { return qk_RSAPublicEncrypt(h, nullptr, &o.length, 1); }},
      {"qk_RSAPublicEncrypt null length", 3, [](O &o, int h) { return qk_RSAPublicEncrypt(h, o.block, nullptr, 1); }},
      {"qk_RSAPrivateDecrypt null data", 3, [](O &o, int h) { return qk_RSAPrivateDecrypt(h, nullptr, &o.length, 1); }},
      {"qk_RSAPrivateDecrypt null length", 3, [](O &o, int h) { return qk_RSAPrivateDecrypt(h, o.block, nullptr, 1); }},
      // 3DES.
      {"qk_TDesEncrypt index 0", 3, [](O &o, int h) { return qk_TDesEncrypt(h, 0, o.block, 16); }},
      {"qk_TDesEncrypt index 8", 3, [](O &o, int h) { return qk_TDesEncrypt(h, 8, o.block, 16); }},
      {"qk_TDesEncrypt length 0", 3, [](O &o, int h) { return qk_TDesEncrypt(h, 1, o.block, 0); }},
      {"qk_TDesEncrypt length 12", 3, [](O &o, int h) { return qk_TDesEncrypt(h, 1, o.block, 12); }},
      {"qk_TDesEncrypt length -8", 3, [](O &o, int h) { return qk_TDesEncrypt(h, 1, o.block, -8); }},
      {"qk_TDesEncrypt null", 3, [](O &, int h) { return qk_TDesEncrypt(h, 1, nullptr, 16); }},
      {"qk_TDesDecrypt index -1", 3, [](O &o, int h) { return qk_TDesDecrypt(h, -1, o.block, 16); }},
      {"qk_TDesDecrypt length 7", 3, [](O &o, int h) { return qk_TDesDecrypt(h, 1, o.block, 7); }},
  };
}

// Device-layer functions given what the Application API never passes.
std::vector<Refusal> device_refusals() {
  using O = Outputs;
  // Static, so the lambdas can use it without a capture and it still exists when they run.
  static const unsigned char kPidBytes[4] = {0x0A, 0x0B, 0x0C, 0x0D};
  // The codes differ from the API's for similar faults: a 3DES length of 12 gives 21 here and 3
  // there, and a negative index or null PID gives 5 from QK_Open and 3 from qk_OpenToken. QK_Open
  // counts tokens from 0, so with one token index 1 is already beyond them, where qk_OpenToken
  // counts from 1 and needs 2. The row of the unopened entry passes 1, which lies inside 0..31,
  // and relies on the fixture's token not holding that entry.
  return {
      {"QK_Read length 61", 3, [](O &o, int h) { return QK_Read(h, 0, 61, o.area); }},
      {"QK_Read length -1", 3, [](O &o, int h) { return QK_Read(h, 0, -1, o.area); }},
      {"QK_Read null", 3, [](O &, int h) { return QK_Read(h, 0, 10, nullptr); }},
      {"QK_Write length 61", 3, [](O &o, int h) { return QK_Write(h, 0, 61, o.area); }},
      {"QK_Write length INT_MIN", 3, [](O &o, int h) { return QK_Write(h, 0, INT_MIN, o.area); }},
      {"QK_MD5 length 61", 3, [](O &o, int h) { return QK_MD5(h, 1, 61, o.area, o.block); }},
      {"QK_MD5 length -1", 3, [](O &o, int h) { return QK_MD5(h, 1, -1, o.area, o.block); }},
      {"QK_MD5 null digest", 3, [](O &o, int h) { return QK_MD5(h, 1, 3, o.area, nullptr); }},
      {"QK_SetSNEx length -1", 3, [](O &o, int h) { return QK_SetSNEx(h, o.text, -1); }},
      {"QK_GetSNEx negative room", 3,
       [](O &o, int h) {
         // The same exchange of canary and negative room as for qk_GetSNEx, with another value.
         o.length = -5;
         const int rc = QK_GetSNEx(h, o.text, &o.length);
         if (o.length == -5) o.length = Outputs().length;
         return rc;
       }},
      {"QK_SetKeyEx index 0", 27, [](O &, int h) { return QK_SetKeyEx(h, 0, 0, kKeyBytes); }},
      {"QK_SetKeyEx index 9", 26, [](O &, int h) { return QK_SetKeyEx(h, 1, 9, kKeyBytes); }},
      {"QK_SetKeyEx index -1", 3, [](O &, int h) { return QK_SetKeyEx(h, 0, -1, kKeyBytes); }},
      {"QK_TDESCompute length 12", 21, [](O &o, int h) { return QK_TDESCompute(h, 0xA8, 1, o.block, 12); }},
      {"QK_TDESCompute length -8", 21, [](O &o, int h) { return QK_TDESCompute(h, 0xA9, 1, o.block, -8); }},
      {"QK_TDESEncrypt length 12", 21, [](O &o, int h) { return QK_TDESEncrypt(h, o.block, 1, 12); }},
      {"QK_RSAPubCompute length 127", 21, [](O &o, int h) { return QK_RSAPubCompute(h, 1, o.block, 127); }},
      {"QK_RSAPriCompute length 0", 21, [](O &o, int h) { return QK_RSAPriCompute(h, 1, o.block, 0); }},
      {"QK_RSACompute length 129", 21, [](O &o, int h) { return QK_RSACompute(h, 0xA6, 1, o.block, 129); }},
      {"QK_GenRandom null", 3, [](O &, int h) { return QK_GenRandom(h, nullptr); }},
      {"QK_GetHSN null", 3, [](O &, int h) { return QK_GetHSN(h, nullptr); }},
      {"QK_GetPID null", 3, [](O &, int h) { return QK_GetPID(h, nullptr); }},
      {"QK_GetCOSVersion null", 3, [](O &, int h) { return QK_GetCOSVersion(h, nullptr); }},
      {"QK_GetSessionKey3 null", 3, [](O &, int h) { return QK_GetSessionKey3(h, nullptr); }},
      {"QK_GenRSAKey null", 3, [](O &, int h) { return QK_GenRSAKey(h, 1024, nullptr); }},
      {"QK_VerifyPIN null", 3, [](O &, int h) { return QK_VerifyPIN(h, 0, nullptr); }},
      {"QK_SetUserPIN null", 3, [](O &, int h) { return QK_SetUserPIN(h, nullptr); }},
      {"QK_Open index 1 of 1", 5, [](O &o, int) { return QK_Open(1, &o.handle, kPidBytes); }},
      {"QK_Open index -1", 5, [](O &o, int) { return QK_Open(-1, &o.handle, kPidBytes); }},
      {"QK_Open null PID", 5, [](O &o, int) { return QK_Open(0, &o.handle, nullptr); }},
      {"QK_Find null PID", 3, [](O &o, int) { return QK_Find(nullptr, &o.length); }},
      {"CommandReport unopened entry", 2, [](O &o, int) { return CommandReport(1, o.block, o.other); }},
      {"CommandReport null command", 3, [](O &o, int h) { return CommandReport(h, nullptr, o.other); }},
      {"CommandReport null response", 3, [](O &o, int h) { return CommandReport(h, o.block, nullptr); }},
  };
}

// Every handle-taking call with handles outside 0..31: 2 from the API (and
// CommandReport), 5 from the device layer.
std::vector<Refusal> handle_refusals() {
  using O = Outputs;
  std::vector<Refusal> out;
  // The values -1 and 32 are the nearest neighbours of 0..31; the two extremes would overflow in
  // arithmetic done on the handle before it is checked.
  for (int h : {-1, 32, INT_MIN, INT_MAX}) {
    // The lambdas capture h and ignore the open handle the test passes. Where a call reads
    // o.length, it finds the pattern, which is negative or far too large as a length, so code 2
    // from qk_RSAPublicEncrypt also shows that the handle is checked before the length. In the
    // QK_Open row h is the index of a token, not a handle.
    const std::vector<std::pair<int, Call>> calls = {
        {2, [h](O &o, int) { return qk_Read(h, 0, 10, o.area); }},
        {2, [h](O &o, int) { return qk_GenRandom(h, o.block); }},
        {2, [h](O &o, int) { return qk_GetSN(h, o.block); }},
        {2, [h](O &o, int) { return qk_HMAC_MD5(h, 1, 3, "abc", o.block); }},
        {2, [h](O &o, int) { return qk_GetSNEx(h, o.text, &o.length); }},
        {2, [h](O &o, int) { return qk_GetVersion(h, &o.version); }},
        {2, [h](O &o, int) { return qk_RSAGenKey(h, 1024, o.block, o.other); }},
        {2, [h](O &o, int) { return qk_RSAPublicEncrypt(h, o.block, &o.length, 2); }},
        {2, [h](O &o, int) { return qk_TDesEncrypt(h, 1, o.block, 16); }},
        {2, [h](O &, int) { return qk_CloseToken(h); }},
        {2, [h](O &o, int) { return CommandReport(h, o.block, o.other); }},
        {5, [h](O &o, int) { return QK_Read(h, 0, 10, o.area); }},
        {5, [h](O &o, int) { return QK_GenRandom(h, o.block); }},
        {5, [h](O &o, int) { return QK_GetHSN(h, o.block); }},
        {5, [h](O &o, int) { return QK_GetPID(h, o.block); }},
        {5, [h](O &o, int) { return QK_MD5(h, 1, 3, o.area, o.block); }},
        {5, [h](O &o, int) { return QK_GetSNEx(h, o.text, &o.length); }},
        {5, [h](O &o, int) { return QK_GetCOSVersion(h, &o.version); }},
        {5, [h](O &o, int) { return QK_GetSessionKey3(h, o.block); }},
        {5, [h](O &o, int) { return QK_GenRSAKey(h, 1024, o.record); }},
        {5, [h](O &o, int) { return QK_SetRSAKey(h, 1, 0, o.block, 128); }},
        {5, [h](O &o, int) { return QK_RSAPubCompute(h, 1, o.block, 128); }},
        {5, [h](O &o, int) { return QK_RSACompute(h, 0xA7, 1, o.block, 128); }},
        {5, [h](O &o, int) { return QK_TDESCompute(h, 0xA8, 1, o.block, 16); }},
        {5, [h](O &o, int) { return QK_TDESDecrypt(h, o.block, 1, 16); }},
        {5, [h](O &, int) { return QK_LogOff(h, 1); }},
        {5, [h](O &, int) { return QK_CloseHandle(h); }},
        {5, [h](O &o, int) { return QK_Open(h, &o.handle, o.block); }},
    };
    // The 28 calls share one label, so the row number in a failure message tells them apart.
    // Counted from 0 at the first of these rows, row 30 has 30 / 28 = 1, the second handle, 32,
    // and 30 % 28 = 2, the third call, qk_GetSN.
    for (const auto &[code, call] : calls) out.push_back({"handle outside 0..31", code, call});
  }
  return out;
}

using ReliabilityBadInput = apitest::TokenTest;

TEST_F(ReliabilityBadInput, RefusedWithoutExchangeOrOutput) {
  // Row numbers in the messages count from 0 through the joined table: API rows, then device rows,
  // then handle rows.
  std::vector<Refusal> table = api_refusals();
  for (auto &r : device_refusals()) table.push_back(r);
  for (auto &r : handle_refusals()) table.push_back(r);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Refusal &r = table[i];
    Outputs outputs;
    // The handle is that of the fixture's open token, so a refusal comes from the argument under
    // test and not from a token that is not open.
    const int rc = r.call(outputs, handle);
    EXPECT_EQ(rc, r.code) << r.what << " (row " << i << ")";
    EXPECT_TRUE(outputs == Outputs()) << r.what << " (row " << i << "): an output was written";
    // The first pass gets here before this test has cleared the log, so the fixture has to hand it
    // over empty.
    EXPECT_TRUE(sent().empty()) << r.what << " (row " << i << "): the token got a command";
    // Cleared after the row, so a command that was let through fails its own row and not the ones
    // after it.
    sim->clear_frames(0);
  }
  // Refusals changed nothing: the token is still open for this process.
  unsigned char serial[8];
  // The table also held close, log-off and open calls with bad handles; one that hit the open
  // token by mistake would show here.
  EXPECT_EQ(qk_GetSN(handle, serial), QK_OK);
}

// The PKCS#1 functions refuse what they cannot format or find.
TEST(ReliabilityBadInputPkcs1, RefusedWithoutWriting) {
  unsigned char src[128] = {1, 2, 3};
  // PKCS#1 v1.5 framing takes at least 11 bytes of the 128-byte block, so 117 is the most that
  // fits and 118 the first length too many. The negative values pass a plain upper-limit test, and
  // INT_MAX overflows if the framing is added to it.
  for (int n : {118, 128, -1, INT_MIN, INT_MAX}) {
    // Both padding functions get the same block, so the one comparison after them covers a write
    // by either.
    Outputs o;
    EXPECT_EQ(Padding_PKCS1_1(src, n, o.block), -1) << n;
    EXPECT_EQ(Padding_PKCS1_2(src, n, o.block), -1) << n;
    EXPECT_TRUE(o == Outputs()) << n;
  }
  // The rest of this block is zero, so a separator would be found right after the type byte; it is
  // the type 3 that has to be refused.
  unsigned char type3[128] = {0x00, 0x03};
  unsigned char no_separator[128] = {0x00, 0x02};
  // Fills the 126 bytes after the 00 02 header with a nonzero value, so the search for the zero
  // separator finds none and has to stop at the end of the block.
  std::memset(no_separator + 2, 0x7E, sizeof no_separator - 2);
  // The type byte is 0 here, neither 1 nor 2.
  unsigned char all_zero[128] = {};
  for (const unsigned char *block : {type3, no_separator, all_zero}) {
    Outputs o;
    // A refusal is 0 here, where the padding functions return -1.
    EXPECT_EQ(Unpadding_PKCS1(block, 128, o.block), 0);
    EXPECT_TRUE(o == Outputs());
  }
}

}  // namespace
}  // namespace reliability
