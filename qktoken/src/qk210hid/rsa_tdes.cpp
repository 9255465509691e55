// Multi-frame RSA and 3DES operations of the token. RSA numbers are most
// significant byte first here and least significant byte first on the token.
// The token keeps an operation's state between its frames: each operation
// holds the machine-wide semaphore from its first frame to its last.
#include <cstring>

#include "internal.h"
#include "protocol.h"
#include "qk210hid/command.h"
#include "qk210hid/frame.h"
#include "qktoken.h"

namespace qk {
namespace {

constexpr int kRsaLength = static_cast<int>(kRsaSize);  // as the API's lengths are given
constexpr int kRsaParts = 3;                            // frames of one RSA number
constexpr std::size_t kRsaTailOffset = 2 * kDataSize;         // 120
constexpr std::size_t kRsaTail = kRsaSize - kRsaTailOffset;  // bytes 120..127 of a number
constexpr int kGenFrames = 7;
constexpr uint8_t kResultSlot = 1;  // byte 1 of the result frames
constexpr std::size_t kTdesChunk = 7 * kDesBlock;  // 56

// Bytes of an RSA number carried by frame i of a 3-frame transfer, and where
// they start.
std::size_t rsa_part_size(int i) { return i < kRsaParts - 1 ? kDataSize : kRsaTail; }
std::size_t rsa_part_offset(int i) { return static_cast<std::size_t>(i) * kDataSize; }

// Bytes 0..2 of every frame of one RSA operation; byte 3 is the frame index.
struct RsaCommand {
  uint8_t code;
  uint8_t param1;
  uint8_t param2;
};

void put_rsa_head(Frame &f, const RsaCommand &c, int index) {
  f[kCodeByte] = c.code;
  f[kParam1] = c.param1;
  f[kParam2] = c.param2;
  f[kParam3] = low8(index);
}

// Frame `index`, carrying n bytes of in to the token (n may be 0).
int rsa_send(int handle, const RsaCommand &c, int index, const unsigned char *in, std::size_t n) {
  Frame command;
  put_rsa_head(command, c, index);
  if (n > 0) command.put_data(in, n);
  Frame response;
  return command_report(handle, command, response);
}

// Frame `index`, fetching n bytes of the answer into out.
int rsa_fetch(int handle, const RsaCommand &c, int index, unsigned char *out, std::size_t n) {
  Frame command;
  put_rsa_head(command, c, index);
  Frame response;
  const int rc = command_report(handle, command, response);
  if (rc == QK_OK) response.get_data(out, n);
  return rc;
}

int check_rsa_args(int handle, const unsigned char *data, int length) {
  if (int rc = check_handle(handle)) return rc;
  if (data == nullptr) return QK_ERR_INVALID_PARAMETER;
  if (length != kRsaLength) return QK_ERR_DATA_LENGTH;
  return QK_OK;
}

// The RSA operation on data in the token's order (arguments checked).
int rsa_compute(int handle, uint8_t code, uint8_t slot, unsigned char *data) {
  const RsaCommand input{code, slot, 0};
  // Frames 0..2 deliver the input; frame 3 repeats the tail and starts it.
  for (int i = 0; i < kRsaParts; ++i) {
    if (int rc = rsa_send(handle, input, i, data + rsa_part_offset(i), rsa_part_size(i))) return rc;
  }
  if (int rc = rsa_send(handle, input, kRsaParts, data + kRsaTailOffset, kRsaTail)) return rc;
  std::memset(data, 0, kRsaSize);
  // Frames 4..6 fetch the result.
  const RsaCommand result{code, kResultSlot, 0};
  for (int i = 0; i < kRsaParts; ++i) {
    const int index = kRsaParts + 1 + i;
    if (int rc = rsa_fetch(handle, result, index, data + rsa_part_offset(i), rsa_part_size(i))) {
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
  const int rc = command_report(handle, command, response);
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
  const RsaCommand gen{cmd::kGenRsaKey, 0, 0};
  int rc = rsa_send(handle, gen, 0, nullptr, 0);  // frame 0 starts the generation
  for (int i = 1; rc == QK_OK && i < kGenFrames; ++i) {
    rc = rsa_fetch(handle, gen, i, record + rsa_part_offset(i - 1), kDataSize);
  }
  // Reversed whatever the outcome; the caller uses the record only on success.
  ReverseBuffer(record + kRecordPublic, kRsaLength);
  ReverseBuffer(record + kRecordPrivate, kRsaLength);
  return rc;
}

extern "C" int QK_SetRSAKey(int handle, int slot, int part, unsigned char value[128],
                            int /*length*/) {
  if (int rc = check_handle(handle)) return rc;
  if (value == nullptr) return QK_ERR_INVALID_PARAMETER;
  const OperationHold hold(handle);
  if (hold.error() != 0) return hold.error();
  ReverseBuffer(value, kRsaLength);
  const RsaCommand load{cmd::kSetRsaKey, low8(slot), low8(part)};
  int rc = QK_OK;
  for (int i = 0; rc == QK_OK && i < kRsaParts; ++i) {
    rc = rsa_send(handle, load, i, value + rsa_part_offset(i), rsa_part_size(i));
  }
  ReverseBuffer(value, kRsaLength);  // the caller's buffer as it was, also on failure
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
  if (length < 0 || length % static_cast<int>(kDesBlock) != 0) return QK_ERR_DATA_LENGTH;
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
  return QK_TDESCompute(handle, cmd::kTdesEncrypt, low8(keyIndex), data, length);
}

extern "C" int QK_TDESDecrypt(int handle, unsigned char *data, int keyIndex, int length) {
  return QK_TDESCompute(handle, cmd::kTdesDecrypt, low8(keyIndex), data, length);
}
