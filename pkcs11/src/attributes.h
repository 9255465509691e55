// Attribute values as the module holds them (native CK_ULONG and CK_BBOOL
// layout, as callers read them), templates, and the answers of
// C_GetAttributeValue.
#pragma once

#include <map>
#include <optional>
#include <set>

#include "p11.h"

namespace qkp11 {

using AttributeMap = std::map<CK_ATTRIBUTE_TYPE, Bytes>;

// How a value is laid out; decides its checks and its form in the store.
enum class AttrKind { kBytes, kBool, kUlong, kDate };
AttrKind kind_of(CK_ATTRIBUTE_TYPE type);

Bytes ulong_bytes(CK_ULONG value);
Bytes bool_bytes(bool value);
std::optional<CK_ULONG> ulong_of(const AttributeMap &attrs, CK_ATTRIBUTE_TYPE type);
std::optional<bool> bool_of(const AttributeMap &attrs, CK_ATTRIBUTE_TYPE type);
// A value of the right size for its kind (a date has 0 or 8 characters).
bool well_formed(CK_ATTRIBUTE_TYPE type, const Bytes &value);

// Copies a caller's template. CKR_ARGUMENTS_BAD for a null template or value
// pointer with a length; CKR_ATTRIBUTE_VALUE_INVALID for a boolean or number
// of the wrong size; CKR_TEMPLATE_INCONSISTENT for one type given twice with
// different values.
CK_RV read_template(const CK_ATTRIBUTE *templ, CK_ULONG count, AttributeMap &out);

// C_GetAttributeValue: every entry is answered; types the object lacks get
// CK_UNAVAILABLE_INFORMATION and CKR_ATTRIBUTE_TYPE_INVALID, sensitive ones
// CKR_ATTRIBUTE_SENSITIVE, short buffers CKR_BUFFER_TOO_SMALL.
CK_RV answer_template(const AttributeMap &attrs, const std::set<CK_ATTRIBUTE_TYPE> &sensitive,
                      CK_ATTRIBUTE *templ, CK_ULONG count);

// True when every attribute of filter is present in attrs with that value.
bool matches(const AttributeMap &attrs, const AttributeMap &filter);

}  // namespace qkp11
