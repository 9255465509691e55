// Control transfers to a token's endpoint 0: the HID feature reports that
// carry commands and answers, descriptor requests and the few standard
// requests libusb may make.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "token_model.h"

namespace qksim::usb {

struct Setup {
  uint8_t request_type = 0, request = 0;
  uint16_t value = 0, index = 0, length = 0;
};

bool is_get_report(const Setup &s);

struct Identity {
  uint16_t vendor_id, product_id;  // defaults when the desc leaves them 0
};

// Runs one control transfer. `out` is the OUT data stage; an IN data stage
// is returned in `in`. unplug_now: the token must vanish now.
TransferResult control_transfer(Token &token, const Identity &id, const Setup &s, const std::vector<uint8_t> &out,
                                std::vector<uint8_t> &in, pid_t pid, uint64_t &seq, bool &unplug_now);

}  // namespace qksim::usb
