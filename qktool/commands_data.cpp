// The token's data area: read and write.

#include <qktoken.h>

#include <algorithm>

#include "commands.h"
#include "data_io.h"
#include "exit_status.h"
#include "pin_input.h"
#include "selection.h"
#include "token_session.h"

namespace qktool {
namespace {

// Writes go out in pieces of one command frame's data, so that a failure can
// say how much of the data reached the token.
constexpr std::size_t kFrameData = 60;

// OFFSET ends one below the area size, so at least one byte always lies between it and the end.
long area_offset(const Invocation &inv) {
  return parse_number(inv.operands[0], 0, QK_DATA_AREA_SIZE - 1, "OFFSET");
}

// Offset and length have each been held to the area size before they get here, so their sum stays
// small. A range that ends exactly at the end passes: from the last offset, 1 byte is accepted and
// 2 are refused.
void check_range(long offset, long length) {
  if (offset + length > QK_DATA_AREA_SIZE) {
    usage_error(std::to_string(length) + " bytes from offset " + std::to_string(offset) +
                " go beyond the data area (" + std::to_string(QK_DATA_AREA_SIZE) + " bytes)");
  }
}

}  // namespace

void run_read(const Invocation &inv) {
  const long offset = area_offset(inv);
  const long length = parse_number(inv.operands[1], 1, QK_DATA_AREA_SIZE, "LENGTH");
  check_range(offset, length);
  const OpenedToken token = open_selected(inv);
  Bytes data(static_cast<std::size_t>(length));
  TokenSession session(token);
  check(qk_Read(token.handle(), static_cast<unsigned short>(offset), static_cast<int>(length),
                data.data()),
        "reading the data area");
  // Ending the session first keeps a slow output from holding it open.
  session.end();
  write_output(inv, data);
}

void run_write(const Invocation &inv) {
  const long offset = area_offset(inv);
  // The data are read and checked against the area before the PIN is asked for, so a bad command
  // line costs no login.
  const Bytes data = read_input(inv, QK_DATA_AREA_SIZE, "the data");
  if (data.empty()) usage_error("no data to write");
  check_range(offset, static_cast<long>(data.size()));
  PinText pin;
  read_pin(inv, PinRole::kUser, pin);
  const OpenedToken token = open_selected(inv);
  const TokenSession login(token, PinRole::kUser, pin);
  // 150 bytes go out as pieces of 60, 60 and 30. If the second fails, the message says 60 of 150:
  // the failed piece is not counted, and the pieces before it stay written.
  for (std::size_t done = 0; done < data.size(); done += kFrameData) {
    const std::size_t n = std::min(kFrameData, data.size() - done);
    const int rc = qk_Write(token.handle(), static_cast<unsigned short>(offset + static_cast<long>(done)),
                            static_cast<int>(n), data.data() + done);
    if (rc != QK_OK) {
      check(rc, "writing the data area, stopped after " + std::to_string(done) + " of " +
                    std::to_string(data.size()) + " bytes");
    }
  }
}

}  // namespace qktool
