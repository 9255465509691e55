/*
 * Carries an RSA or digest operation from its start to its result, apart from the private key
 * step, which happens outside these functions. start_operation settles the course: a mechanism
 * with a hash gets a running digest, another collects its message in data, and add_data follows
 * that choice. Signing then goes through signature_block, and decrypting through ciphertext_block
 * before the private step and plaintext_from_block after it. Verifying, encrypting and digesting
 * need only the public key or none and end here. Finishing a hash uses up the digest, so an
 * operation that hashes can be finished only once.
 */
#include "crypto_ops.h"

#include <algorithm>
#include <cstring>

#include "wiped.h"

namespace qkp11 {
namespace {

CK_FLAGS flag_of(OpKind kind) {
  switch (kind) {
    case OpKind::kSign: return CKF_SIGN;
    case OpKind::kVerify: return CKF_VERIFY;
    case OpKind::kEncrypt: return CKF_ENCRYPT;
    case OpKind::kDecrypt: return CKF_DECRYPT;
    case OpKind::kDigest: return CKF_DIGEST;
  }
  // No flag at all: start_operation then finds no mechanism that serves the kind.
  return 0;
}

template <class Params>
const Params *params_of(const CK_MECHANISM *m) {
  // The length must match the structure exactly, so the cast below covers just the bytes the
  // caller declared.
  if (m->pParameter == nullptr || m->ulParameterLen != sizeof(Params)) return nullptr;
  return static_cast<const Params *>(m->pParameter);
}

CK_RV read_pss(const CK_MECHANISM *m, Operation &op) {
  const auto *p = params_of<CK_RSA_PKCS_PSS_PARAMS>(m);
  if (p == nullptr) return CKR_MECHANISM_PARAM_INVALID;
  const auto hash = hash_of_digest_mechanism(p->hashAlg);
  const auto mgf = hash_of_mgf(p->mgf);
  // The salt is bounded by what still fits in the block beside the chosen hash, so this has to
  // come after the hash is known.
  if (!hash || !mgf || p->sLen > pss_max_salt(*hash)) return CKR_MECHANISM_PARAM_INVALID;
  // A hashing PSS mechanism states its hash again in the parameters.
  if (op.mechanism->hash && *op.mechanism->hash != *hash) return CKR_MECHANISM_PARAM_INVALID;
  // The operation is changed only once every parameter has passed.
  op.pss_hash = *hash;
  op.pss_mgf = *mgf;
  op.pss_salt = p->sLen;
  return CKR_OK;
}

CK_RV read_oaep(const CK_MECHANISM *m, Operation &op) {
  const auto *p = params_of<CK_RSA_PKCS_OAEP_PARAMS>(m);
  if (p == nullptr) return CKR_MECHANISM_PARAM_INVALID;
  const auto hash = hash_of_digest_mechanism(p->hashAlg);
  const auto mgf = hash_of_mgf(p->mgf);
  // A hash that leaves no room for even one byte of data under OAEP is refused here, not at the
  // first message.
  if (!hash || !mgf || oaep_max_data(*hash) == 0) return CKR_MECHANISM_PARAM_INVALID;
  // A source of 0 is let through as long as no label length comes with it; with a label, the
  // source must be CKZ_DATA_SPECIFIED.
  if (p->source != CKZ_DATA_SPECIFIED && !(p->source == 0 && p->ulSourceDataLen == 0)) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  if (p->pSourceData == nullptr && p->ulSourceDataLen > 0) return CKR_MECHANISM_PARAM_INVALID;
  op.oaep.hash = *hash;
  op.oaep.mgf = *mgf;
  const auto *label = static_cast<const uint8_t *>(p->pSourceData);
  // Copied, because the caller's parameters need to last only for the C_*Init call while the label
  // is used at the end. A null label becomes an empty one.
  op.oaep.label.assign(label, label + (label != nullptr ? p->ulSourceDataLen : 0));
  return CKR_OK;
}

// Most message bytes a mechanism that does not hash takes.
std::size_t data_limit(const Operation &op) {
  // What comes in for a decryption is ciphertext, one block whatever the encoding, so the
  // encoding's own limit does not apply.
  if (op.kind == OpKind::kDecrypt) return kModulusBytes;
  switch (op.mechanism->encoding) {
    case Encoding::kPkcs1: return kPkcs1MaxData;
    case Encoding::kRaw: return kModulusBytes;
    // Only an upper bound while parts arrive; message_hash later insists on exactly this length.
    case Encoding::kPss: return hash_size(op.pss_hash);
    case Encoding::kOaep: return oaep_max_data(op.oaep.hash);
    default: return 0;
  }
}

CK_RV too_long(const Operation &op) {
  return op.kind == OpKind::kDecrypt ? CKR_ENCRYPTED_DATA_LEN_RANGE : CKR_DATA_LEN_RANGE;
}

// The message hash: computed on the host, or given (it must have the
// hash's length).
CK_RV message_hash(Operation &op, Hash hash, Bytes &out) {
  if (op.digest) {
    out.resize(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(op.digest.get(), out.data(), &n) != 1) return CKR_FUNCTION_FAILED;
    out.resize(n);
    // The context cannot go on after its final call. With it gone, a second call would fall
    // through to data, which is empty for a hashing mechanism, and answer CKR_DATA_LEN_RANGE.
    op.digest.reset();
    return CKR_OK;
  }
  if (op.data.size() != hash_size(hash)) return CKR_DATA_LEN_RANGE;
  out = op.data;
  return CKR_OK;
}

// Right-aligned in a block of the modulus' size, for the raw mechanism. An
// empty message has no buffer at all (data() is null), so it is copied with
// std::copy, never with memcpy.
void right_aligned(const Bytes &data, uint8_t block[kModulusBytes]) {
  std::memset(block, 0, kModulusBytes);
  // Three message bytes land in the last three places, with zeros before them, which keeps their
  // value as a big-endian number. The message must not be longer than the block; data_limit sees
  // to that for the raw mechanism.
  std::copy(data.begin(), data.end(), block + kModulusBytes - data.size());
}

// What a PKCS#1 v1.5 signature of the message must carry.
CK_RV pkcs1_payload(Operation &op, Bytes &out) {
  // Without a hash the caller's bytes are carried unchanged, so a caller who wants a DigestInfo
  // around a hash has to supply it.
  if (!op.mechanism->hash) {
    out = op.data;
    return CKR_OK;
  }
  Bytes hash;
  const CK_RV rv = message_hash(op, *op.mechanism->hash, hash);
  if (rv == CKR_OK) out = digest_info(*op.mechanism->hash, hash.data());
  return rv;
}

}  // namespace

// The message and a kept decryption may be secret, so both are overwritten before their memory is
// released.
Operation::~Operation() {
  wipe(data);
  wipe(result);
}

CK_RV start_operation(OpKind kind, const CK_MECHANISM *mechanism, std::unique_ptr<Operation> &out) {
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  const MechanismEntry *entry = find_mechanism(mechanism->mechanism);
  // A mechanism that exists but does not serve this kind gets the same answer as an unknown one.
  if (entry == nullptr || (entry->flags & flag_of(kind)) == 0) return CKR_MECHANISM_INVALID;
  auto op = std::make_unique<Operation>();
  op->kind = kind;
  op->mechanism = entry;
  // The message of a mechanism that does not hash never grows beyond one
  // block: room for it at once, so that no copy is left behind unwiped when
  // parts are added.
  op->data.reserve(kModulusBytes);
  CK_RV rv = CKR_OK;
  if (entry->encoding == Encoding::kPss) rv = read_pss(mechanism, *op);
  if (entry->encoding == Encoding::kOaep) rv = read_oaep(mechanism, *op);
  // An early return leaves out untouched, so whatever operation the caller held there is still in
  // place.
  if (rv != CKR_OK) return rv;
  // A digest being present is what add_data and message_hash later go by to tell hashing
  // mechanisms from the others.
  if (entry->hash) {
    op->digest.reset(EVP_MD_CTX_new());
    if (!op->digest || EVP_DigestInit_ex(op->digest.get(), evp_md(*entry->hash), nullptr) != 1) {
      return CKR_HOST_MEMORY;
    }
  }
  out = std::move(op);
  return CKR_OK;
}

CK_RV add_data(Operation &op, const uint8_t *data, std::size_t length) {
  if (data == nullptr && length > 0) return CKR_ARGUMENTS_BAD;
  if (op.digest) {
    return EVP_DigestUpdate(op.digest.get(), data, length) == 1 ? CKR_OK : CKR_FUNCTION_FAILED;
  }
  // Written as a subtraction so that a huge length cannot wrap round. data never exceeds the
  // limit, so the difference is not negative: with a limit of 20 and 12 bytes held, 8 more are
  // taken and 9 are refused. A refused part leaves data as it was.
  if (length > data_limit(op) - op.data.size()) return too_long(op);
  op.data.insert(op.data.end(), data, data + length);
  return CKR_OK;
}

// Consumes the digest of a hashing mechanism, so the block must be kept if it is needed again. em
// holds a usable block only after CKR_OK.
CK_RV signature_block(Operation &op, const PublicKey &key, uint8_t em[kModulusBytes]) {
  switch (op.mechanism->encoding) {
    case Encoding::kPkcs1: {
      Bytes payload;
      const CK_RV rv = pkcs1_payload(op, payload);
      if (rv != CKR_OK) return rv;
      return encode_pkcs1_sign(payload.data(), payload.size(), em) ? CKR_OK : CKR_DATA_LEN_RANGE;
    }
    case Encoding::kRaw:
      right_aligned(op.data, em);
      // RSA works on numbers below the modulus; a full-length raw message can be larger, and
      // padding is not there to prevent it.
      return key.below_modulus(em) ? CKR_OK : CKR_DATA_INVALID;
    case Encoding::kPss: {
      Bytes hash;
      const CK_RV rv = message_hash(op, op.pss_hash, hash);
      if (rv != CKR_OK) return rv;
      return encode_pss(key, hash.data(), op.pss_hash, op.pss_mgf, op.pss_salt, em)
                 ? CKR_OK
                 : CKR_FUNCTION_FAILED;
    }
    default:
      return CKR_MECHANISM_INVALID;
  }
}

CK_RV check_signature(Operation &op, const PublicKey &key, const uint8_t *signature,
                      std::size_t length) {
  // Checked before the public operation, which is handed the signature without its length and
  // works on a whole block.
  if (length != kModulusBytes) return CKR_SIGNATURE_LEN_RANGE;
  uint8_t em[kModulusBytes];
  // The public operation turns the signature back into the block the signer encoded; if it
  // refuses, the signature is at fault and not the host.
  if (!key.raw(signature, em)) return CKR_SIGNATURE_INVALID;
  switch (op.mechanism->encoding) {
    case Encoding::kPkcs1: {
      Bytes expected;
      const CK_RV rv = pkcs1_payload(op, expected);
      if (rv != CKR_OK) return rv;
      uint8_t carried[kModulusBytes];
      const int n = decode_pkcs1_sign(em, carried, sizeof carried);
      // The lengths are compared first, so std::equal stays within the decoded bytes and a
      // matching prefix is not enough.
      const bool same = n >= 0 && static_cast<std::size_t>(n) == expected.size() &&
                        std::equal(expected.begin(), expected.end(), carried);
      return same ? CKR_OK : CKR_SIGNATURE_INVALID;
    }
    case Encoding::kRaw: {
      uint8_t expected[kModulusBytes];
      right_aligned(op.data, expected);
      // The whole block is compared, so the zeros in front of a short message count as much as the
      // message.
      return std::memcmp(expected, em, sizeof em) == 0 ? CKR_OK : CKR_SIGNATURE_INVALID;
    }
    case Encoding::kPss: {
      Bytes hash;
      const CK_RV rv = message_hash(op, op.pss_hash, hash);
      if (rv != CKR_OK) return rv;
      // A PSS block holds a random salt, so it cannot be rebuilt and compared like the others; it
      // has to be checked against the hash.
      return check_pss(key, hash.data(), op.pss_hash, op.pss_mgf, op.pss_salt, em)
                 ? CKR_OK
                 : CKR_SIGNATURE_INVALID;
    }
    default:
      return CKR_MECHANISM_INVALID;
  }
}

CK_RV encrypt_message(Operation &op, const PublicKey &key, uint8_t out[kModulusBytes]) {
  qk::Wiped<kModulusBytes> em;   // the plaintext, encoded
  bool encoded = false;
  switch (op.mechanism->encoding) {
    case Encoding::kPkcs1:
      encoded = encode_pkcs1_encrypt(op.data.data(), op.data.size(), em.data());
      break;
    case Encoding::kOaep:
      encoded = encode_oaep(op.data.data(), op.data.size(), op.oaep, em.data());
      break;
    case Encoding::kRaw:
      right_aligned(op.data, em.data());
      // Only the raw form needs this test, since it puts the caller's bytes at the top of the
      // block without padding.
      if (!key.below_modulus(em.data())) return CKR_DATA_INVALID;
      encoded = true;
      break;
    default:
      return CKR_MECHANISM_INVALID;
  }
  if (!encoded) return CKR_FUNCTION_FAILED;
  return key.raw(em.data(), out) ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV ciphertext_block(const Operation &op, const PublicKey &key, uint8_t block[kModulusBytes]) {
  // add_data only keeps the ciphertext from growing too long; a short one is caught here, before
  // the token is asked.
  if (op.data.size() != kModulusBytes) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  std::memcpy(block, op.data.data(), kModulusBytes);
  return key.below_modulus(block) ? CKR_OK : CKR_ENCRYPTED_DATA_INVALID;
}

CK_RV plaintext_from_block(const Operation &op, const uint8_t em[kModulusBytes], Bytes &out) {
  // Room for the longest possible plaintext; the decoders report how much of it they used.
  out.assign(kModulusBytes, 0);
  int n = -1;
  switch (op.mechanism->encoding) {
    case Encoding::kPkcs1:
      n = decode_pkcs1_encrypt(em, out.data(), out.size());
      break;
    case Encoding::kOaep:
      n = decode_oaep(em, op.oaep, out.data(), out.size());
      break;
    case Encoding::kRaw:
      std::memcpy(out.data(), em, kModulusBytes);
      n = static_cast<int>(kModulusBytes);
      break;
    default:
      break;
  }
  // Negative means the padding did not decode, while 0 is a valid empty plaintext. The buffer is
  // wiped on failure because a decoder may have written part of the plaintext into it.
  if (n < 0) {
    wipe(out);
    return CKR_ENCRYPTED_DATA_INVALID;
  }
  out.resize(static_cast<std::size_t>(n));
  return CKR_OK;
}

// The mechanism must have a hash; an empty one must not be dereferenced.
std::size_t digest_length(const Operation &op) { return hash_size(*op.mechanism->hash); }

CK_RV digest_result(Operation &op, uint8_t *out) {
  unsigned int n = 0;
  const bool done = EVP_DigestFinal_ex(op.digest.get(), out, &n) == 1;
  // Dropped on failure too, so the operation cannot be finished a second time. The caller provides
  // digest_length bytes at out beforehand.
  op.digest.reset();
  return done ? CKR_OK : CKR_FUNCTION_FAILED;
}

}  // namespace qkp11
