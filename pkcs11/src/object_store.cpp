#include "object_store.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "qktoken.h"

namespace qkp11 {
namespace {

// Bank: magic, generation, payload length, reserved | payload | checksum
// (the first 16 bytes of SHA-256 over header and payload). Numbers are
// big-endian.
constexpr uint8_t kMagic[4] = {'Q', 'K', 'S', '1'};
constexpr std::size_t kChecksumSize = 16;
constexpr std::size_t kGenerationAt = 4, kLengthAt = 8;
// Readings of both headers, inside the writing transaction, before a store
// that holds nothing is written: with the two of the view and the one of
// this transaction before them, a bank is lost only when the token answers
// more than eight reads in a row with zeros.
constexpr int kBlankConfirmations = 2;
constexpr int kReadBacks = 3;

// a comes after b, as serial numbers: less than half the range ahead.
bool newer(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

uint32_t get_u32(const uint8_t *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void put_u32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

struct Header {
  bool magic = false;      // it claims a generation
  bool valid = false;      // and a payload that fits
  uint32_t generation = 0;
  std::size_t length = 0;
};

Header parse_header(const uint8_t *h, std::size_t capacity) {
  Header out;
  out.magic = std::memcmp(h, kMagic, sizeof kMagic) == 0;
  out.generation = get_u32(h + kGenerationAt);
  out.length = std::size_t{h[kLengthAt]} << 8 | h[kLengthAt + 1];
  out.valid = out.magic && out.length <= capacity;
  return out;
}

void checksum(const uint8_t *bank, std::size_t payload_length, uint8_t out[kChecksumSize]) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(bank, kBankHeaderSize + payload_length, digest);
  std::memcpy(out, digest, kChecksumSize);
}

bool checksum_holds(const Bytes &image, std::size_t payload_length) {
  uint8_t sum[kChecksumSize];
  checksum(image.data(), payload_length, sum);
  return CRYPTO_memcmp(sum, image.data() + kBankHeaderSize + payload_length, kChecksumSize) == 0;
}

// The bank image for payload: header, payload, checksum.
Bytes bank_image(uint32_t generation, const Bytes &payload) {
  Bytes image(kBankHeaderSize + payload.size() + kChecksumSize, 0);
  std::memcpy(image.data(), kMagic, sizeof kMagic);
  put_u32(image.data() + kGenerationAt, generation);
  image[kLengthAt] = static_cast<uint8_t>(payload.size() >> 8);
  image[kLengthAt + 1] = static_cast<uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), image.begin() + kBankHeaderSize);
  checksum(image.data(), payload.size(), image.data() + kBankHeaderSize + payload.size());
  return image;
}

unsigned bank_offset(const StoreRegion &region, std::size_t bank) {
  return region.offset + static_cast<unsigned>(bank) * (region.size / 2);
}

// A read made to confirm another is split elsewhere into transfers, so
// that a fault that garbles one answer (a short one: the missing bytes
// zero, or garbled by the channel's unwrapping) cannot give the same bytes
// twice. The first read is made as the library splits it (at 60 bytes).
enum class Read { kFirst, kConfirm };
constexpr std::size_t kConfirmShift = 30;

int read_range(DataArea &area, unsigned offset, std::size_t length, uint8_t *out, Read how) {
  std::size_t first = length;
  if (how == Read::kConfirm && length > 1) first = std::min(length / 2, kConfirmShift);
  int rc = area.read(offset, first, out);
  if (rc == QK_OK && first < length) {
    rc = area.read(offset + static_cast<unsigned>(first), length - first, out + first);
  }
  return rc;
}

using Headers = std::array<uint8_t, 2 * kBankHeaderSize>;

int read_headers(DataArea &area, const StoreRegion &region, Headers &out,
                 Read how = Read::kFirst) {
  for (std::size_t bank = 0; bank < 2; ++bank) {
    const int rc = read_range(area, bank_offset(region, bank), kBankHeaderSize,
                              out.data() + bank * kBankHeaderSize, how);
    if (rc != QK_OK) return rc;
  }
  return QK_OK;
}

// A bank's image with its header as already read: its payload and checksum
// are read, but for the bytes after the header that were read with it
// (known).
int read_image(DataArea &area, const StoreRegion &region, std::size_t bank, const uint8_t *header,
               std::size_t payload_length, Bytes &image, Read how = Read::kFirst,
               std::span<const uint8_t> known = {}) {
  const std::size_t rest = payload_length + kChecksumSize;
  image.assign(kBankHeaderSize + rest, 0);
  std::memcpy(image.data(), header, kBankHeaderSize);
  const std::size_t have = std::min(known.size(), rest);
  std::copy_n(known.begin(), have, image.begin() + kBankHeaderSize);
  if (have == rest) return QK_OK;
  return read_range(area, bank_offset(region, bank) + static_cast<unsigned>(kBankHeaderSize + have),
                    rest - have, image.data() + kBankHeaderSize + have, how);
}

// Reads both headers times more, each time split otherwise: each must be as
// expected.
int headers_again(DataArea &area, const StoreRegion &region, const Headers &expected,
                  int times) {
  for (int i = 0; i < times; ++i) {
    Headers again{};
    const int rc = read_headers(area, region, again, Read::kConfirm);
    if (rc != QK_OK) return rc;
    if (again != expected) return kStoreUnreadable;
  }
  return QK_OK;
}

// Headers the writer of the store never leaves: one valid bank beside one
// neither valid nor blank, or two valid banks whose generations are not
// one apart. A short answer garbles a header into such a one.
bool unlikely(const Header h[2], const Headers &headers) {
  const auto blank = [&](std::size_t bank) {
    const auto at = headers.begin() + static_cast<std::ptrdiff_t>(bank * kBankHeaderSize);
    return std::all_of(at, at + kBankHeaderSize, [](uint8_t b) { return b == 0; });
  };
  if (h[0].valid && h[1].valid) {
    return h[0].generation - h[1].generation != 1 && h[1].generation - h[0].generation != 1;
  }
  return (h[0].valid && !blank(1)) || (h[1].valid && !blank(0));
}

}  // namespace

