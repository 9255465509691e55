// PKCS#1 v1.5 block formatting on the host: 00 | type | padding | 00 | data.
//
// Type-2 padding comes from the kernel's CSPRNG: predictable or repeating
// padding would make public-key encryption of short messages guessable.

#include "qk210api/pkcs1.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "qktoken.h"
#include "wiped.h"

namespace {

using qk::api::kMaxPkcs1Data;
using qk::api::kRsaBlockBytes;

constexpr int kLeadByte = 0;      // 0x00
constexpr int kTypeByte = 1;      // block type
constexpr int kPaddingStart = 2;  // first padding byte
constexpr unsigned char kTypePrivate = 0x01;
constexpr unsigned char kTypePublic = 0x02;
constexpr unsigned char kFillPrivate = 0xFF;
constexpr unsigned char kSeparator = 0x00;
constexpr int kMaxDrawRounds = 64;

using Block = qk::Wiped<qk::kRsaSize>;

int padding_length(int n) { return kRsaBlockBytes - 3 - n; }

bool fill_random(unsigned char *out, std::size_t count) {
  while (count > 0) {
    const ssize_t got = getrandom(out, count, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

// Random bytes from 1 to 255: zero bytes are drawn again, which keeps the
// others uniform. A source that keeps giving zeros counts as failed.
bool fill_nonzero_random(unsigned char *out, int count) {
  const auto size = static_cast<std::size_t>(count);
  if (!fill_random(out, size)) return false;
  for (int round = 0; round < kMaxDrawRounds; ++round) {
    bool all_nonzero = true;
    for (std::size_t i = 0; i < size; ++i) {
      if (out[i] != 0) continue;
      if (!fill_random(out + i, 1)) return false;
      all_nonzero = all_nonzero && out[i] != 0;
    }
    if (all_nonzero) return true;
  }
  return false;
}

// Lays out the block around a padding string already in place, then hands
// it over; src and dst may be the same buffer.
int finish_block(Block &work, unsigned char type, const unsigned char *src, int n,
                 unsigned char *dst) {
  work[kLeadByte] = 0x00;
  work[kTypeByte] = type;
  work[static_cast<std::size_t>(kRsaBlockBytes - 1 - n)] = kSeparator;
  if (n > 0) std::memcpy(work.data() + kRsaBlockBytes - n, src, static_cast<std::size_t>(n));
  std::memcpy(dst, work.data(), kRsaBlockBytes);
  return kRsaBlockBytes;
}

bool valid_data_length(int n) { return n >= 0 && n <= kMaxPkcs1Data; }

}  // namespace

extern "C" {

QK_EXPORT int Padding_PKCS1_1(const unsigned char *src, int n, unsigned char *dst) {
  if (!valid_data_length(n)) return -1;
  Block work;
  std::memset(work.data() + kPaddingStart, kFillPrivate, static_cast<std::size_t>(padding_length(n)));
  return finish_block(work, kTypePrivate, src, n, dst);
}

QK_EXPORT int Padding_PKCS1_2(const unsigned char *src, int n, unsigned char *dst) {
  if (!valid_data_length(n)) return -1;
  Block work;
  if (!fill_nonzero_random(work.data() + kPaddingStart, padding_length(n))) return -1;
  return finish_block(work, kTypePublic, src, n, dst);
}

// Type 0 blocks have no separator: the data begin at the first non-zero
// byte. Types 1 and 2 end their padding with the first zero byte. The
// padding bytes themselves are not checked.
QK_EXPORT int Unpadding_PKCS1(const unsigned char *block, int blockLength, unsigned char *dst) {
  if (blockLength <= kTypeByte) return 0;
  const unsigned char type = block[kTypeByte];
  if (type > kTypePublic) return 0;
  int start = -1;
  for (int i = kPaddingStart; i < blockLength; ++i) {
    const bool zero = block[i] == 0x00;
    if (type == 0 && !zero) {
      start = i;
      break;
    }
    if (type != 0 && zero) {
      start = i + 1;
      break;
    }
  }
  if (start < 0) return 0;
  const int m = blockLength - start;
  if (m > 0) std::memmove(dst, block + start, static_cast<std::size_t>(m));
  return m;
}

}  // extern "C"
