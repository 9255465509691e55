#include "object_store.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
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

uint32_t get_u32(const uint8_t *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void put_u32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

struct Header {
  bool valid = false;
  uint32_t generation = 0;
  std::size_t length = 0;
};

Header parse_header(const uint8_t *h, std::size_t capacity) {
  Header out;
  out.generation = get_u32(h + kGenerationAt);
  out.length = std::size_t{h[kLengthAt]} << 8 | h[kLengthAt + 1];
  out.valid = std::memcmp(h, kMagic, sizeof kMagic) == 0 && out.length <= capacity;
  return out;
}

void checksum(const uint8_t *bank, std::size_t payload_length, uint8_t out[kChecksumSize]) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(bank, kBankHeaderSize + payload_length, digest);
  std::memcpy(out, digest, kChecksumSize);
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

}  // namespace

std::size_t ObjectStore::capacity() const {
  return region_.size / 2 - kBankHeaderSize - kChecksumSize;
}

bool ObjectStore::fits(const StoreContents &contents) const {
  return encode_contents(contents).size() <= capacity();
}

std::size_t ObjectStore::used() const { return encode_contents(contents_).size(); }

void ObjectStore::forget() { *this = ObjectStore(region_); }

namespace {

unsigned bank_offset(const StoreRegion &region, int bank) {
  return region.offset + static_cast<unsigned>(bank) * (region.size / 2);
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

// Reads the payload of a bank whose header was read; good is false when its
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

}  // namespace

int ObjectStore::load(DataArea &area) {
  ObjectStore fresh(region_);
  int rc = read_headers(area, region_, fresh.headers_);
  if (rc != QK_OK) return rc;
  const Header h[2] = {parse_header(fresh.headers_.data(), capacity()),
                       parse_header(fresh.headers_.data() + kBankHeaderSize, capacity())};
  // Newest first; the other bank is the fallback.
  int order[2] = {0, 1};
  if (h[1].valid && (!h[0].valid || h[1].generation > h[0].generation)) std::swap(order[0], order[1]);
  for (int bank : order) {
    if (!h[bank].valid) continue;
    bool good = false;
    rc = read_bank(area, region_, bank, fresh.headers_.data() + bank * kBankHeaderSize, h[bank],
                   fresh.contents_, good);
    if (rc != QK_OK) return rc;
    if (good) {
      fresh.bank_ = bank;
      fresh.generation_ = h[bank].generation;
      break;
    }
  }
  // A store that never held anything still has to avoid the generation of
  // a damaged bank, so that the next write is taken as newer.
  if (fresh.bank_ < 0) fresh.generation_ = std::max(h[0].generation, h[1].generation);
  fresh.loaded_ = true;
  *this = std::move(fresh);
  return QK_OK;
}

int ObjectStore::check(DataArea &area, bool &changed) {
  Headers now{};
  const int rc = read_headers(area, region_, now);
  if (rc != QK_OK) return rc;
  changed = now != headers_;
  return QK_OK;
}

int ObjectStore::write(DataArea &area, StoreContents contents) {
  const int bank = bank_ == 0 ? 1 : 0;
  const uint32_t generation = generation_ + 1;
  const Bytes image = bank_image(generation, encode_contents(contents));
  const int rc = area.write(bank_offset(region_, bank), image.size(), image.data());
  if (rc != QK_OK) return rc;
  std::copy(image.begin(), image.begin() + kBankHeaderSize,
            headers_.begin() + bank * kBankHeaderSize);
  bank_ = bank;
  generation_ = generation;
  contents_ = std::move(contents);
  loaded_ = true;
  return QK_OK;
}

}  // namespace qkp11
