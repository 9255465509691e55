// The tokens file: which simulated tokens a simulator instance holds. The
// launcher, the daemon and the test client all go through this one parser.
//
//   [token]
//   model = QK210            # QK10 or QK210
//   pid = 0a0b0c0d           # 8 hex digits, first pair = byte 0
//   serial = 0102030405060708
//   version = 0102           # 4 hex digits, the 16-bit value
//   so_pin = 1111111111111111
//   user_pin = 2222222222222222
//   transport_key = 00112233445566778899aabbccddeeff   # QK210: required
//   product_string = yes     # no: the device has no product string
//   read_only = no           # yes: the device file may not be opened for writing
//   vendor_id = 1209         # optional, 4 hex digits (0x prefix allowed)
//   product_id = 0001        # optional
//   data_offset = 200        # optional, decimal: where data starts in the data area
//   data = 48454c4c4f        # optional, data area content at power-up (hex)
#pragma once

#include <string>
#include <vector>

#include "token_records.h"

namespace qksim::tokens_file {

// Reads and parses a file; error names the file, the line and the column.
// The file holds PINs and keys: it is refused when group or others may write
// it, or others may read it.
bool load(const std::string &path, std::vector<TokenSpec> &out, std::string &error);

// The text of a tokens file describing descs (every key written out).
std::string format(const std::vector<TokenSpec> &descs);

}  // namespace qksim::tokens_file
