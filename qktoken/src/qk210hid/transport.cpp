// CommandReport: one exchange under the machine-wide semaphore, wrapped on a
// token with a channel key.
#include "qk210hid/transport.h"

#include <errno.h>

#include <algorithm>
#include <cstring>

#include "desen/channel_cipher.h"
#include "internal.h"
#include "qk210hid/device_table.h"
#include "qk210hid/monotonic.h"
#include "qk210hid/usb_io.h"
#include "qktoken.h"

// Exported for callers that read them; the library takes and gives back the
// semaphore with records of its own (semaphore.cpp) and never reads these.
extern "C" {
struct sembuf lock = {0, -1, SEM_UNDO};
struct sembuf unlock = {0, 1, IPC_NOWAIT | SEM_UNDO};
}

namespace qk {
namespace {

// Releases the interface on every way out of the exchange.
class ClaimedInterface {
 public:
  ClaimedInterface(const UsbIo &io, UsbHandle *h) : io_(io), h_(h) { io_.claim(h_); }
  ~ClaimedInterface() { io_.release(h_); }
  ClaimedInterface(const ClaimedInterface &) = delete;
  ClaimedInterface &operator=(const ClaimedInterface &) = delete;

 private:
  const UsbIo &io_;
  UsbHandle *h_;
};

// The token may not have its answer ready yet: retry every 500 ms. A device
// that is gone ends the poll at once; otherwise it gives up after 60 pauses or
// 30 s (on the monotonic clock), whichever comes first, so an unplugged token
// cannot hang us. Later attempts wait no longer than the time left, so the
// bound holds even when each transfer runs into its own time-out.
int fetch_report(const UsbIo &io, UsbHandle *h, FrameSpan rx) {
  const long start = io.now_ns();
  constexpr long kPauseMillis = kPollPauseMicros / 1000;
  int timeout = kTransferTimeoutMs;
  for (int pauses = 0;; ++pauses) {
    const int got = io.get_report(h, rx, timeout);
    if (got >= 0 || QK_IS_DEVICE_GONE(got)) return got;
    const long elapsed = (io.now_ns() - start) / kNanosPerMilli;
    const long left = kPollBoundMillis - elapsed - kPauseMillis;
    if (pauses == kPollMaxPauses || left <= 0) return -ETIMEDOUT;
    io.pause(kPollPauseMicros);
    timeout = static_cast<int>(std::min<long>(kTransferTimeoutMs, left));
  }
}

// On a token with a channel key every frame travels wrapped, except the
// log-off with flag 1 itself, which the token always takes in the clear (it
// then takes wrapped frames again, as when the token is opened anew). Before
// the session key exchange of discovery there is no channel key yet.
bool is_clear_log_off(ConstFrameSpan command) {
  return command[kCodeByte] == cmd::kLogOff && command[kParam1] != 0;
}

bool travels_wrapped(const QK_DEVICE_ENTRY &e, ConstFrameSpan command) {
  return has_channel_key(e) && !is_clear_log_off(command);
}

Body body_of(FrameSpan frame) { return frame.subspan<kBodyOffset>(); }

}  // namespace

int exchange(int handle, FrameSpan command, FrameSpan response) {
  if (!handle_in_table(handle) || m_qklist[handle].hDevice == nullptr) return QK_ERR_NOT_OPEN;
  QK_DEVICE_ENTRY &e = m_qklist[handle];
  const UsbIo &io = usb_io();

  LockHold held;
  if (const int rc = held.acquire(lock_of(handle))) return rc;
  Frame rx;
  ClaimedInterface claimed(io, e.hDevice);

  const bool wrapped = travels_wrapped(e, command);
  if (wrapped) channel_wrap(e.schedule, body_of(command));
  const int sent = io.set_report(e.hDevice, command, kTransferTimeoutMs);
  if (sent != static_cast<int>(kFrameSize)) return sent < 0 ? sent : -EIO;  // a short send is a failed send

  const int got = fetch_report(io, e.hDevice, rx);
  if (got < 0) return got;
  // The report has a fixed size: a shorter answer is a broken transfer, not
  // an answer whose missing bytes are zero (which read as wrong data, or as
  // a garbled frame once unwrapped, with a status of success).
  if (got != static_cast<int>(kFrameSize)) return -EIO;
  std::memcpy(response.data(), rx.data(), kFrameSize);
  if (wrapped) channel_unwrap(e.schedule, body_of(response));
  return GetStatusCode(response.data());
}

}  // namespace qk

extern "C" int CommandReport(int handle, unsigned char command[64], unsigned char response[64]) {
  const qk::OperationHold hold(handle);
  if (hold.error() != 0) return hold.error();
  if (command == nullptr || response == nullptr) return QK_ERR_INVALID_PARAMETER;
  return qk::exchange(handle, qk::FrameSpan(command, qk::kFrameSize),
                      qk::FrameSpan(response, qk::kFrameSize));
}
