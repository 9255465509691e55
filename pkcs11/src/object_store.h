// The object store: the key pair's record and the objects applications
// created, kept in a region of the token's data area as two banks. Each
// write goes to the bank not in use, with the next generation number and a
// checksum; a reader takes the newest bank whose checksum holds, so a bank
// left half-written (unplugged, killed) is never used and the other one
// still is.
#pragma once

#include <array>
#include <cstdint>

#include "module_settings.h"
#include "store_codec.h"

namespace qkp11 {

// The token's data area, read and written through the library. Results are
// library codes (QK_OK or the failing transfer's).
class DataArea {
 public:
  virtual ~DataArea() = default;
  virtual int read(unsigned offset, std::size_t length, uint8_t *out) = 0;
  virtual int write(unsigned offset, std::size_t length, const uint8_t *data) = 0;
};

inline constexpr std::size_t kBankHeaderSize = 12;

// One store region and what was last read from it or written to it. Every
// walk of the region (headers, banks, the write of the next generation) is
// made here; the callers hold the transaction.
class ObjectStore {
 public:
  explicit ObjectStore(const StoreRegion &region) : region_(region) {}

  const StoreRegion &region() const { return region_; }
  // Bytes of contents one bank holds.
  std::size_t capacity() const;
  bool loaded() const { return loaded_; }
  const StoreContents &contents() const { return contents_; }

  // Reads the newest bank whose checksum holds (an empty store when there
  // is none).
  int load(DataArea &area);
  // Reads both bank headers: changed tells whether they differ from the
  // ones last seen (another program wrote the store).
  int check(DataArea &area, bool &changed);
  // Whether contents fit into one bank.
  bool fits(const StoreContents &contents) const;
  // Writes contents (that fit) as the next generation into the bank not in
  // use; the store then holds them.
  int write(DataArea &area, StoreContents contents);
  // Bytes of contents the store holds now.
  std::size_t used() const;
  void forget();

 private:
  using Headers = std::array<uint8_t, 2 * kBankHeaderSize>;

  StoreRegion region_;
  bool loaded_ = false;
  StoreContents contents_;
  uint32_t generation_ = 0;   // of the bank in use (0: none yet)
  int bank_ = -1;             // bank in use, 0 or 1; -1 when neither is valid
  Headers headers_{};         // both, as last read
};

}  // namespace qkp11