std::size_t ObjectStore::capacity() const {
  return region_.size / 2 - kBankHeaderSize - kChecksumSize;
}

bool ObjectStore::fits(const StoreContents &contents) const {
  return encode_contents(contents).size() <= capacity();
}

std::size_t ObjectStore::used() const { return encode_contents(contents_).size(); }

void ObjectStore::forget() { *this = ObjectStore(region_); }

int ObjectStore::load(DataArea &area) {
  // The first frame's worth of each bank: the newest one's header comes
  // with the start of its payload.
  BankStarts starts{};
  Headers headers{};
  for (std::size_t bank = 0; bank < 2; ++bank) {
    const int rc = read_range(area, bank_offset(region_, bank), kBankStart, starts[bank].data(),
                              Read::kFirst);
    if (rc != QK_OK) return rc;
    std::copy_n(starts[bank].begin(), kBankHeaderSize,
                headers.begin() + static_cast<std::ptrdiff_t>(bank * kBankHeaderSize));
  }
  return settle(area, headers, &starts);
}

// The view of the store whose bank headers read as headers (and whose
// banks start as starts, when they were read so).
int ObjectStore::settle(DataArea &area, const Headers &headers, const BankStarts *starts) {
  ObjectStore fresh(region_);
  fresh.headers_ = headers;
  const Header h[2] = {parse_header(headers.data(), capacity()),
                       parse_header(headers.data() + kBankHeaderSize, capacity())};
  if (unlikely(h, headers)) {
    const int rc = headers_again(area, region_, headers, 1);
    if (rc != QK_OK) return rc;
  }
  // Newest first; the other bank is the fallback.
  std::size_t order[2] = {0, 1};
  if (h[1].valid && (!h[0].valid || newer(h[1].generation, h[0].generation))) {
    std::swap(order[0], order[1]);
  }
  for (std::size_t bank : order) {
    if (!h[bank].valid) continue;
    const uint8_t *header = headers.data() + bank * kBankHeaderSize;
    Bytes image;
    std::span<const uint8_t> known;
    if (starts != nullptr) known = std::span((*starts)[bank]).subspan(kBankHeaderSize);
    int rc = read_image(area, region_, bank, header, h[bank].length, image, Read::kFirst, known);
    if (rc != QK_OK) return rc;
    const bool whole = checksum_holds(image, h[bank].length);
    if (!whole) {
      // Half-written, or misread: only the same bytes twice are believed.
      Bytes again;
      rc = read_image(area, region_, bank, header, h[bank].length, again, Read::kConfirm);
      if (rc != QK_OK) return rc;
      if (again != image) return kStoreUnreadable;
    }
    if (whole && decode_contents(image.data() + kBankHeaderSize, h[bank].length,
                                 fresh.contents_, fresh.rejected_)) {
      fresh.shown_ = bank;
      break;
    }
    fresh.damaged_[bank] = std::move(image);
  }
  if (!fresh.shown_) {
    // Without a valid bank the area either never held a store (all zero)
    // or holds none: believed only when its headers read the same again.
    const int rc = headers_again(area, region_, headers, 1);
    if (rc != QK_OK) return rc;
  }
  fresh.loaded_ = true;
  *this = std::move(fresh);
  return QK_OK;
}

