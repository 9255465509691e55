// USB descriptors of a simulated token: a full-speed HID device with one
// configuration, interface 0 of class HID and one interrupt IN endpoint.
#pragma once

#include <cstdint>
#include <vector>

#include "../common/token_records.h"

namespace qksim::usb {

constexpr uint8_t kStringManufacturer = 1;
constexpr uint8_t kStringProduct = 2;
constexpr uint16_t kLangEnglishUs = 0x0409;

// Device descriptor followed by the configuration descriptor set: the
// content of a usbfs device file.
std::vector<uint8_t> device_file(const TokenSpec &desc, uint16_t default_vendor, uint16_t default_product);

std::vector<uint8_t> device_descriptor(const TokenSpec &desc, uint16_t default_vendor, uint16_t default_product);
std::vector<uint8_t> configuration_descriptor();

// String descriptor `index` (0: the language list); empty when the device
// has no such string.
std::vector<uint8_t> string_descriptor(const TokenSpec &desc, uint8_t index);

}  // namespace qksim::usb
