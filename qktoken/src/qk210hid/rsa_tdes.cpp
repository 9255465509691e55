// Multi-frame RSA and 3DES operations of the token. RSA numbers are most
// significant byte first here and least significant byte first on the token.
// The token keeps an operation's state between its frames: each operation
// holds the machine-wide semaphore from its first frame to its last.
#include <cstring>

#include "internal.h"
#include "qk210hid/command.h"
#include "qk210hid/frame.h"
#include "qktoken.h"

namespace qk {
namespace {

constexpr int kRsaSize = 128;
constexpr std::size_t kRsaTail = 8;                  // bytes 120..127 of a number
constexpr std::size_t kRsaTailOffset = 2 * kDataSize;  // 120
// Key pair record: public part, 52 unused bytes, private part, 52 unused bytes.
constexpr std::size_t kRecordPublic = 0;
constexpr std::size_t kRecordPrivate = 180;
constexpr int kGenFrames = 7;
constexpr uint8_t kResultSlot = 1;  // byte 1 of the result frames
constexpr std::size_t kTdesChunk = 56;
constexpr int kTdesBlockMask = 7;

// Bytes of an RSA number carried by frame i of a 3-frame transfer.
std::size_t rsa_part_size(int i) { return i < 2 ? kDataSize : kRsaTail; }

int rsa_frame(int handle, uint8_t code, uint8_t p1, uint8_t p2, int index, const unsigned char *in,
              std::size_t n_in, unsigned char *out, std::size_t n_out) {
  Frame command(code);
  command[kParam1] = p1;
  command[kParam2] = p2;
  command[kParam3] = low8(index);
  if (in != nullptr) command.put_data(in, n_in);
  Frame response;
  const int rc = send(handle, command, response);
  if (rc == QK_OK && out != nullptr) response.get_data(out, n_out);
  return rc;
}

int check_rsa_args(int handle, const unsigned char *data, int length) {
  if (int rc = check_handle(handle)) return rc;
  if (data == nullptr) return QK_ERR_INVALID_PARAMETER;
  if (length != kRsaSize) return QK_ERR_DATA_LENGTH;
  return QK_OK;
}

// The RSA operation on data in the token's order (arguments checked).
int rsa_compute(int handle, uint8_t code, uint8_t slot, unsigned char *data) {
  // Frames 0..2 deliver the input; frame 3 repeats the tail and starts it.
  for (int i = 0; i < 3; ++i) {
    const std::size_t at = static_cast<std::size_t>(i) * kDataSize;
    if (int rc = rsa_frame(handle, code, slot, 0, i, data + at, rsa_part_size(i), nullptr, 0)) {
      return rc;
    }
  }
  if (int rc = rsa_frame(handle, code, slot, 0, 3, data + kRsaTailOffset, kRsaTail, nullptr, 0)) {
    return rc;
  }
  std::memset(data, 0, kRsaSize);
  // Frames 4..6 fetch the result.
  for (int i = 0; i < 3; ++i) {
    const std::size_t at = static_cast<std::size_t>(i) * kDataSize;
    if (int rc = rsa_frame(handle, code, kResultSlot, 0, 4 + i, nullptr, 0, data + at,
                           rsa_part_size(i))) {
      return rc;
    }
  }
  return QK_OK;
}

int rsa_msb_first(int handle, uint8_t code, unsigned char slot, unsigned char *data, int length) {
  if (int rc = check_rsa_args(handle, data, length)) return rc;
  ReverseBuffer(data, length);  // a failure leaves data in the token's order
  const OperationHold hold(handle);
  if (hold.error() != 0) return hold.error();
  const int rc = rsa_compute(handle, code, slot, data);
  if (rc == QK_OK) ReverseBuffer(data, length);
  return rc;
}

int tdes_chunk(int handle, uint8_t code, uint8_t keyIndex, unsigned char *chunk, std::size_t n) {
  Frame command(code);
  command[kParam1] = keyIndex;
  command[kParam2] = static_cast<uint8_t>(n);
  command.put_data(chunk, n);
  Frame response;
  const int rc = send(handle, command, response);
  if (rc == QK_OK) response.get_data(chunk, n);
  return rc;
}

}  // namespace
}  // namespace qk

using namespace qk;