int ObjectStore::refresh(DataArea &area, bool &changed) {
  Headers now{};
  const int rc = read_headers(area, region_, now);
  if (rc != QK_OK) return rc;
  changed = !loaded_ || now != headers_;
  return changed ? settle(area, now) : QK_OK;
}

int ObjectStore::prepare_write(DataArea &area, bool &changed) {
  const int rc = confirm_for_write(area, changed);
  if (rc != QK_OK) forget();
  return rc;
}

int ObjectStore::confirm_for_write(DataArea &area, bool &changed) {
  Headers now{};
  int rc = read_headers(area, region_, now);
  if (rc != QK_OK) return rc;
  changed = !loaded_ || now != headers_;
  if (changed) {
    // Another program wrote the store, or one of the reads was wrong: the
    // view is read again, and its headers once more before it is written.
    const bool held_store = loaded_ && shown_;
    rc = settle(area, now);
    if (rc == QK_OK) rc = headers_again(area, region_, now, 1);
    if (rc != QK_OK) return rc;
    // A store does not vanish: all its banks unreadable at once is a misread.
    if (held_store && !shown_) return kStoreUnreadable;
  }
  if (!shown_) {
    // Nothing in the store: the write could replace banks misread before.
    rc = headers_again(area, region_, now, kBlankConfirmations);
    if (rc != QK_OK) return rc;
  }
  const std::size_t target = write_target();
  if (!damaged_[target].empty()) {
    // A bank newer than the one shown that failed its checksum is written
    // over only when it is still the same.
    const Header h = parse_header(damaged_[target].data(), capacity());
    Bytes image;
    rc = read_image(area, region_, target, damaged_[target].data(), h.length, image,
                    Read::kConfirm);
    if (rc != QK_OK) return rc;
    if (image != damaged_[target]) return kStoreUnreadable;
  }
  return QK_OK;
}

// After the newest generation any bank claims, so that the bank written is
// taken as the newest even next to a damaged one.
uint32_t ObjectStore::next_generation() const {
  bool any = false;
  uint32_t newest = 0;
  for (std::size_t bank = 0; bank < 2; ++bank) {
    const Header h = parse_header(headers_.data() + bank * kBankHeaderSize, capacity());
    if (!h.magic) continue;
    if (!any || newer(h.generation, newest)) newest = h.generation;
    any = true;
  }
  return newest + 1;
}

int ObjectStore::write(DataArea &area, StoreContents contents) {
  const std::size_t target = write_target();
  const Bytes image = bank_image(next_generation(), encode_contents(contents));
  const unsigned offset = bank_offset(region_, target);
  int rc = area.write(offset, image.size(), image.data());
  // The transfer failed, but the write may have taken place: what the bank
  // reads back tells (a read that fails is tried again, a few times).
  for (int attempt = 0; rc != QK_OK && !QK_IS_DEVICE_GONE(rc) && attempt < kReadBacks; ++attempt) {
    Bytes back(image.size());
    const int read = read_range(area, offset, back.size(), back.data(), Read::kFirst);
    if (read == QK_OK) {
      if (back == image) rc = QK_OK;
      break;
    }
  }
  if (rc != QK_OK) {
    forget();
    return rc;
  }
  std::copy(image.begin(), image.begin() + kBankHeaderSize,
            headers_.begin() + static_cast<std::ptrdiff_t>(target * kBankHeaderSize));
  shown_ = target;
  damaged_[target].clear();
  contents_ = std::move(contents);
  loaded_ = true;
  return QK_OK;
}

}  // namespace qkp11
