// The mechanisms the module offers: one table with what each does, the
// hash it applies on the host and the functions it serves.
#pragma once

#include <optional>
#include <vector>

#include "p11.h"
#include "rsa_host.h"

namespace qkp11 {

enum class Encoding { kPkcs1, kRaw, kPss, kOaep, kDigest, kKeyPairGen };

struct MechanismEntry {
  CK_MECHANISM_TYPE type;
  Encoding encoding;
  std::optional<Hash> hash;   // applied to the data on the host first
  CK_FLAGS flags;             // CKF_SIGN, CKF_DECRYPT, ...
};

const std::vector<MechanismEntry> &mechanism_table();
// nullptr for a mechanism the module does not offer.
const MechanismEntry *find_mechanism(CK_MECHANISM_TYPE type);
CK_MECHANISM_INFO mechanism_info(const MechanismEntry &entry);

}  // namespace qkp11
