/*
 * Builds the full attribute maps of the token's key halves and of data and certificate objects,
 * and judges templates, stored records and changes against the same tables. A key record carries
 * the modulus, whether the key is local, and what an application chose; the rest is put back from
 * fixed values and defaults when a half's map is built. Other objects follow rule tables by class,
 * which drive the check of a new object, the filling in of defaults and the check of a change. The
 * functions share no state but these constant tables, and those that turn templates into something
 * to keep write their output arguments only on success.
 */
#include "objects.h"

#include <openssl/sha.h>

#include <algorithm>

namespace qkp11 {
namespace {

constexpr char kDefaultKeyLabel[] = "qktoken key";

Bytes text_bytes(const char *s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

// --- the key pair ----------------------------------------------------------

// Attributes an application may choose for each half: kept in the store.
const std::set<CK_ATTRIBUTE_TYPE> kPrivateChosen = {CKA_LABEL, CKA_ID, CKA_SUBJECT,
                                                    CKA_START_DATE, CKA_END_DATE,
                                                    CKA_SIGN, CKA_DECRYPT};
// Differs from the private set only in the two usage flags. CKA_SIGN in a public template is
// therefore neither chosen nor fixed, and split_key_template answers CKR_ATTRIBUTE_TYPE_INVALID.
const std::set<CK_ATTRIBUTE_TYPE> kPublicChosen = {CKA_LABEL, CKA_ID, CKA_SUBJECT,
                                                   CKA_START_DATE, CKA_END_DATE,
                                                   CKA_VERIFY, CKA_ENCRYPT};

// Serves twice: as the types Object::sensitive names for a private key, and as types an import
// template may carry. Of these the import reads the private exponent alone; the primes and the
// other CRT values are accepted and dropped.
const std::set<CK_ATTRIBUTE_TYPE> kPrivateParts = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                                   CKA_PRIME_2, CKA_EXPONENT_1,
                                                   CKA_EXPONENT_2, CKA_COEFFICIENT};
// sensitive() returns a reference, so the empty answer needs a set that outlives the call.
const std::set<CK_ATTRIBUTE_TYPE> kNothingSensitive;

// Fixed attributes of each half: what the token's key is, whatever a
// template asks for.
AttributeMap fixed_private(const KeyRecord &key) {
  return {
      {CKA_CLASS, ulong_bytes(CKO_PRIVATE_KEY)}, {CKA_KEY_TYPE, ulong_bytes(CKK_RSA)},
      {CKA_TOKEN, bool_bytes(true)}, {CKA_PRIVATE, bool_bytes(true)},
      {CKA_MODIFIABLE, bool_bytes(true)}, {CKA_COPYABLE, bool_bytes(false)},
      {CKA_DESTROYABLE, bool_bytes(false)}, {CKA_SENSITIVE, bool_bytes(true)},
      {CKA_EXTRACTABLE, bool_bytes(false)},
      // The key was in the host's memory when it was made or loaded.
      {CKA_ALWAYS_SENSITIVE, bool_bytes(false)}, {CKA_NEVER_EXTRACTABLE, bool_bytes(false)},
      {CKA_DERIVE, bool_bytes(false)}, {CKA_UNWRAP, bool_bytes(false)},
      {CKA_SIGN_RECOVER, bool_bytes(false)}, {CKA_WRAP_WITH_TRUSTED, bool_bytes(false)},
      {CKA_ALWAYS_AUTHENTICATE, bool_bytes(false)}, {CKA_LOCAL, bool_bytes(key.local)},
  };
}

// CKA_MODULUS_BITS stands here so that split_key_template compares it: a generation template that
// asks for another size than kModulusBits is refused as inconsistent instead of getting a key of
// the wrong size.
AttributeMap fixed_public(const KeyRecord &key) {
  return {
      {CKA_CLASS, ulong_bytes(CKO_PUBLIC_KEY)}, {CKA_KEY_TYPE, ulong_bytes(CKK_RSA)},
      {CKA_TOKEN, bool_bytes(true)}, {CKA_PRIVATE, bool_bytes(false)},
      {CKA_MODIFIABLE, bool_bytes(true)}, {CKA_COPYABLE, bool_bytes(false)},
      {CKA_DESTROYABLE, bool_bytes(false)}, {CKA_DERIVE, bool_bytes(false)},
      {CKA_WRAP, bool_bytes(false)}, {CKA_VERIFY_RECOVER, bool_bytes(false)},
      {CKA_TRUSTED, bool_bytes(false)}, {CKA_LOCAL, bool_bytes(key.local)},
      {CKA_MODULUS_BITS, ulong_bytes(kModulusBits)},
  };
}

AttributeMap chosen_defaults(const KeyRecord &key, bool private_half) {
  // Subject and dates are entered empty, not left out: check_changes refuses a type that the
  // object's map lacks, so the empty entry is what lets an application set them later.
  AttributeMap out = {{CKA_LABEL, text_bytes(kDefaultKeyLabel)}, {CKA_SUBJECT, {}},
                      {CKA_START_DATE, {}}, {CKA_END_DATE, {}}};
  // The default ID is the 20-byte SHA-1 of the modulus. Both halves hash the same bytes, so an
  // application can pair them by CKA_ID even when none was chosen.
  Bytes id(SHA_DIGEST_LENGTH);
  SHA1(key.modulus.data(), key.modulus.size(), id.data());
  out[CKA_ID] = id;
  if (private_half) {
    out[CKA_SIGN] = bool_bytes(true);
    out[CKA_DECRYPT] = bool_bytes(true);
  } else {
    out[CKA_VERIFY] = bool_bytes(true);
    out[CKA_ENCRYPT] = bool_bytes(true);
  }
  return out;
}

// Layers the map by priority: defaults are overwritten by the stored choices, the result fills in
// around the fixed attributes, and the values derived from the key itself are assigned last, over
// whatever was there.
AttributeMap key_half(const KeyRecord &key, bool private_half, const Bytes &spki) {
  AttributeMap out = private_half ? fixed_private(key) : fixed_public(key);
  AttributeMap chosen = chosen_defaults(key, private_half);
  for (const auto &[type, value] : private_half ? key.private_attrs : key.public_attrs) {
    chosen[type] = value;
  }
  // merge leaves an entry that is already in out alone, so a fixed attribute wins over a stored
  // one of the same type.
  out.merge(chosen);
  out[CKA_MODULUS] = key.modulus;
  out[CKA_PUBLIC_EXPONENT] = Bytes(std::begin(kPublicExponent), std::end(kPublicExponent));
  // A key that was not generated on the token has no known mechanism; PKCS #11 has
  // CK_UNAVAILABLE_INFORMATION for that case.
  out[CKA_KEY_GEN_MECHANISM] =
      ulong_bytes(key.local ? CKM_RSA_PKCS_KEY_PAIR_GEN : CK_UNAVAILABLE_INFORMATION);
  out[CKA_PUBLIC_KEY_INFO] = spki;
  return out;
}

// Big-endian integers may come padded: 00 01 00 01 becomes 01 00 01. A value of zeros alone
// becomes empty.
Bytes strip_leading_zeros(const Bytes &b) {
  auto first = std::find_if(b.begin(), b.end(), [](uint8_t x) { return x != 0; });
  return Bytes(first, b.end());
}

// Splits a template over the fixed attributes of a key half (which must
// agree) and the chosen ones (which are kept). extra: attributes that are
// checked by the caller.
CK_RV split_key_template(const AttributeMap &templ, const AttributeMap &fixed,
                         const std::set<CK_ATTRIBUTE_TYPE> &chosen,
                         const std::set<CK_ATTRIBUTE_TYPE> &extra, AttributeMap &kept) {
  // A chosen type is kept, a fixed one must match byte for byte and is not kept, an extra one is
  // passed over for the caller to look at. On failure kept may already hold some entries, so
  // callers pass a record they then discard.
  for (const auto &[type, value] : templ) {
    if (chosen.count(type) != 0) {
      kept[type] = value;
    } else if (const auto it = fixed.find(type); it != fixed.end()) {
      if (it->second != value) return CKR_TEMPLATE_INCONSISTENT;
    } else if (extra.count(type) == 0) {
      return CKR_ATTRIBUTE_TYPE_INVALID;
    }
  }
  return CKR_OK;
}

// A template without the exponent passes, since the key has just one possible value for it; a
// given one is compared without its leading zeros.
bool exponent_is_65537(const AttributeMap &templ) {
  const auto it = templ.find(CKA_PUBLIC_EXPONENT);
  return it == templ.end() ||
         strip_leading_zeros(it->second) ==
             Bytes(std::begin(kPublicExponent), std::end(kPublicExponent));
}

// --- data and certificate objects -----------------------------------------

struct Rule {
  CK_ATTRIBUTE_TYPE type;
  Bytes fallback;     // value when the creator gave none
  // Tested by kept_object_fault in the class's own table only, not in storage_rules, where no
  // entry sets it.
  bool required;
  // Concerns changes after creation, in check_changes; a creator may give a value for an attribute
  // that is not modifiable.
  bool modifiable;
};

// Rules shared by the classes the store keeps. The table is built at the first call and lives
// until the program ends, so the pointers find_rule returns into it stay good.
const std::vector<Rule> &storage_rules() {
  static const std::vector<Rule> kRules = {
      {CKA_PRIVATE, bool_bytes(false), false, false},
      {CKA_MODIFIABLE, bool_bytes(true), false, false},
      {CKA_LABEL, {}, false, true},
      {CKA_COPYABLE, bool_bytes(false), false, false},
      {CKA_DESTROYABLE, bool_bytes(true), false, false},
  };
  return kRules;
}

// Nothing is required, so a template with just CKA_CLASS makes a valid, empty data object.
const std::vector<Rule> &data_rules() {
  static const std::vector<Rule> kRules = {
      {CKA_APPLICATION, {}, false, true},
      {CKA_OBJECT_ID, {}, false, true},
      {CKA_VALUE, {}, false, true},
  };
  return kRules;
}

// The type, subject and value are required and cannot change afterwards, so their empty fallbacks
// do not show in an object that passed kept_object_fault.
const std::vector<Rule> &certificate_rules() {
  static const std::vector<Rule> kRules = {
      {CKA_CERTIFICATE_TYPE, {}, true, false},
      {CKA_TRUSTED, bool_bytes(false), false, false},
      {CKA_CERTIFICATE_CATEGORY, ulong_bytes(0), false, false},
      {CKA_START_DATE, {}, false, true},
      {CKA_END_DATE, {}, false, true},
      {CKA_PUBLIC_KEY_INFO, {}, false, false},
      {CKA_SUBJECT, {}, true, false},
      {CKA_ID, {}, false, true},
      {CKA_ISSUER, {}, false, true},
      {CKA_SERIAL_NUMBER, {}, false, true},
      {CKA_VALUE, {}, true, false},
      {CKA_URL, {}, false, false},
      {CKA_HASH_OF_SUBJECT_PUBLIC_KEY, {}, false, false},
      {CKA_HASH_OF_ISSUER_PUBLIC_KEY, {}, false, false},
      {CKA_JAVA_MIDP_SECURITY_DOMAIN, ulong_bytes(0), false, false},
      {CKA_NAME_HASH_ALGORITHM, ulong_bytes(CKM_SHA_1), false, false},
  };
  return kRules;
}

// Null means a class the store does not keep. Key classes are among these: their attributes are
// governed by the chosen and fixed sets above.
const std::vector<Rule> *class_rules(CK_OBJECT_CLASS cls) {
  if (cls == CKO_DATA) return &data_rules();
  if (cls == CKO_CERTIFICATE) return &certificate_rules();
  return nullptr;
}

const Rule *find_rule(const std::vector<Rule> &rules, CK_ATTRIBUTE_TYPE type) {
  for (const Rule &r : rules) {
    if (r.type == type) return &r;
  }
  return nullptr;
}

// No type is in both the shared and a class table, so the order of the search does not matter.
// CKA_CLASS and CKA_TOKEN have no rule, which makes them read-only in check_changes.
const Rule *rule_for(CK_OBJECT_CLASS cls, CK_ATTRIBUTE_TYPE type) {
  if (const Rule *r = find_rule(storage_rules(), type)) return r;
  const auto *rules = class_rules(cls);
  return rules != nullptr ? find_rule(*rules, type) : nullptr;
}

}  // namespace

// An object without a readable class counts as data, as in complete_attributes.
CK_OBJECT_CLASS Object::object_class() const {
  return ulong_of(attrs, CKA_CLASS).value_or(CKO_DATA);
}

bool Object::is_private() const { return bool_of(attrs, CKA_PRIVATE).value_or(false); }

bool Object::is_key() const {
  const CK_OBJECT_CLASS c = object_class();
  return c == CKO_PRIVATE_KEY || c == CKO_PUBLIC_KEY;
}

const std::set<CK_ATTRIBUTE_TYPE> &Object::sensitive() const {
  return object_class() == CKO_PRIVATE_KEY ? kPrivateParts : kNothingSensitive;
}

// No chosen attributes are entered, so both halves show the values of chosen_defaults.
KeyRecord default_key_record(const Bytes &modulus, bool local) {
  KeyRecord key;
  key.modulus = modulus;
  key.local = local;
  return key;
}

AttributeMap private_key_attributes(const KeyRecord &key, const Bytes &spki) {
  return key_half(key, true, spki);
}

AttributeMap public_key_attributes(const KeyRecord &key, const Bytes &spki) {
  return key_half(key, false, spki);
}

// Makes the record for a key about to be generated. The modulus stays unset here and has to be
// filled in once the key exists.
CK_RV key_record_from_templates(const AttributeMap &public_templ,
                                const AttributeMap &private_templ, KeyRecord &out) {
  KeyRecord key;
  // Set before the fixed maps are built from the record, so that CKA_LOCAL true in a template
  // agrees with them.
  key.local = true;
  // The exponent is passed as an extra because a byte comparison would refuse a padded one;
  // exponent_is_65537 judges it below.
  const std::set<CK_ATTRIBUTE_TYPE> public_extra = {CKA_PUBLIC_EXPONENT};
  CK_RV rv = split_key_template(public_templ, fixed_public(key), kPublicChosen, public_extra,
                                key.public_attrs);
  if (rv != CKR_OK) return rv;
  if (!exponent_is_65537(public_templ)) return CKR_ATTRIBUTE_VALUE_INVALID;
  rv = split_key_template(private_templ, fixed_private(key), kPrivateChosen, {},
                          key.private_attrs);
  if (rv != CKR_OK) return rv;
  out = std::move(key);
  return CKR_OK;
}

CK_RV key_record_from_import(const AttributeMap &templ, KeyRecord &out, Bytes &private_exponent) {
  KeyRecord key;
  std::set<CK_ATTRIBUTE_TYPE> extra = kPrivateParts;
  extra.insert({CKA_MODULUS, CKA_PUBLIC_EXPONENT});
  const CK_RV rv = split_key_template(templ, fixed_private(key), kPrivateChosen, extra,
                                      key.private_attrs);
  if (rv != CKR_OK) return rv;
  const auto n = templ.find(CKA_MODULUS);
  const auto d = templ.find(CKA_PRIVATE_EXPONENT);
  // The token's key needs modulus and private exponent; without either one the import stops before
  // any value is judged.
  if (n == templ.end() || d == templ.end()) return CKR_TEMPLATE_INCOMPLETE;
  const Bytes modulus = strip_leading_zeros(n->second);
  const Bytes exponent = strip_leading_zeros(d->second);
  // The modulus must have its full length with the top bit set. The size is tested first, so that
  // modulus[0] exists. The bound on the exponent also keeps the subtraction below from wrapping
  // around.
  if (modulus.size() != kModulusBytes || (modulus[0] & 0x80) == 0 || exponent.empty() ||
      exponent.size() > kModulusBytes || !exponent_is_65537(templ)) {
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  key.modulus = modulus;
  // The public half is found by the same label and ID.
  for (CK_ATTRIBUTE_TYPE t : {CKA_LABEL, CKA_ID, CKA_SUBJECT}) {
    // Only attributes the template gave are copied; a missing label or ID gets the same default on
    // both halves anyway.
    if (const auto it = key.private_attrs.find(t); it != key.private_attrs.end()) {
      key.public_attrs[t] = it->second;
    }
  }
  // Pads the exponent on the left to the length of the modulus: for 128 bytes, an exponent of 126
  // gets two zero bytes in front.
  private_exponent.assign(kModulusBytes - exponent.size(), 0);
  private_exponent.insert(private_exponent.end(), exponent.begin(), exponent.end());
  out = std::move(key);
  return CKR_OK;
}

// Returns the first fault found, or nullopt when the attributes can be kept. CKA_TOKEN must be
// taken out beforehand, or it is reported as an attribute the class lacks.
std::optional<ObjectFault> kept_object_fault(const AttributeMap &attrs, bool may_trust) {
  const auto cls = ulong_of(attrs, CKA_CLASS);
  if (!cls) return ObjectFault{CKR_TEMPLATE_INCOMPLETE, CKA_CLASS, "no class"};
  const auto *rules = class_rules(*cls);
  if (rules == nullptr) {
    return ObjectFault{CKR_ATTRIBUTE_VALUE_INVALID, CKA_CLASS, "a class the store does not keep"};
  }
  for (const auto &[type, value] : attrs) {
    if (type == CKA_CLASS) continue;
    if (rule_for(*cls, type) == nullptr) {
      return ObjectFault{CKR_ATTRIBUTE_TYPE_INVALID, type, "an attribute its class lacks"};
    }
    if (!well_formed(type, value)) {
      return ObjectFault{CKR_ATTRIBUTE_VALUE_INVALID, type, "a value of the wrong size"};
    }
  }
  for (const Rule &r : *rules) {
    // Presence is what counts in this test; the value was judged in the loop above.
    if (r.required && attrs.count(r.type) == 0) {
      return ObjectFault{CKR_TEMPLATE_INCOMPLETE, r.type, "a required attribute missing"};
    }
  }
  if (*cls == CKO_CERTIFICATE) {
    // An optional without a value is unequal to CKC_X_509, so an unreadable type is refused here
    // too.
    if (ulong_of(attrs, CKA_CERTIFICATE_TYPE) != CKC_X_509) {
      return ObjectFault{CKR_ATTRIBUTE_VALUE_INVALID, CKA_CERTIFICATE_TYPE, "not X.509"};
    }
    if (bool_of(attrs, CKA_TRUSTED).value_or(false) && !may_trust) {
      return ObjectFault{CKR_ATTRIBUTE_VALUE_INVALID, CKA_TRUSTED, "marked trusted"};
    }
  }
  // Objects cannot be copied (C_CopyObject is not offered).
  if (bool_of(attrs, CKA_COPYABLE).value_or(false)) {
    return ObjectFault{CKR_ATTRIBUTE_VALUE_INVALID, CKA_COPYABLE, "copyable"};
  }
  return std::nullopt;
}

// CKA_TOKEN is not stored; complete_attributes puts it back from its own argument. Defaults are
// not written in either, so the store holds just what the creator gave.
CK_RV stored_attributes_for_new(const AttributeMap &templ, bool may_trust, AttributeMap &out) {
  AttributeMap kept = templ;
  kept.erase(CKA_TOKEN);
  if (const auto fault = kept_object_fault(kept, may_trust)) return fault->rv;
  out = std::move(kept);
  return CKR_OK;
}

// Returns a constant text for the first fault, or null when there is none.
const char *key_record_fault(const KeyRecord &key) {
  const Bytes &n = key.modulus;
  // The length comes first, so that front and back exist. An RSA modulus is a product of odd
  // primes, hence the odd last byte.
  if (n.size() != kModulusBytes || (n.front() & 0x80) == 0 || (n.back() & 1) == 0) {
    return "not a 1024-bit modulus";
  }
  for (const auto &[attrs, chosen] : {std::pair{&key.public_attrs, &kPublicChosen},
                                      std::pair{&key.private_attrs, &kPrivateChosen}}) {
    for (const auto &[type, value] : *attrs) {
      if (chosen->count(type) == 0) return "an attribute an application cannot choose";
      if (!well_formed(type, value)) return "a value of the wrong size";
    }
  }
  return nullptr;
}

AttributeMap complete_attributes(const AttributeMap &stored, bool token) {
  AttributeMap out = stored;
  const CK_OBJECT_CLASS cls = ulong_of(stored, CKA_CLASS).value_or(CKO_DATA);
  // Assigned, not emplaced: where the object lives overrides any stored value.
  out[CKA_TOKEN] = bool_bytes(token);
  for (const auto *rules : {&storage_rules(), class_rules(cls)}) {
    if (rules == nullptr) continue;
    // emplace does not replace: a stored label stays, a missing one becomes empty. An object of an
    // unknown class gets the shared defaults alone.
    for (const Rule &r : *rules) out.emplace(r.type, r.fallback);
  }
  return out;
}

// The public key info is an encoding that contains the modulus, so either attribute gives the
// public key away.
bool carries_public_key(CK_ATTRIBUTE_TYPE type) {
  return type == CKA_MODULUS || type == CKA_PUBLIC_KEY_INFO;
}

// Judges the whole set of changes without applying any, and stops at the first one refused. The
// object needs its completed attributes, because a type absent from its map is refused even if its
// class has a rule for it.
CK_RV check_changes(const Object &object, const AttributeMap &changes) {
  if (!bool_of(object.attrs, CKA_MODIFIABLE).value_or(true)) return CKR_ACTION_PROHIBITED;
  const CK_OBJECT_CLASS cls = object.object_class();
  for (const auto &[type, value] : changes) {
    if (object.attrs.count(type) == 0) return CKR_ATTRIBUTE_TYPE_INVALID;
    // Setting an attribute to the value it has is no change, so a template may repeat a read-only
    // one such as CKA_CLASS. On an object that is not modifiable even this is refused, by the test
    // above.
    if (object.attrs.at(type) == value) continue;
    bool allowed = false;
    if (cls == CKO_PRIVATE_KEY) {
      allowed = kPrivateChosen.count(type) != 0;
    } else if (cls == CKO_PUBLIC_KEY) {
      allowed = kPublicChosen.count(type) != 0;
    } else if (const Rule *r = rule_for(cls, type)) {
      allowed = r->modifiable;
    }
    if (!allowed) return CKR_ATTRIBUTE_READ_ONLY;
  }
  return CKR_OK;
}

}  // namespace qkp11
