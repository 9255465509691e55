#include "store_codec.h"

#include <utility>

namespace qkp11 {
namespace {

constexpr uint8_t kFormat = 1;

enum RecordKind : uint8_t { kKeyRecord = 1, kObjectRecord = 2 };
constexpr uint8_t kFlagLocal = 0x01;

// --- big-endian writer and bounded reader ----------------------------------

class Writer {
 public:
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(std::size_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(v >> shift));
  }
  void bytes(const Bytes &b) { out_.insert(out_.end(), b.begin(), b.end()); }
  std::size_t size() const { return out_.size(); }
  void patch_u16(std::size_t at, std::size_t v) {
    out_[at] = static_cast<uint8_t>(v >> 8);
    out_[at + 1] = static_cast<uint8_t>(v);
  }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

class Reader {
 public:
  Reader(const uint8_t *p, std::size_t n) : p_(p), left_(n) {}
  bool u8(uint8_t &v) { return take(1, [&](const uint8_t *q) { v = q[0]; }); }
  bool u16(std::size_t &v) {
    return take(2, [&](const uint8_t *q) { v = static_cast<std::size_t>(q[0] << 8 | q[1]); });
  }
  bool u32(uint32_t &v) {
    return take(4, [&](const uint8_t *q) {
      v = uint32_t{q[0]} << 24 | uint32_t{q[1]} << 16 | uint32_t{q[2]} << 8 | q[3];
    });
  }
  bool bytes(std::size_t n, Bytes &out) {
    return take(n, [&](const uint8_t *q) { out.assign(q, q + n); });
  }
  bool sub(std::size_t n, Reader &out) {
    return take(n, [&](const uint8_t *q) { out = Reader(q, n); });
  }
  bool empty() const { return left_ == 0; }

 private:
  template <class F>
  bool take(std::size_t n, F &&f) {
    if (n > left_) return false;
    f(p_);
    p_ += n;
    left_ -= n;
    return true;
  }
  const uint8_t *p_;
  std::size_t left_;
};

// --- attribute lists ---------------------------------------------------------

constexpr std::size_t kStoredUlongSize = 4;

// Numbers are kept as 4 bytes, so that the store reads the same on every host.
Bytes stored_form(CK_ATTRIBUTE_TYPE type, const Bytes &value) {
  if (kind_of(type) != AttrKind::kUlong) return value;
  Writer w;
  w.u32(static_cast<uint32_t>(ulong_of({{type, value}}, type).value_or(0)));
  return w.take();
}

bool native_form(CK_ATTRIBUTE_TYPE type, Bytes &value) {
  if (kind_of(type) == AttrKind::kUlong) {
    if (value.size() != kStoredUlongSize) return false;
    const CK_ULONG v = CK_ULONG{value[0]} << 24 | CK_ULONG{value[1]} << 16 |
                       CK_ULONG{value[2]} << 8 | value[3];
    value = ulong_bytes(v);
  }
  return well_formed(type, value);
}

void put_attributes(Writer &w, const AttributeMap &attrs) {
  w.u16(attrs.size());
  for (const auto &[type, value] : attrs) {
    const Bytes stored = stored_form(type, value);
    w.u32(static_cast<uint32_t>(type));
    w.u16(stored.size());
    w.bytes(stored);
  }
}

bool get_attributes(Reader &r, AttributeMap &out) {
  std::size_t count;
  if (!r.u16(count)) return false;
  for (std::size_t i = 0; i < count; ++i) {
    uint32_t type;
    std::size_t length;
    Bytes value;
    if (!r.u32(type) || !r.u16(length) || !r.bytes(length, value)) return false;
    if (!native_form(type, value)) return false;
    out[type] = std::move(value);
  }
  return true;
}

// --- records -------------------------------------------------------------------

template <class Body>
void put_record(Writer &w, RecordKind kind, Body &&body) {
  w.u8(kind);
  const std::size_t length_at = w.size();
  w.u16(0);
  body();
  w.patch_u16(length_at, w.size() - length_at - 2);
}

bool get_key(Reader &r, KeyRecord &key) {
  uint8_t flags;
  if (!r.u8(flags) || !r.bytes(kModulusBytes, key.modulus)) return false;
  key.local = (flags & kFlagLocal) != 0;
  return get_attributes(r, key.public_attrs) && get_attributes(r, key.private_attrs) &&
         r.empty();
}

bool get_object(Reader &r, StoredObject &object) {
  return r.u32(object.uid) && get_attributes(r, object.attrs) && r.empty();
}

}  // namespace

Bytes encode_contents(const StoreContents &contents) {
  Writer w;
  w.u8(kFormat);
  w.u32(contents.next_uid);
  if (contents.key) {
    const KeyRecord &key = *contents.key;
    put_record(w, kKeyRecord, [&] {
      w.u8(key.local ? kFlagLocal : 0);
      w.bytes(key.modulus);
      put_attributes(w, key.public_attrs);
      put_attributes(w, key.private_attrs);
    });
  }
  for (const StoredObject &object : contents.objects) {
    put_record(w, kObjectRecord, [&] {
      w.u32(object.uid);
      put_attributes(w, object.attrs);
    });
  }
  return w.take();
}

bool decode_contents(const uint8_t *data, std::size_t length, StoreContents &out) {
  Reader r(data, length);
  StoreContents contents;
  uint8_t format;
  if (!r.u8(format) || format != kFormat || !r.u32(contents.next_uid)) return false;
  while (!r.empty()) {
    uint8_t kind;
    std::size_t size;
    Reader body(nullptr, 0);
    if (!r.u8(kind) || !r.u16(size) || !r.sub(size, body)) return false;
    if (kind == kKeyRecord) {
      KeyRecord key;
      if (!get_key(body, key)) return false;
      contents.key = std::move(key);
    } else if (kind == kObjectRecord) {
      StoredObject object;
      if (!get_object(body, object)) return false;
      contents.objects.push_back(std::move(object));
    }
    // Records of other kinds come from a newer module: passed over.
  }
  out = std::move(contents);
  return true;
}

}  // namespace qkp11
