// Helpers shared by the command functions of the device layer.
#pragma once

#include "qk210hid/device_table.h"
#include "qk210hid/frame.h"
#include "qktoken.h"

namespace qk {

// Every command function answers a handle outside the table with 5 before
// anything else.
constexpr int check_handle(int handle) {
  return handle_in_table(handle) ? QK_OK : QK_ERR_OPEN_FAILED;
}

// One exchange of a command function: CommandReport on typed frames.
inline int command_report(int handle, Frame &command, Frame &response) {
  return CommandReport(handle, command.data(), response.data());
}

// The version of the token's system travels low byte first.
inline unsigned short version_from_bytes(const unsigned char v[2]) {
  return static_cast<unsigned short>(v[0] | v[1] << 8);
}

}  // namespace qk
