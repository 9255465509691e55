// PKCS#1 v1.5 block layout (RFC 2313, 8.1) for 1024-bit RSA blocks.
#pragma once

#include "protocol.h"

namespace qk::api {

constexpr int kRsaBlockBytes = static_cast<int>(kRsaSize);
constexpr int kMinPaddingBytes = 8;
// 0x00, block type, at least 8 padding bytes, 0x00 separator.
constexpr int kMaxPkcs1Data = kRsaBlockBytes - 3 - kMinPaddingBytes;  // 117

}  // namespace qk::api
