#include "object_store.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "qktoken.h"

namespace qkp11 {
namespace {

// Bank: magic, generation, payload length, reserved | payload | checksum
// (the first 16 bytes of SHA-256 over header and payload).
constexpr uint8_t kMagic[4] = {'Q', 'K', 'S', '1'};
constexpr std::size_t kChecksumSize = 16;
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

// --- banks ------------------------------------------------------------------------

struct Header {
  bool valid = false;
  uint32_t generation = 0;
  std::size_t length = 0;
};

unsigned bank_offset(const StoreRegion &region, int bank) {
  return region.offset + static_cast<unsigned>(bank) * (region.size / 2);
}

Header parse_header(const uint8_t *h, const StoreRegion &region) {
  Header out;
  Reader r(h + sizeof kMagic, kBankHeaderSize - sizeof kMagic);
  std::size_t reserved;
  out.valid = std::memcmp(h, kMagic, sizeof kMagic) == 0 && r.u32(out.generation) &&
              r.u16(out.length) && r.u16(reserved) && out.length <= store_capacity(region);
  return out;
}

void checksum(const uint8_t *bank, std::size_t payload_length, uint8_t out[kChecksumSize]) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(bank, kBankHeaderSize + payload_length, digest);
  std::memcpy(out, digest, kChecksumSize);
}

// Reads the payload of a bank whose header was read; false when its
// checksum or contents are wrong.
int read_bank(DataArea &area, const StoreRegion &region, int bank, const uint8_t *header,
              const Header &h, StoreContents &out, bool &good) {
  good = false;
  Bytes image(kBankHeaderSize + h.length + kChecksumSize);
  std::memcpy(image.data(), header, kBankHeaderSize);
  const int rc = area.read(bank_offset(region, bank) + kBankHeaderSize, h.length + kChecksumSize,
                           image.data() + kBankHeaderSize);
  if (rc != QK_OK) return rc;
  uint8_t sum[kChecksumSize];
  checksum(image.data(), h.length, sum);
  good = CRYPTO_memcmp(sum, image.data() + kBankHeaderSize + h.length, kChecksumSize) == 0 &&
         decode_contents(image.data() + kBankHeaderSize, h.length, out);
  return QK_OK;
}

int read_headers(DataArea &area, const StoreRegion &region,
                 std::array<uint8_t, 2 * kBankHeaderSize> &out) {
  for (int bank = 0; bank < 2; ++bank) {
    const int rc = area.read(bank_offset(region, bank), kBankHeaderSize,
                             out.data() + bank * kBankHeaderSize);
    if (rc != QK_OK) return rc;
  }
  return QK_OK;
}

}  // namespace

std::size_t store_capacity(const StoreRegion &region) {
  return region.size / 2 - kBankHeaderSize - kChecksumSize;
}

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

int load_store(DataArea &area, const StoreRegion &region, StoreState &out) {
  StoreState state;
  int rc = read_headers(area, region, state.headers);
  if (rc != QK_OK) return rc;
  const Header h[2] = {parse_header(state.headers.data(), region),
                       parse_header(state.headers.data() + kBankHeaderSize, region)};
  // Newest first; the other bank is the fallback.
  int order[2] = {0, 1};
  if (h[1].valid && (!h[0].valid || h[1].generation > h[0].generation)) std::swap(order[0], order[1]);
  for (int bank : order) {
    if (!h[bank].valid) continue;
    bool good = false;
    rc = read_bank(area, region, bank, state.headers.data() + bank * kBankHeaderSize, h[bank],
                   state.contents, good);
    if (rc != QK_OK) return rc;
    if (good) {
      state.bank = bank;
      state.generation = h[bank].generation;
      break;
    }
  }
  // A store that never held anything still has to avoid the generation of
  // a damaged bank, so that the next write is taken as newer.
  if (state.bank < 0) state.generation = std::max(h[0].generation, h[1].generation);
  out = std::move(state);
  return QK_OK;
}

int store_changed(DataArea &area, const StoreRegion &region, const StoreState &state,
                  bool &changed) {
  std::array<uint8_t, 2 * kBankHeaderSize> now{};
  const int rc = read_headers(area, region, now);
  if (rc != QK_OK) return rc;
  changed = now != state.headers;
  return QK_OK;
}

int save_store(DataArea &area, const StoreRegion &region, const Bytes &payload,
               StoreState &state) {
  const int bank = state.bank == 0 ? 1 : 0;
  const uint32_t generation = state.generation + 1;
  Writer w;
  w.bytes(Bytes(std::begin(kMagic), std::end(kMagic)));
  w.u32(generation);
  w.u16(payload.size());
  w.u16(0);
  w.bytes(payload);
  Bytes image = w.take();
  uint8_t sum[kChecksumSize];
  checksum(image.data(), payload.size(), sum);
  image.insert(image.end(), sum, sum + kChecksumSize);
  const int rc = area.write(bank_offset(region, bank), image.size(), image.data());
  if (rc != QK_OK) return rc;
  std::memcpy(state.headers.data() + bank * kBankHeaderSize, image.data(), kBankHeaderSize);
  state.bank = bank;
  state.generation = generation;
  return QK_OK;
}

}  // namespace qkp11
