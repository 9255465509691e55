/*
 * Turns the contents of a store into bytes and back. The bytes are a format number, the next
 * object id, and then records up to the end, each with a kind, a two-byte length and a body.
 * encode_contents() builds them with Writer; decode_contents() cuts out each record with Reader
 * and hands the body to get_key() or get_object(). A fault inside a body therefore costs that
 * record only, while broken framing refuses the whole store. Object records with a fault and
 * records of unknown kinds travel as raw bytes in kept_records and are written back behind the
 * others.
 */
#include "store_codec.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace qkp11 {
namespace {

// decode_contents() refuses any other number, so changing it makes existing stores unreadable.
constexpr uint8_t kFormat = 1;

// These numbers are part of the stored bytes: renumbering them would change what existing records
// mean.
enum RecordKind : uint8_t { kKeyRecord = 1, kObjectRecord = 2 };
// Other bits of the flags byte are ignored on reading and written as 0.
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
  // The two bytes at this position must have been written already; put_record() reserves them.
  void patch_u16(std::size_t at, std::size_t v) {
    out_[at] = static_cast<uint8_t>(v >> 8);
    out_[at + 1] = static_cast<uint8_t>(v);
  }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

// Reads from memory it does not own, which must outlive it. A read that asks for more than is left
// returns false, moves nothing and leaves its output as it was.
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
  // Steps over all n bytes at once, so the outer reader stands at the next record however much of
  // the body is later parsed.
  bool sub(std::size_t n, Reader &out) {
    return take(n, [&](const uint8_t *q) { out = Reader(q, n); });
  }
  bool empty() const { return left_ == 0; }
  const uint8_t *position() const { return p_; }

 private:
  template <class F>
  bool take(std::size_t n, F &&f) {
    // Checked before the pointer moves, so p_ never leaves the data, whatever length a record
    // claims.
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
  // CK_ULONG is 4 or 8 bytes wide depending on the platform. 2048 is stored as 00 00 08 00 on
  // both; a value that ulong_of() cannot read is stored as 0.
  w.u32(static_cast<uint32_t>(ulong_of({{type, value}}, type).value_or(0)));
  return w.take();
}

// Converts in place from the stored form. The size is checked before the four bytes are indexed,
// and well_formed() then judges the value in the host's own form.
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
    // The length is that of the stored form: a number takes 4 + 2 + 4 = 10 bytes here, also where
    // CK_ULONG has 8.
    w.u16(stored.size());
    w.bytes(stored);
  }
}

// What is wrong with a record, for the list of records not shown.
struct Fault {
  const char *what = nullptr;
  CK_ATTRIBUTE_TYPE type = CK_UNAVAILABLE_INFORMATION;   // the attribute, where one is at fault
  explicit operator bool() const { return what != nullptr; }
};

// Needs a fault that is set, since what is copied into a string. For attribute 0x86 the text ends
// in "(attribute 0x00000086)".
std::string reason_text(const Fault &fault) {
  if (fault.type == CK_UNAVAILABLE_INFORMATION) return fault.what;
  char hex[2 * sizeof(uint32_t)];
  const uint32_t type = static_cast<uint32_t>(fault.type);
  const uint8_t bytes[] = {static_cast<uint8_t>(type >> 24), static_cast<uint8_t>(type >> 16),
                           static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
  return std::string(fault.what) + " (attribute 0x" + std::string(hex_text(bytes, 4, hex)) + ")";
}

// False when the list does not parse; fault for a value that does.
bool get_attributes(Reader &r, AttributeMap &out, Fault &fault) {
  std::size_t count;
  if (!r.u16(count)) return false;
  for (std::size_t i = 0; i < count; ++i) {
    uint32_t type;
    std::size_t length;
    Bytes value;
    // A count larger than the list really holds ends here, when the record's bytes run out.
    if (!r.u32(type) || !r.u16(length) || !r.bytes(length, value)) return false;
    // After the first fault the rest is only stepped over, so that the reader still reaches the
    // end of the list and the caller can tell a bad value from a body that does not parse. A fault
    // passed in from an earlier list has the same effect.
    if (fault) continue;
    if (!native_form(type, value)) {
      fault = {"a value of the wrong size", type};
    } else if (!out.emplace(type, std::move(value)).second) {
      fault = {"an attribute given twice", type};
    }
  }
  return true;
}

// --- records -------------------------------------------------------------------

template <class Body>
void put_record(Writer &w, RecordKind kind, Body &&body) {
  w.u8(kind);
  // The body's length is known only once it is written, so a 0 holds its place. With the length at
  // offset 6 and a 10-byte body the size ends at 18, and 18 - 6 - 2 = 10 is patched in.
  const std::size_t length_at = w.size();
  w.u16(0);
  body();
  w.patch_u16(length_at, w.size() - length_at - 2);
}

// The reader must cover this record's body alone: bytes left over after the second list make the
// record malformed.
Fault get_key(Reader &r, KeyRecord &key) {
  uint8_t flags;
  Fault fault;
  if (!r.u8(flags) || !r.bytes(kModulusBytes, key.modulus) ||
      !get_attributes(r, key.public_attrs, fault) || !get_attributes(r, key.private_attrs, fault) ||
      !r.empty()) {
    return {"a malformed key record"};
  }
  key.local = (flags & kFlagLocal) != 0;
  if (fault) return fault;
  // Checks the record as a whole, once each value has passed on its own.
  if (const char *what = key_record_fault(key)) return {what};
  return {};
}

// The checks of an object record, given the objects taken so far.
Fault get_object(Reader &r, StoredObject &object, const std::vector<StoredObject> &taken) {
  Fault fault;
  // The id is read first and stays in object even when the rest fails: decode_contents() needs it
  // to report the record and to keep the id from being given out again.
  if (!r.u32(object.uid) || !get_attributes(r, object.attrs, fault) || !r.empty()) {
    return {"a malformed object record"};
  }
  if (fault) return fault;
  if (object.uid < kFirstObjectUid) return {"an id below the objects' ids"};
  // Only accepted objects are compared, so the first sound record with an id wins, and a rejected
  // one before it does not block it.
  if (std::any_of(taken.begin(), taken.end(),
                  [&](const StoredObject &o) { return o.uid == object.uid; })) {
    return {"an id given twice"};
  }
  // Anyone with the user PIN writes the store: nothing read from it is
  // trusted, whoever claims to have marked it.
  if (const auto f = kept_object_fault(object.attrs, true)) return {f->what, f->type};
  // Done after the check, so the record is judged as it was stored; the next encode_contents()
  // writes the value back as false.
  if (object.attrs.count(CKA_TRUSTED) != 0) object.attrs[CKA_TRUSTED] = bool_bytes(false);
  return {};
}

}  // namespace

