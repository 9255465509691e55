// The cryptographic operations of a session (sign, verify, encrypt,
// decrypt, digest): parameters, the message collected over C_*Update, and
// the host's part of the result. The private operation itself is the
// token's (Token::private_operation).
#pragma once

#include <openssl/evp.h>

#include <memory>

#include "mechanisms.h"
#include "rsa_host.h"

namespace qkp11 {

enum class OpKind { kSign, kVerify, kEncrypt, kDecrypt, kDigest };

// Which form the caller chose: none yet (just after C_*Init), the
// single-part call (a length query or a short buffer keeps it going), or
// the multi-part calls (C_*Update, C_DigestKey, C_*Final).
enum class OpForm { kOpen, kSinglePart, kMultiPart };

struct DigestContextFree {
  void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

struct Operation {
  Operation() = default;
  ~Operation();
  Operation(const Operation &) = delete;
  Operation &operator=(const Operation &) = delete;

  OpKind kind = OpKind::kSign;
  const MechanismEntry *mechanism = nullptr;
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  Hash pss_hash = Hash::kSha1;
  Hash pss_mgf = Hash::kSha1;
  std::size_t pss_salt = 0;
  OaepParams oaep;
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> digest;   // hashing mechanisms
  Bytes data;      // the message of a mechanism that does not hash
  Bytes result;    // a decryption kept for a second call with more room
  bool has_result = false;
  OpForm form = OpForm::kOpen;
};

// An operation of kind with a mechanism, its parameters checked:
// CKR_MECHANISM_INVALID when the mechanism does not serve kind,
// CKR_MECHANISM_PARAM_INVALID for unusable parameters.
CK_RV start_operation(OpKind kind, const CK_MECHANISM *mechanism, std::unique_ptr<Operation> &out);

// More of the message. CKR_DATA_LEN_RANGE (or CKR_ENCRYPTED_DATA_LEN_RANGE)
// when a mechanism that does not hash is given more than it takes.
CK_RV add_data(Operation &op, const uint8_t *data, std::size_t length);

// The block the token has to sign, once the whole message is in.
CK_RV signature_block(Operation &op, const PublicKey &key, uint8_t em[kModulusBytes]);
CK_RV check_signature(Operation &op, const PublicKey &key, const uint8_t *signature,
                      std::size_t length);
CK_RV encrypt_message(Operation &op, const PublicKey &key, uint8_t out[kModulusBytes]);
// The ciphertext the token has to decrypt, once it is all in.
CK_RV ciphertext_block(const Operation &op, const PublicKey &key, uint8_t block[kModulusBytes]);
// The plaintext in the token's result block.
CK_RV plaintext_from_block(const Operation &op, const uint8_t em[kModulusBytes], Bytes &out);

std::size_t digest_length(const Operation &op);
CK_RV digest_result(Operation &op, uint8_t *out);

}  // namespace qkp11
