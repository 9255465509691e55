/*
 * Converts attribute values between native numbers or booleans and byte strings, and moves them
 * between callers' templates and an AttributeMap. kind_of decides the layout of a type, and
 * well_formed turns that into the size check read_template makes on each incoming value. In the
 * other direction, answer_template copies values out of a map into the caller's buffers, with
 * sensitive types held back. The functions keep no state of their own; each works on the map it is
 * given.
 */
#include "attributes.h"

#include <cstring>

namespace qkp11 {
namespace {

constexpr std::size_t kDateSize = 8;   // CK_DATE: YYYYMMDD

}  // namespace

AttrKind kind_of(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_TOKEN: case CKA_PRIVATE: case CKA_MODIFIABLE: case CKA_COPYABLE:
    case CKA_DESTROYABLE: case CKA_TRUSTED: case CKA_SENSITIVE: case CKA_ENCRYPT:
    case CKA_DECRYPT: case CKA_WRAP: case CKA_UNWRAP: case CKA_SIGN: case CKA_SIGN_RECOVER:
    case CKA_VERIFY: case CKA_VERIFY_RECOVER: case CKA_DERIVE: case CKA_EXTRACTABLE:
    case CKA_LOCAL: case CKA_NEVER_EXTRACTABLE: case CKA_ALWAYS_SENSITIVE:
    case CKA_WRAP_WITH_TRUSTED: case CKA_ALWAYS_AUTHENTICATE:
      return AttrKind::kBool;
    case CKA_CLASS: case CKA_KEY_TYPE: case CKA_CERTIFICATE_TYPE: case CKA_CERTIFICATE_CATEGORY:
    case CKA_JAVA_MIDP_SECURITY_DOMAIN: case CKA_NAME_HASH_ALGORITHM: case CKA_MODULUS_BITS:
    case CKA_KEY_GEN_MECHANISM:
      return AttrKind::kUlong;
    case CKA_START_DATE: case CKA_END_DATE:
      return AttrKind::kDate;
    // A type not listed counts as plain bytes, so well_formed takes it at any length instead of
    // refusing it.
    default:
      return AttrKind::kBytes;
  }
}

Bytes ulong_bytes(CK_ULONG value) {
  Bytes out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

Bytes bool_bytes(bool value) { return Bytes{static_cast<uint8_t>(value ? CK_TRUE : CK_FALSE)}; }

std::optional<CK_ULONG> ulong_of(const AttributeMap &attrs, CK_ATTRIBUTE_TYPE type) {
  const auto it = attrs.find(type);
  // A value of the wrong size is treated like a missing one, so the copy below reads exactly one
  // CK_ULONG.
  if (it == attrs.end() || it->second.size() != sizeof(CK_ULONG)) return std::nullopt;
  CK_ULONG value;
  std::memcpy(&value, it->second.data(), sizeof value);
  return value;
}

std::optional<bool> bool_of(const AttributeMap &attrs, CK_ATTRIBUTE_TYPE type) {
  const auto it = attrs.find(type);
  if (it == attrs.end() || it->second.size() != sizeof(CK_BBOOL)) return std::nullopt;
  // Any byte other than CK_FALSE counts as true, not just CK_TRUE.
  return it->second[0] != CK_FALSE;
}

bool well_formed(CK_ATTRIBUTE_TYPE type, const Bytes &value) {
  switch (kind_of(type)) {
    case AttrKind::kBool: return value.size() == sizeof(CK_BBOOL);
    case AttrKind::kUlong: return value.size() == sizeof(CK_ULONG);
    case AttrKind::kDate: return value.empty() || value.size() == kDateSize;
    case AttrKind::kBytes: return true;
  }
  return false;
}

CK_RV read_template(const CK_ATTRIBUTE *templ, CK_ULONG count, AttributeMap &out) {
  if (templ == nullptr && count > 0) return CKR_ARGUMENTS_BAD;
  // A null template with a count leaves out as it was; a later failure leaves in it the entries
  // read so far, so out is usable only after CKR_OK.
  out.clear();
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE &a = templ[i];
    if (a.pValue == nullptr && a.ulValueLen > 0) return CKR_ARGUMENTS_BAD;
    const auto *p = static_cast<const uint8_t *>(a.pValue);
    // A null pointer gives the empty range, which is how an entry without a value becomes an empty
    // byte string.
    Bytes value(p, p + (p != nullptr ? a.ulValueLen : 0));
    if (!well_formed(a.type, value)) return CKR_ATTRIBUTE_VALUE_INVALID;
    const auto [it, fresh] = out.emplace(a.type, std::move(value));
    // The same type twice with equal values is accepted and stored once. The comparison builds the
    // bytes again from the caller's entry, since emplace may have emptied value even when it
    // inserted nothing.
    if (!fresh && it->second != Bytes(p, p + a.ulValueLen)) return CKR_TEMPLATE_INCONSISTENT;
  }
  return CKR_OK;
}

CK_RV answer_template(const AttributeMap &attrs, const std::set<CK_ATTRIBUTE_TYPE> &sensitive,
                      CK_ATTRIBUTE *templ, CK_ULONG count) {
  if (templ == nullptr && count > 0) return CKR_ARGUMENTS_BAD;
  // One entry's failure does not stop the loop, so the other entries are still answered. When
  // several fail, the last failure in template order is the one returned.
  CK_RV rv = CKR_OK;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE &a = templ[i];
    // Asked before the lookup, so a sensitive type is reported as sensitive even when attrs lacks
    // it, and its length is not given away either.
    if (sensitive.count(a.type) != 0) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_SENSITIVE;
      continue;
    }
    const auto it = attrs.find(a.type);
    if (it == attrs.end()) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
      continue;
    }
    const Bytes &value = it->second;
    // A null buffer is a length query and counts as success: a 3-byte label answers 3 and leaves
    // rv alone.
    if (a.pValue == nullptr) {
      a.ulValueLen = value.size();
    } else if (a.ulValueLen < value.size()) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      // An empty value may have a null data(), which memcpy must not be given even for zero bytes.
      if (!value.empty()) std::memcpy(a.pValue, value.data(), value.size());
      a.ulValueLen = value.size();
    }
  }
  return rv;
}

bool matches(const AttributeMap &attrs, const AttributeMap &filter) {
  // An empty filter matches every object, since no entry can fail. Values are compared byte for
  // byte.
  for (const auto &[type, value] : filter) {
    const auto it = attrs.find(type);
    if (it == attrs.end() || it->second != value) return false;
  }
  return true;
}

}  // namespace qkp11
