#include "slot_ids.h"

namespace qkp11 {
namespace {

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

// The finaliser of splitmix64: serials that differ in one bit land far
// apart.
uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

constexpr uint64_t kIdCount = kLastSlotId - kFirstSlotId + 1;

}  // namespace

CK_SLOT_ID preferred_slot_id(const Serial &serial) {
  uint64_t h = kFnvOffset;
  for (uint8_t byte : serial) h = (h ^ byte) * kFnvPrime;
  return static_cast<CK_SLOT_ID>(kFirstSlotId + mix(h) % kIdCount);
}

CK_SLOT_ID next_slot_id(CK_SLOT_ID id) { return id >= kLastSlotId ? kFirstSlotId : id + 1; }

}  // namespace qkp11
