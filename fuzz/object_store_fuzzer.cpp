// libFuzzer harness of the PKCS#11 module's object store: the parser of a
// bank's contents with the checks of every record, the encode/decode round
// trip, and a whole session on a store region (load, the confirmations of
// the writing transaction, a write, a fresh load) with reads answered "ok"
// with zeros and writes that fail.
//
// Input: byte 0 flags, then (flag kWrap) a generation of 4 bytes and the
// contents of bank 0, which the harness wraps in a valid bank, or else the
// bytes of the store region as they are.
//   bit 0 kWrap        the rest is bank 0's contents (valid header and checksum)
//   bit 1 kDamaged     with kWrap: bank 1 holds the next generation, one byte off
//   bits 2-4           reads answered "ok" with zeros at the start of the session
//   bit 5 kLostAnswer  the write takes place but is reported failed
//   bit 6 kCut         the write stops halfway and is reported failed
// Checked besides crashes and sanitizer reports: each object shown passes
// the checks a creation gets and is not trusted, ids are unique and below
// the next id; contents decode to what encoded them; a write reported done
// is what a fresh load finds and loses no object the store held; a write
// reported failed leaves the store as it was.
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "object_store.h"
#include "qktoken.h"

namespace {

using qkp11::Bytes;

constexpr uint8_t kWrap = 0x01, kDamaged = 0x02, kLostAnswer = 0x20, kCut = 0x40;
constexpr qkp11::StoreRegion kRegion{0, 3072};
constexpr std::size_t kBank = kRegion.size / 2;

void require(bool ok) {
  if (!ok) std::abort();
}

// The store region in memory; reads may answer zeros, the write may fail.
class Area : public qkp11::DataArea {
 public:
  explicit Area(Bytes &bytes) : bytes_(bytes) {}
  int zero_reads = 0;
  bool lose_answer = false;
  bool cut = false;

  int read(unsigned offset, std::size_t length, uint8_t *out) override {
    require(offset + length <= bytes_.size());
    if (zero_reads > 0) {
      --zero_reads;
      std::memset(out, 0, length);
    } else {
      std::memcpy(out, bytes_.data() + offset, length);
    }
    return QK_OK;
  }
  int write(unsigned offset, std::size_t length, const uint8_t *data) override {
    require(offset + length <= bytes_.size());
    const std::size_t n = cut ? length / 2 : length;
    std::memcpy(bytes_.data() + offset, data, n);
    return lose_answer || cut ? -EIO : QK_OK;
  }

 private:
  Bytes &bytes_;
};

Bytes bank(uint32_t generation, const uint8_t *contents, std::size_t n) {
  Bytes image = {'Q', 'K', 'S', '1'};
  for (int shift = 24; shift >= 0; shift -= 8) image.push_back(static_cast<uint8_t>(generation >> shift));
  image.push_back(static_cast<uint8_t>(n >> 8));
  image.push_back(static_cast<uint8_t>(n));
  image.insert(image.end(), {0, 0});
  image.insert(image.end(), contents, contents + n);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(image.data(), image.size(), digest);
  image.insert(image.end(), digest, digest + 16);
  return image;
}

Bytes region_from(const uint8_t *data, std::size_t size, uint8_t flags) {
  Bytes region(kRegion.size, 0);
  if ((flags & kWrap) == 0 || size < 4) {
    std::copy_n(data, std::min(size, region.size()), region.begin());
    return region;
  }
  const uint32_t generation = uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 |
                              uint32_t{data[2]} << 8 | data[3];
  const std::size_t n = std::min<std::size_t>(size - 4, kBank - 28);
  const Bytes first = bank(generation, data + 4, n);
  std::copy(first.begin(), first.end(), region.begin());
  if (flags & kDamaged) {
    Bytes second = bank(generation + 1, data + 4, n);
    second[second.size() / 2] ^= 0x5A;
    std::copy(second.begin(), second.end(), region.begin() + kBank);
  }
  return region;
}

// What every view shows, however the bytes came.
void check_view(const qkp11::StoreContents &contents) {
  std::set<uint32_t> ids;
  for (const qkp11::StoredObject &o : contents.objects) {
    require(!qkp11::kept_object_fault(o.attrs, true));
    require(!qkp11::bool_of(o.attrs, CKA_TRUSTED).value_or(false));
    require(o.uid >= qkp11::kFirstObjectUid && ids.insert(o.uid).second);
    require(contents.next_uid == 0 || o.uid < contents.next_uid);
  }
  if (contents.key) require(qkp11::key_record_fault(*contents.key) == nullptr);
}

bool same(const qkp11::StoreContents &a, const qkp11::StoreContents &b) {
  return qkp11::encode_contents(a) == qkp11::encode_contents(b);
}

void round_trip(const uint8_t *data, std::size_t size) {
  qkp11::StoreContents contents;
  std::vector<qkp11::RejectedRecord> rejected;
  if (!qkp11::decode_contents(data, size, contents, rejected)) return;
  check_view(contents);
  const Bytes encoded = qkp11::encode_contents(contents);
  qkp11::StoreContents again;
  require(qkp11::decode_contents(encoded.data(), encoded.size(), again, rejected));
  require(same(again, contents) && again.objects.size() == contents.objects.size());
}

bool holds_all(const qkp11::StoreContents &outer, const qkp11::StoreContents &inner) {
  return std::all_of(inner.objects.begin(), inner.objects.end(), [&](const auto &o) {
    return std::any_of(outer.objects.begin(), outer.objects.end(),
                       [&](const auto &p) { return p.uid == o.uid && p.attrs == o.attrs; });
  });
}

void session(Bytes &region, uint8_t flags) {
  const Bytes before = region;
  qkp11::ObjectStore reference(kRegion);
  Area clean(region);
  const bool known = reference.load(clean) == QK_OK;
  if (known) check_view(reference.contents());

  qkp11::ObjectStore store(kRegion);
  Area area(region);
  area.zero_reads = (flags >> 2) & 7;
  if (store.load(area) != QK_OK) return;
  check_view(store.contents());
  bool changed = false;
  if (store.prepare_write(area, changed) != QK_OK) return;
  qkp11::StoreContents next = store.contents();
  const std::optional<uint32_t> uid = next.take_uid();
  if (!uid) return;
  next.objects.push_back({*uid, {{CKA_CLASS, qkp11::ulong_bytes(CKO_DATA)},
                                 {CKA_LABEL, Bytes{'n', 'e', 'w'}}}});
  if (!store.fits(next)) return;
  area.lose_answer = (flags & kLostAnswer) != 0;
  area.cut = (flags & kCut) != 0;
  const int rc = store.write(area, next);

  qkp11::ObjectStore fresh(kRegion);
  Area after(region);
  const int reloaded = fresh.load(after);
  if (rc == QK_OK) {
    require(reloaded == QK_OK && same(fresh.contents(), next));
    if (known) require(holds_all(next, reference.contents()));
  } else if (known) {
    require(reloaded == QK_OK && same(fresh.contents(), reference.contents()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  round_trip(data + 1, size - 1);
  if (flags & kWrap && size >= 5) round_trip(data + 5, size - 5);
  Bytes region = region_from(data + 1, size - 1, flags);
  session(region, flags);
  return 0;
}
