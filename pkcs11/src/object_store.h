// The object store: the key pair's record and the objects applications
// created, kept in a region of the token's data area as two banks. Each
// write goes to the bank not in use, with the next generation number and a
// checksum; a reader takes the newest bank whose checksum holds, so a bank
// left half-written (unplugged, killed) is never used and the other one
// still is.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "module_settings.h"
#include "objects.h"

namespace qkp11 {

struct StoredObject {
  uint32_t uid = 0;
  AttributeMap attrs;   // as its creator set them
};

struct StoreContents {
  std::optional<KeyRecord> key;
  std::vector<StoredObject> objects;
  uint32_t next_uid = kFirstObjectUid;
};

inline constexpr std::size_t kBankHeaderSize = 12;

struct StoreState {
  StoreContents contents;
  uint32_t generation = 0;   // of the bank in use (0: none yet)
  int bank = -1;             // bank in use, 0 or 1; -1 when neither is valid
  std::array<uint8_t, 2 * kBankHeaderSize> headers{};   // both, as last read
};

// The token's data area, read and written through the library.
class DataArea {
 public:
  virtual ~DataArea() = default;
  virtual int read(unsigned offset, std::size_t length, uint8_t *out) = 0;
  virtual int write(unsigned offset, std::size_t length, const uint8_t *data) = 0;
};

// Bytes of contents one bank of the region holds.
std::size_t store_capacity(const StoreRegion &region);
Bytes encode_contents(const StoreContents &contents);
bool decode_contents(const uint8_t *data, std::size_t length, StoreContents &out);

// Library codes (QK_OK or the failing transfer's).
int load_store(DataArea &area, const StoreRegion &region, StoreState &out);
// Reads both bank headers and tells whether they differ from state's.
int store_changed(DataArea &area, const StoreRegion &region, const StoreState &state,
                  bool &changed);
// Writes payload (encode_contents, at most store_capacity bytes) as the next
// generation into the bank not in use; state then describes it.
int save_store(DataArea &area, const StoreRegion &region, const Bytes &payload,
               StoreState &state);

}  // namespace qkp11
