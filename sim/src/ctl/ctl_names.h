// Names qksim-ctl reads and prints for command codes, status bytes and
// error numbers; any byte can also be given as 0xNN, any error as a number.
#pragma once

#include <cstdint>
#include <string>

namespace qksim::ctl {

uint8_t command_code(const std::string &text);  // "verify" or "0x41"
uint8_t status_byte(const std::string &text);   // "wrong-pin" or "0xF2"
int error_number(const std::string &text);      // "EPIPE" or "32"

const char *command_name(uint8_t code);  // "?" when unknown
const char *status_name(uint8_t status);

// The names of one table, for the help text.
std::string command_names();
std::string status_names();
std::string error_names();

}  // namespace qksim::ctl