std::optional<uint32_t> StoreContents::take_uid() {
  if (next_uid < kFirstObjectUid) return std::nullopt;   // every id was given out
  // Giving out 0xFFFFFFFF wraps next_uid to 0, the same mark that decode_contents() sets when the
  // ids have run out.
  return next_uid++;
}

Bytes encode_contents(const StoreContents &contents) {
  Writer w;
  w.u8(kFormat);
  w.u32(contents.next_uid);
  if (contents.key) {
    const KeyRecord &key = *contents.key;
    put_record(w, kKeyRecord, [&] {
      w.u8(key.local ? kFlagLocal : 0);
      // Written without a length: get_key() takes exactly kModulusBytes here, so the modulus must
      // have that size.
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
  // These already include their kind and length. They go last so that a record rejected for
  // repeating a shown object's id is again the later of the two at the next reading.
  for (const Bytes &record : contents.kept_records) w.bytes(record);
  return w.take();
}

bool decode_contents(const uint8_t *data, std::size_t length, StoreContents &out,
                     std::vector<RejectedRecord> &rejected) {
  Reader r(data, length);
  StoreContents contents;
  std::vector<RejectedRecord> faults;
  uint8_t format;
  if (!r.u8(format) || format != kFormat || !r.u32(contents.next_uid)) return false;
  uint32_t highest_uid = 0;
  while (!r.empty()) {
    // Taken before the kind byte, so that a kept record includes its own header.
    const uint8_t *start = r.position();
    uint8_t kind;
    std::size_t size;
    Reader body(nullptr, 0);
    if (!r.u8(kind) || !r.u16(size) || !r.sub(size, body)) return false;
    if (kind == kKeyRecord) {
      // The token's key is found without a record; a bad one is dropped.
      KeyRecord key;
      Fault fault = get_key(body, key);
      // The first sound key record wins; a faulty one before it does not count.
      if (!fault && contents.key) fault = {"a second key record"};
      if (fault) {
        faults.push_back({0, reason_text(fault)});
      } else {
        contents.key = std::move(key);
      }
      continue;
    }
    // An object record with a fault falls through to be kept, as does a record of an unknown kind,
    // which is not listed as rejected.
    if (kind == kObjectRecord) {
      StoredObject object;
      const Fault fault = get_object(body, object, contents.objects);
      // Rejected objects count too, because their records stay in the store and still hold their
      // ids.
      highest_uid = std::max(highest_uid, object.uid);
      if (!fault) {
        contents.objects.push_back(std::move(object));
        continue;
      }
      faults.push_back({object.uid, reason_text(fault)});
    }
    // Not shown, but kept: a newer module's record, or another program's.
    contents.kept_records.emplace_back(start, r.position());
  }
  // New objects never take the id of one already there.
  if (highest_uid >= contents.next_uid) {
    // With a stored next_uid of 5 and an object 7 present, the next id becomes 8. After 0xFFFFFFFF
    // there is none left, which 0 stands for.
    contents.next_uid = highest_uid == std::numeric_limits<uint32_t>::max() ? 0 : highest_uid + 1;
  }
  // Both results are handed over only here, so an earlier return leaves the caller's values as
  // they were.
  out = std::move(contents);
  rejected = std::move(faults);
  return true;
}

}  // namespace qkp11
