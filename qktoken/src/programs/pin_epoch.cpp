// The PIN epochs: one machine-wide counter per token, chosen by its serial
// number (see programs.h).
#include <errno.h>
#include <sys/types.h>

#include <cstddef>

#include "internal.h"
#include "programs/ipc_counters.h"
#include "programs/programs.h"

namespace qk::programs {
namespace {

constexpr key_t kPinEpochKey = 0x716B5045;
constexpr int kEpochs = 4096;
constexpr std::size_t kSerialBytes = 8;

// FNV-1a over the serial's bytes, reduced to 0..4095. Programs find a token's counter by this
// number alone, so all of them must agree on the hash and on kEpochs.
int epoch_index(const uint8_t serial[kSerialBytes]) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (std::size_t i = 0; i < kSerialBytes; ++i) h = (h ^ serial[i]) * 16777619u;
  return static_cast<int>(h % kEpochs);
}

}  // namespace

int read_pin_epoch(const uint8_t serial[8], uint32_t *epoch) {
  if (serial == nullptr || epoch == nullptr) return QK_ERR_INVALID_PARAMETER;
  const int set = open_semaphore_set(kPinEpochKey, kEpochs, false);
  if (set == -ENOENT) {
    *epoch = 0;
    return QK_OK;
  }
  if (set < 0) return set;
  const int value = counter_value(set, epoch_index(serial));
  if (value < 0) return value;
  *epoch = static_cast<uint32_t>(value);
  return QK_OK;
}

int bump_pin_epoch(const uint8_t serial[8], uint32_t *epoch) {
  if (serial == nullptr) return QK_ERR_INVALID_PARAMETER;
  // Creates the set when it is missing: the first bump then yields 1, where readers had been given
  // 0.
  const int set = open_semaphore_set(kPinEpochKey, kEpochs, true);
  if (set < 0) return set;
  // The counter wraps to 0 after its largest value, so epochs can be compared for equality but not
  // for order.
  const int value = bump_counter(set, epoch_index(serial));
  if (value < 0) return value;
  if (epoch != nullptr) *epoch = static_cast<uint32_t>(value);
  return QK_OK;
}

}  // namespace qk::programs
