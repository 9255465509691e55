// The object store: the key pair's record and the objects applications
// created, kept in a region of the token's data area as two banks. Each
// write goes to the bank not in use, with the next generation number and a
// checksum; a reader takes the newest bank whose checksum holds, so a bank
// left half-written (unplugged, killed) is never used and the other one
// still is. Generations are compared as serial numbers: the one after
// 0xFFFFFFFF is 0, and it is newer.
//
// A read may be wrong without the transfer failing (a token that answers
// "ok" with zeros, a short answer), and a view built on it must never be
// written back over the bank it could not read. So whatever a read makes of
// the store that a write would destroy is read again before it is believed:
// a bank that fails its checksum (two reads must give the same bytes), an
// area without a valid bank (both headers twice the same: all zero, it never
// held a store; anything else, it holds none), and, inside the transaction
// that writes, the headers (as the view saw them), a store that holds
// nothing (its headers twice more) and a newer bank that failed its checksum
// (the same bytes again). Reads that disagree give kStoreUnreadable.
#pragma once

#include <errno.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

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
// Two reads of the same bytes disagreed: nothing is believed, nothing written.
inline constexpr int kStoreUnreadable = -EIO;

// One store region and what was last read from it or written to it. Every
// walk of the region is made here; the callers hold the transaction.
class ObjectStore {
 public:
  explicit ObjectStore(const StoreRegion &region) : region_(region) {}

  const StoreRegion &region() const { return region_; }
  // Bytes of contents one bank holds.
  std::size_t capacity() const;
  bool loaded() const { return loaded_; }
  const StoreContents &contents() const { return contents_; }
  // The records of the last read that are not shown, with the reason.
  const std::vector<RejectedRecord> &rejected() const { return rejected_; }

  // Reads the store: the newest bank whose checksum holds, else nothing.
  int load(DataArea &area);
  // Reads both bank headers: changed tells whether they differ from the
  // ones last seen (another program wrote the store), and then the store
  // is read again.
  int refresh(DataArea &area, bool &changed);
  // Inside the transaction that writes, first: makes the view the store as
  // it is on the token now (changed: it was read again), confirming what
  // the write would replace.
  int prepare_write(DataArea &area, bool &changed);
  // Whether contents fit into one bank.
  bool fits(const StoreContents &contents) const;
  // Writes contents (that fit) as the next generation into the bank not in
  // use; the store then holds them. A write reported failed whose bank
  // reads back whole took place, and is reported so; after any other
  // failure the view is dropped (the next use reads the store again).
  int write(DataArea &area, StoreContents contents);
  // Bytes of contents the store holds now.
  std::size_t used() const;
  void forget();

 private:
  using Headers = std::array<uint8_t, 2 * kBankHeaderSize>;
  // What a fresh read takes of each bank at first: one frame's data.
  static constexpr std::size_t kBankStart = 60;
  using BankStarts = std::array<std::array<uint8_t, kBankStart>, 2>;

  int settle(DataArea &area, const Headers &headers, const BankStarts *starts = nullptr);
  int confirm_for_write(DataArea &area, bool &changed);
  uint32_t next_generation() const;
  // The bank a write goes to: the one not shown.
  std::size_t write_target() const { return shown_ == std::size_t{0} ? 1 : 0; }

  StoreRegion region_;
  bool loaded_ = false;
  StoreContents contents_;
  std::vector<RejectedRecord> rejected_;
  Headers headers_{};         // both, as last read
  std::optional<std::size_t> shown_;   // the bank shown; none when neither is valid
  // The banks read and found damaged (newer than the one shown, or none
  // shown), as they read twice.
  std::array<Bytes, 2> damaged_;
};

}  // namespace qkp11
