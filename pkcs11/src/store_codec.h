// The contents of one bank of the object store as bytes: the key pair's
// record and the objects applications created, each a record of its kind
// and length, numbers big-endian so that a store reads the same on every
// host.
#pragma once

#include <cstdint>
#include <optional>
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
};

Bytes encode_contents(const StoreContents &contents);
// False (out untouched) when the bytes are not a well-formed store.
bool decode_contents(const uint8_t *data, std::size_t length, StoreContents &out);

}  // namespace qkp11
