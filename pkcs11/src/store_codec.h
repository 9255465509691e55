// The contents of one bank of the object store as bytes: the key pair's
// record and the objects applications created, each a record of its kind
// and length, numbers big-endian so that a store reads the same on every
// host.
//
// Anyone with the user PIN can write the data area, so what a bank holds is
// checked record by record as it is read: an object that the module would
// not have written (a class the store does not keep, an attribute its class
// lacks or of the wrong size, a required one missing, an id given twice) is
// not shown and is listed with the reason. Such records, and records of
// kinds a newer module writes, are written back as they were, so that no
// program's data is lost by a write of this one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
  std::vector<Bytes> kept_records;   // whole records not shown, written back as they are

  // The id of an object about to be created; none once they ran out.
  std::optional<uint32_t> take_uid();
};

// A record read from the store and not shown.
struct RejectedRecord {
  uint32_t uid = 0;     // the id an object record gives (0: the key record)
  std::string reason;
};

Bytes encode_contents(const StoreContents &contents);
// False (out untouched) when the bytes are not a store at all (format,
// record framing); records that fail their checks go to rejected.
bool decode_contents(const uint8_t *data, std::size_t length, StoreContents &out,
                     std::vector<RejectedRecord> &rejected);

}  // namespace qkp11