extern "C" void ReverseBuffer(unsigned char *buffer, int length) {
  if (buffer == nullptr || length < 2) return;
  for (int k = 0; k < length / 2; ++k) {
    const unsigned char t = buffer[k];
    buffer[k] = buffer[length - 1 - k];
    buffer[length - 1 - k] = t;
  }
}

extern "C" int QK_GenRSAKey(int handle, int /*bits*/, unsigned char record[360]) {
  if (int rc = check_handle(handle)) return rc;
  if (record == nullptr) return QK_ERR_INVALID_PARAMETER;
  const OperationHold hold(handle);
  if (hold.error() != 0) return hold.error();
  int rc = rsa_frame(handle, cmd::kGenRsaKey, 0, 0, 0, nullptr, 0, nullptr, 0);
  for (int i = 1; rc == QK_OK && i < kGenFrames; ++i) {
    rc = rsa_frame(handle, cmd::kGenRsaKey, 0, 0, i, nullptr, 0,
                   record + static_cast<std::size_t>(i - 1) * kDataSize, kDataSize);
  }
  // Reversed whatever the outcome; the caller uses the record only on success.
  ReverseBuffer(record + kRecordPublic, kRsaSize);
  ReverseBuffer(record + kRecordPrivate, kRsaSize);
  return rc;
}

extern "C" int QK_SetRSAKey(int handle, int slot, int part, unsigned char value[128],
                            int /*length*/) {
  if (int rc = check_handle(handle)) return rc;
  if (value == nullptr) return QK_ERR_INVALID_PARAMETER;
  const OperationHold hold(handle);
  if (hold.error() != 0) return hold.error();
  ReverseBuffer(value, kRsaSize);
  int rc = QK_OK;
  for (int i = 0; rc == QK_OK && i < 3; ++i) {
    rc = rsa_frame(handle, cmd::kSetRsaKey, low8(slot), low8(part), i,
                   value + static_cast<std::size_t>(i) * kDataSize, rsa_part_size(i), nullptr, 0);
  }
  ReverseBuffer(value, kRsaSize);  // the caller's buffer as it was, also on failure
  return rc;
}

extern "C" int QK_RSACompute(int handle, int command, int slot, unsigned char *data, int length) {
  if (int rc = check_rsa_args(handle, data, length)) return rc;
  const OperationHold hold(handle);
  if (hold.error() != 0) return hold.error();
  return rsa_compute(handle, low8(command), low8(slot), data);
}

extern "C" int QK_RSAPubCompute(int handle, unsigned char slot, unsigned char *data, int length) {
  return rsa_msb_first(handle, cmd::kRsaPublic, slot, data, length);
}

extern "C" int QK_RSAPriCompute(int handle, unsigned char slot, unsigned char *data, int length) {
  return rsa_msb_first(handle, cmd::kRsaPrivate, slot, data, length);
}

extern "C" int QK_TDESCompute(int handle, unsigned char command, unsigned char keyIndex,
                              unsigned char *data, int length) {
  if (int rc = check_handle(handle)) return rc;
  if (data == nullptr) return QK_ERR_INVALID_PARAMETER;
  if (length < 0 || (length & kTdesBlockMask) != 0) return QK_ERR_DATA_LENGTH;
  const OperationHold hold(handle);
  if (hold.error() != 0) return hold.error();
  const auto total = static_cast<std::size_t>(length);
  const std::size_t count = total / kTdesChunk;
  // The last frame carries the rest, which is 0 when length is a multiple of 56.
  for (std::size_t i = 0; i <= count; ++i) {
    const std::size_t n = i < count ? kTdesChunk : total % kTdesChunk;
    if (int rc = tdes_chunk(handle, command, keyIndex, data + i * kTdesChunk, n)) return rc;
  }
  return QK_OK;
}

extern "C" int QK_TDESEncrypt(int handle, unsigned char *data, int keyIndex, int length) {
  if (int rc = check_handle(handle)) return rc;
  return QK_TDESCompute(handle, cmd::kTdesEncrypt, low8(keyIndex), data, length);
}

extern "C" int QK_TDESDecrypt(int handle, unsigned char *data, int keyIndex, int length) {
  if (int rc = check_handle(handle)) return rc;
  return QK_TDESCompute(handle, cmd::kTdesDecrypt, low8(keyIndex), data, length);
}
