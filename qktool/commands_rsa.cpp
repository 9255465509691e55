// The token's RSA key pair (slot 1, 1024 bits, e = 65537): generating,
// loading and reading its public key, signing, checking signatures,
// encryption and decryption with PKCS#1 v1.5.

#include <qktoken.h>

#include <openssl/crypto.h>

#include <algorithm>

#include "commands.h"
#include "common/rsa_modulus.h"
#include "data_io.h"
#include "exit_status.h"
#include "pin_input.h"
#include "rsa_keys.h"
#include "selection.h"
#include "token_listing.h"
#include "token_session.h"
#include "wiped.h"

namespace qktool {
namespace {

constexpr int kRsaBits = 1024;
constexpr int kPkcs1 = 1;  // library mode: PKCS#1 v1.5 formatting on the host
constexpr int kRaw = 2;    // library mode: the 128-byte block as it is
constexpr std::size_t kMaxPlaintext = 117;
constexpr std::size_t kMinPadding = 8;
constexpr std::size_t kMaxPem = 16384;

constexpr char kMakeKeyPair[] =
    "make one with 'qktool rsa generate', or load one with 'qktool rsa import' (both with the SO PIN)";

// The token answers an operation with the key pair it does not hold as a bad
// parameter; the arguments qktool passes are always good.
void check_rsa(int code, const std::string &what) {
  if (code == QK_ERR_INVALID_PARAMETER) {
    throw Failure(kExitRefused, what + ": " + code_text(code) + " (the token holds no key pair)", kMakeKeyPair);
  }
  check(code, what);
}

// The ssh form names the token by its serial number, which the discovery
// reads for it.
unsigned facts_for(const Invocation &inv) { return key_format(inv) == KeyFormat::kSsh ? qk::programs::kSerial : 0; }

std::string ssh_comment(const OpenedToken &token) {
  if (!(token.info().have & QK_INFO_SERIAL)) return "qktoken";
  return "qktoken-" + serial_text(token.info());
}

void write_public_key(const Invocation &inv, const OpenedToken &token, const unsigned char n[kRsaBytes]) {
  const KeyFormat format = key_format(inv);
  const Bytes key = encode_public_key(n, format, format == KeyFormat::kSsh ? ssh_comment(token) : "");
  write_output(inv, key.data(), key.size());
}

Bytes read_block(const Bytes &raw, const std::string &what) {
  if (raw.size() != kRsaBytes) {
    usage_error(what + " must be 128 bytes; the input has " + std::to_string(raw.size()));
  }
  return Bytes(raw.data(), raw.size());
}

// The message of a type-2 block (RFC 8017, 7.2.2): 00 02, at least eight
// non-zero padding bytes, 00, the message. The library's own unpadding takes
// any block type and any padding; a decryption must not.
bool unpad_type2(const unsigned char *block, std::size_t *start) {
  if (block[0] != 0x00 || block[1] != 0x02) return false;
  std::size_t i = 2;
  while (i < kRsaBytes && block[i] != 0x00) ++i;
  if (i == kRsaBytes || i - 2 < kMinPadding) return false;
  *start = i + 1;
  return true;
}

}  // namespace

void run_rsa_generate(const Invocation &inv) {
  const unsigned facts = facts_for(inv);  // a bad --format fails before the token is changed
  PinText so_pin;
  read_pin(inv, PinRole::kSo, so_pin);
  const OpenedToken token = open_selected(inv, facts);
  unsigned char modulus[kRsaBytes] = {};
  {
    const TokenSession login(token, PinRole::kSo, so_pin);
    qk::Wiped<kRsaBytes> exponent;  // the library returns it; it goes no further
    check(qk_RSAGenKey(token.handle(), kRsaBits, modulus, exponent.data()), "generating the key pair");
  }
  write_public_key(inv, token, modulus);
}

void run_rsa_import(const Invocation &inv) {
  const Bytes pem = read_input(inv, kMaxPem, "the key");
  PrivateKeyParts parts;
  read_private_key(pem, parts);
  PinText so_pin;
  read_pin(inv, PinRole::kSo, so_pin);
  const OpenedToken token = open_selected(inv);
  const TokenSession login(token, PinRole::kSo, so_pin);
  check(qk_RSASetKey(token.handle(), 0, parts.n.data(), parts.d.data()), "loading the key pair");
}

void run_rsa_pubkey(const Invocation &inv) {
  const OpenedToken token = open_selected(inv, facts_for(inv));
  unsigned char modulus[kRsaBytes] = {};
  TokenSession session(token);
  const int rc = qkcommon::recover_modulus(token.handle(), modulus);
  session.end();
  if (rc == qkcommon::kNotRecoverable) {
    throw Failure(kExitRefused,
                  "reading the public key: the token's answers are not those of an RSA key with exponent 65537",
                  kMakeKeyPair);
  }
  check_rsa(rc, "reading the public key");
  write_public_key(inv, token, modulus);
}

void run_rsa_sign(const Invocation &inv) {
  const Bytes info = digest_info_of_input(inv);
  PinText pin;
  read_pin(inv, PinRole::kUser, pin);
  const OpenedToken token = open_selected(inv);
  unsigned char block[kRsaBytes] = {};
  std::copy(info.data(), info.data() + info.size(), block);
  int length = static_cast<int>(info.size());
  {
    const TokenSession login(token, PinRole::kUser, pin);
    check_rsa(qk_RSAPrivateEncrypt(token.handle(), block, &length, kPkcs1), "signing");
  }
  write_output(inv, block, sizeof block);
}

void run_rsa_verify(const Invocation &inv) {
  const Bytes info = digest_info_of_input(inv);
  Bytes signature = read_block(read_file_option(inv, Opt::kSignature, kRsaBytes, "the signature"),
                               "the signature");
  // The whole block the signature must open to, compared as a whole.
  unsigned char expected[kRsaBytes] = {};
  if (Padding_PKCS1_1(info.data(), static_cast<int>(info.size()), expected) != static_cast<int>(kRsaBytes)) {
    throw Failure(kExitDevice, "encoding the digest");
  }
  const OpenedToken token = open_selected(inv);
  int length = static_cast<int>(kRsaBytes);
  TokenSession session(token);
  check_rsa(qk_RSAPublicDecrypt(token.handle(), signature.data(), &length, kRaw), "checking the signature");
  session.end();
  if (CRYPTO_memcmp(signature.data(), expected, kRsaBytes) != 0) {
    throw Failure(kExitRefused, "the signature does not match the message");
  }
}

void run_rsa_encrypt(const Invocation &inv) {
  const Bytes plain = read_input(inv, kMaxPlaintext, "the data");
  if (plain.empty()) usage_error("no data to encrypt");
  const OpenedToken token = open_selected(inv);
  Bytes block(kRsaBytes);
  std::copy(plain.data(), plain.data() + plain.size(), block.data());
  int length = static_cast<int>(plain.size());
  TokenSession session(token);
  check_rsa(qk_RSAPublicEncrypt(token.handle(), block.data(), &length, kPkcs1), "encrypting");
  session.end();
  write_output(inv, block);
}

void run_rsa_decrypt(const Invocation &inv) {
  Bytes block = read_block(read_input(inv, kRsaBytes, "the data"), "the data");
  PinText pin;
  read_pin(inv, PinRole::kUser, pin);
  const OpenedToken token = open_selected(inv);
  int length = static_cast<int>(kRsaBytes);
  {
    const TokenSession login(token, PinRole::kUser, pin);
    check_rsa(qk_RSAPrivateDecrypt(token.handle(), block.data(), &length, kRaw), "decrypting");
  }
  std::size_t start = 0;
  if (!unpad_type2(block.data(), &start)) {
    throw Failure(kExitRefused, "the data do not decrypt to a PKCS#1 v1.5 block (another key, or damaged)");
  }
  write_output(inv, block.data() + start, kRsaBytes - start);
}

}  // namespace qktool
