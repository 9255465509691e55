// 3DES in place with one of the token's 3DES keys.

#include "protocol.h"
#include "qk210api/registry.h"
#include "qktoken.h"

namespace {

constexpr int kFirstTdesSlot = 1;
constexpr int kLastTdesSlot = 7;
constexpr int kTdesBlock = static_cast<int>(qk::kDesBlock);

using Compute = int (*)(int, unsigned char *, int, int);

// The two exported functions differ only in the device call passed as compute. No padding is
// added, so length must be a positive multiple of the 8-byte block: 16 passes, 0 and 12 are
// refused before the device layer is called.
int tdes(Compute compute, int handle, int keyIndex, unsigned char *data, int length) {
  if (!qk::api::caller_registered(handle)) return QK_ERR_NOT_OPEN;
  if (keyIndex < kFirstTdesSlot || keyIndex > kLastTdesSlot) return QK_ERR_INVALID_PARAMETER;
  if (length <= 0) return QK_ERR_INVALID_PARAMETER;
  if (length % kTdesBlock != 0) return QK_ERR_INVALID_PARAMETER;
  if (data == nullptr) return QK_ERR_INVALID_PARAMETER;
  // The order changes here: compute takes the slot before the length, and both are int, so
  // swapping them would still compile.
  return compute(handle, data, keyIndex, length);
}

}  // namespace

extern "C" {

QK_EXPORT int qk_TDesEncrypt(int handle, int keyIndex, unsigned char *data, int length) {
  return tdes(QK_TDESEncrypt, handle, keyIndex, data, length);
}

QK_EXPORT int qk_TDesDecrypt(int handle, int keyIndex, unsigned char *data, int length) {
  return tdes(QK_TDESDecrypt, handle, keyIndex, data, length);
}

}  // extern "C"
