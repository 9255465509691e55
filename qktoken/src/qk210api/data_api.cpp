// Reads and writes of the token's data area, split into one exchange per
// 60-byte data field.

#include "internal.h"
#include "protocol.h"
#include "qk210api/registry.h"
#include "qktoken.h"

namespace {

constexpr int kChunkBytes = static_cast<int>(qk::kDataSize);  // data field of one command frame

bool valid_range(unsigned short offset, int length) {
  // Plain sum of the 16-bit offset and the length: no wrap-around.
  return length >= 0 && static_cast<long>(offset) + length <= QK_DATA_AREA_SIZE;
}

unsigned short chunk_offset(unsigned short offset, int done) {
  return static_cast<unsigned short>(offset + done);
}

// Runs `step(offset, count, position)` for each chunk; the first failing
// chunk ends the transfer, the ones before it stay done. The whole transfer
// is one operation: nobody else's chunk comes in between.
template <typename Step>
int transfer_in_chunks(int handle, unsigned short offset, int length, Step step) {
  if (length == 0) return QK_OK;
  const qk::OperationHold hold(handle);
  if (hold.error() != 0) return hold.error();
  for (int done = 0; done < length; done += kChunkBytes) {
    const int count = length - done < kChunkBytes ? length - done : kChunkBytes;
    const int rc = step(chunk_offset(offset, done), count, done);
    if (rc != QK_OK) return rc;
  }
  return QK_OK;
}

}  // namespace

extern "C" {

QK_EXPORT int qk_Read(int handle, unsigned short offset, int length, unsigned char *buffer) {
  if (!qk::api::caller_registered(handle)) return QK_ERR_NOT_OPEN;
  if (!valid_range(offset, length)) return QK_ERR_INVALID_PARAMETER;
  if (buffer == nullptr) return QK_ERR_INVALID_PARAMETER;
  return transfer_in_chunks(handle, offset, length, [&](unsigned short at, int count, int done) {
    return QK_Read(handle, at, count, buffer + done);
  });
}

QK_EXPORT int qk_Write(int handle, unsigned short offset, int length, const unsigned char *data) {
  if (!qk::api::caller_registered(handle)) return QK_ERR_NOT_OPEN;
  if (!valid_range(offset, length)) return QK_ERR_INVALID_PARAMETER;
  if (data == nullptr) return QK_ERR_INVALID_PARAMETER;
  return transfer_in_chunks(handle, offset, length, [&](unsigned short at, int count, int done) {
    return QK_Write(handle, at, count, data + done);
  });
}

}  // extern "C"
