/*
 * Describes the offered mechanisms in one constant table. find_mechanism() picks an entry by its
 * type, and mechanism_info() turns that entry into the structure PKCS #11 reports, so a new row is
 * enough to change both answers.
 */
#include "mechanisms.h"

namespace qkp11 {
namespace {

constexpr CK_FLAGS kRsaAll = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS kRsaSign = CKF_HW | CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS kRsaCrypt = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT;

}  // namespace

// PSS with SHA-512 is left out: its default salt (the hash's length) does
// not fit a 1024-bit modulus. CKM_RSA_PKCS_PSS takes a SHA-512 hash with a
// shorter salt.
const std::vector<MechanismEntry> &mechanism_table() {
  // Built on the first call and kept until the process ends, so pointers into it stay valid. Rows
  // may share an encoding and differ only in the hash; without one the caller's data is not hashed
  // first. PSS needs hash, salt and two more bytes: SHA-384 takes 48 + 48 + 2 = 98 of a 1024-bit
  // modulus's 128, while SHA-512 would take 130.
  static const std::vector<MechanismEntry> kTable = {
      {CKM_RSA_PKCS_KEY_PAIR_GEN, Encoding::kKeyPairGen, std::nullopt,
       CKF_HW | CKF_GENERATE_KEY_PAIR},
      {CKM_RSA_PKCS, Encoding::kPkcs1, std::nullopt, kRsaAll},
      {CKM_RSA_X_509, Encoding::kRaw, std::nullopt, kRsaAll},
      {CKM_RSA_PKCS_OAEP, Encoding::kOaep, std::nullopt, kRsaCrypt},
      {CKM_RSA_PKCS_PSS, Encoding::kPss, std::nullopt, kRsaSign},
      {CKM_SHA1_RSA_PKCS, Encoding::kPkcs1, Hash::kSha1, kRsaSign},
      {CKM_SHA224_RSA_PKCS, Encoding::kPkcs1, Hash::kSha224, kRsaSign},
      {CKM_SHA256_RSA_PKCS, Encoding::kPkcs1, Hash::kSha256, kRsaSign},
      {CKM_SHA384_RSA_PKCS, Encoding::kPkcs1, Hash::kSha384, kRsaSign},
      {CKM_SHA512_RSA_PKCS, Encoding::kPkcs1, Hash::kSha512, kRsaSign},
      {CKM_SHA1_RSA_PKCS_PSS, Encoding::kPss, Hash::kSha1, kRsaSign},
      {CKM_SHA224_RSA_PKCS_PSS, Encoding::kPss, Hash::kSha224, kRsaSign},
      {CKM_SHA256_RSA_PKCS_PSS, Encoding::kPss, Hash::kSha256, kRsaSign},
      {CKM_SHA384_RSA_PKCS_PSS, Encoding::kPss, Hash::kSha384, kRsaSign},
      {CKM_SHA_1, Encoding::kDigest, Hash::kSha1, CKF_DIGEST},
      {CKM_SHA224, Encoding::kDigest, Hash::kSha224, CKF_DIGEST},
      {CKM_SHA256, Encoding::kDigest, Hash::kSha256, CKF_DIGEST},
      {CKM_SHA384, Encoding::kDigest, Hash::kSha384, CKF_DIGEST},
      {CKM_SHA512, Encoding::kDigest, Hash::kSha512, CKF_DIGEST},
  };
  return kTable;
}

const MechanismEntry *find_mechanism(CK_MECHANISM_TYPE type) {
  for (const MechanismEntry &e : mechanism_table()) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

CK_MECHANISM_INFO mechanism_info(const MechanismEntry &entry) {
  CK_MECHANISM_INFO info{};
  // A digest uses no key, so its sizes stay zero; the other rows report one size as both minimum
  // and maximum.
  if (entry.encoding != Encoding::kDigest) {
    info.ulMinKeySize = kModulusBits;
    info.ulMaxKeySize = kModulusBits;
  }
  info.flags = entry.flags;
  return info;
}

}  // namespace qkp11
