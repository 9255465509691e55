// The objects a token shows: its RSA key pair (private and public key) and
// the data and certificate objects applications create, on the token (kept
// in the object store) or for one session.
#pragma once

#include <cstdint>
#include <optional>
#include <set>

#include "attributes.h"
#include "p11.h"

namespace qkp11 {

// Handles are the session layer's (handle_registry.h); an object is known
// by its id: in the store for token objects, in its session for session
// objects.
struct Object {
  uint32_t uid = 0;
  AttributeMap attrs;                     // every attribute it has

  CK_OBJECT_CLASS object_class() const;
  bool is_private() const;
  bool is_key() const;
  const std::set<CK_ATTRIBUTE_TYPE> &sensitive() const;
};

// The key pair as the store keeps it: the modulus, whether the module made
// it, and the attributes an application chose for each half (label, ID,
// usage).
struct KeyRecord {
  Bytes modulus;
  bool local = false;
  AttributeMap public_attrs;
  AttributeMap private_attrs;
  bool operator==(const KeyRecord &) const = default;
};

// Store ids of the two halves of the key pair; created objects count from
// kFirstObjectUid.
inline constexpr uint32_t kPrivateKeyUid = 1;
inline constexpr uint32_t kPublicKeyUid = 2;
inline constexpr uint32_t kFirstObjectUid = 16;

// A record for a key of which only the modulus is known: CKA_ID is the SHA-1
// of the modulus, the label a default.
KeyRecord default_key_record(const Bytes &modulus, bool local);

// Every attribute of each half of the key pair (spki: its DER public key).
AttributeMap private_key_attributes(const KeyRecord &key, const Bytes &spki);
AttributeMap public_key_attributes(const KeyRecord &key, const Bytes &spki);

// Key generation: the templates of C_GenerateKeyPair into a record.
CK_RV key_record_from_templates(const AttributeMap &public_templ,
                                const AttributeMap &private_templ, KeyRecord &out);

// Key loading (C_CreateObject of an RSA private key): the record and the
// private exponent (128 bytes, to be wiped by the caller).
CK_RV key_record_from_import(const AttributeMap &templ, KeyRecord &out, Bytes &private_exponent);

// Why attributes (with CKA_CLASS, without CKA_TOKEN) are not a data or
// certificate object as the module keeps it: its first fault, if any.
// may_trust: a certificate may be marked trusted.
struct ObjectFault {
  CK_RV rv;                 // the answer to C_CreateObject
  CK_ATTRIBUTE_TYPE type;   // the attribute at fault
  const char *what;
};
std::optional<ObjectFault> kept_object_fault(const AttributeMap &attrs, bool may_trust);

// C_CreateObject of a data or certificate object: the attributes to keep
// (what the caller set, checked). may_trust: the security officer creates a
// session object (the store cannot show who wrote a token object, so no
// token object is trusted).
CK_RV stored_attributes_for_new(const AttributeMap &templ, bool may_trust, AttributeMap &out);

// Why a key record read from the store cannot be the token's: null when it
// can (a 1024-bit modulus, only the attributes an application may choose,
// each of its size).
const char *key_record_fault(const KeyRecord &key);
// Every attribute of a data or certificate object: the kept ones and the
// defaults of its class.
AttributeMap complete_attributes(const AttributeMap &stored, bool token);

// Attributes of the key halves that carry the public key itself: given out
// only once the token was seen to hold it (a forged record could name a key
// of someone else's).
bool carries_public_key(CK_ATTRIBUTE_TYPE type);

// C_SetAttributeValue: CKR_OK when every change is allowed on this object.
CK_RV check_changes(const Object &object, const AttributeMap &changes);

}  // namespace qkp11
