// Sizes and limits of the token's protocol that more than one part of the
// library needs, each defined here once. Values that callers see too are
// taken from the public header.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "qktoken.h"

namespace qk {

// One command or response frame, and its data field (bytes 4..63).
inline constexpr std::size_t kFrameSize = QK_FRAME_SIZE;
inline constexpr std::size_t kDataOffset = 4;
inline constexpr std::size_t kDataSize = kFrameSize - kDataOffset;  // 60

// The token has one interface; every transfer and claim addresses it.
inline constexpr int kInterface = 0;

// Entries of the device table; handles are their indices.
inline constexpr int kMaxEntries = QK_MAX_TOKENS;

// The System V semaphore set that serialises every process's exchanges.
inline constexpr key_t kSemaphoreKey = 210;
// The set of the token locks of lock_scope = token, one per USB address.
inline constexpr key_t kTokenLockKey = 0x716B544B;

// Secrets and identifiers as the token takes them.
inline constexpr std::size_t kPidSize = 4;
inline constexpr std::size_t kPinSize = 8;
inline constexpr std::size_t kSerialSize = 8;
inline constexpr std::size_t kRandomSize = 16;
inline constexpr std::size_t kDigestSize = 16;        // HMAC-MD5
inline constexpr std::size_t kHmacKeySize = 32;
inline constexpr std::size_t kOtherKeySize = 16;      // the 3DES keys
inline constexpr std::size_t kSessionKeySize = 16;
inline constexpr std::size_t kTransportKeySize = 16;  // K1, K2 (K3 = K1)
inline constexpr std::size_t kChannelKeySize = 24;    // K1, K2, K3

// Key slots of the HMAC-MD5 and 3DES keys: 1..8.
inline constexpr int kMaxKeyIndex = 8;

// Triple DES works on blocks of 8 bytes.
inline constexpr std::size_t kDesBlock = 8;

// RSA-1024 numbers, and the key pair record of a key generation: public
// part, 52 unused bytes, private part, 52 unused bytes.
inline constexpr std::size_t kRsaSize = QK_RSA_BLOCK_SIZE;
inline constexpr std::size_t kRecordSize = QK_RSA_RECORD_SIZE;
inline constexpr std::size_t kRecordPublic = 0;
inline constexpr std::size_t kRecordPrivate = 180;
static_assert(kRecordPrivate + kRsaSize <= kRecordSize);

}  // namespace qk
