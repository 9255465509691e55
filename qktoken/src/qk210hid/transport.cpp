// CommandReport: one exchange under the machine-wide semaphore, wrapped on a
// token with a channel key.
#include "qk210hid/transport.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "internal.h"
#include "qk210hid/device_table.h"
#include "qk210hid/frame.h"
#include "qktoken.h"

// Exported for callers that read them; the library takes and gives back the
// semaphore with records of its own (semaphore.cpp) and never reads these.
extern "C" {
struct sembuf lock = {0, -1, SEM_UNDO};
struct sembuf unlock = {0, 1, IPC_NOWAIT | SEM_UNDO};
}

namespace qk {
namespace {

// Releases interface 0 on every way out of the exchange.
class ClaimedInterface {
 public:
  explicit ClaimedInterface(usb_dev_handle *h) : h_(h) {
    usb_claim_interface(h_, xfer::kInterface);  // a failed claim shows in the transfers
  }
  ~ClaimedInterface() { usb_release_interface(h_, xfer::kInterface); }
  ClaimedInterface(const ClaimedInterface &) = delete;
  ClaimedInterface &operator=(const ClaimedInterface &) = delete;

 private:
  usb_dev_handle *h_;
};

bool device_gone(int result) {
  return result == -ENODEV || result == -ENXIO || result == -ESHUTDOWN;
}

long millis_since(const timespec &start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
}

// One pause of the poll, to its own deadline on the monotonic clock: a
// signal that interrupts it does not shorten it.
void pause_poll() {
  constexpr long kNanosPerSecond = 1000000000L;
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_nsec += static_cast<long>(kPollPauseMicros) * 1000L;
  deadline.tv_sec += deadline.tv_nsec / kNanosPerSecond;
  deadline.tv_nsec %= kNanosPerSecond;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

int send_report(usb_dev_handle *h, unsigned char command[64]) {
  return usb_control_msg(h, xfer::kSetReportType, xfer::kSetReportRequest, xfer::kFeatureReport0,
                         xfer::kInterface, reinterpret_cast<char *>(command), xfer::kLength,
                         xfer::kTimeoutMs);
}

// The token may not have its answer ready yet: retry every 500 ms. A device
// that is gone ends the poll at once; otherwise it gives up after 60 pauses or
// 30 s (on the monotonic clock), whichever comes first, so an unplugged token
// cannot hang us. Later
// attempts wait no longer than the time left, so the bound holds even when
// each transfer runs into its own time-out.
int fetch_report(usb_dev_handle *h, unsigned char rx[64]) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  constexpr long kPauseMillis = kPollPauseMicros / 1000;
  int timeout = xfer::kTimeoutMs;
  for (int pauses = 0;; ++pauses) {
    const int got = usb_control_msg(h, xfer::kGetReportType, xfer::kGetReportRequest,
                                    xfer::kFeatureReport0, xfer::kInterface,
                                    reinterpret_cast<char *>(rx), xfer::kLength, timeout);
    if (got >= 0 || device_gone(got)) return got;
    const long left = kPollBoundMillis - millis_since(start) - kPauseMillis;
    if (pauses == kPollMaxPauses || left <= 0) return -ETIMEDOUT;
    pause_poll();
    timeout = static_cast<int>(std::min<long>(xfer::kTimeoutMs, left));
  }
}

// On a token with a channel key every frame travels wrapped, except the
// log-off with flag 1 itself, which the token always takes in the clear (it
// then takes wrapped frames again, as when the token is opened anew). Before
// the session key exchange of discovery there is no channel key yet.
bool is_clear_log_off(const unsigned char command[64]) {
  return command[kCodeByte] == cmd::kLogOff && command[kParam1] != 0;
}

bool travels_wrapped(const QK_DEVICE_ENTRY &e, const unsigned char command[64]) {
  return has_channel_key(e) && !is_clear_log_off(command);
}

}  // namespace

int exchange(int handle, unsigned char command[64], unsigned char response[64]) {
  if (!handle_in_table(handle) || m_qklist[handle].hDevice == nullptr) return QK_ERR_NOT_OPEN;
  if (command == nullptr || response == nullptr) return QK_ERR_INVALID_PARAMETER;
  QK_DEVICE_ENTRY &e = m_qklist[handle];

  MachineHold machine;
  if (const int rc = machine.acquire()) return rc;
  Frame rx;
  ClaimedInterface claimed(e.hDevice);

  const bool wrapped = travels_wrapped(e, command);
  if (wrapped) channel_wrap(e.schedule, command + kFrameBody);
  const int sent = send_report(e.hDevice, command);
  if (sent != xfer::kLength) return sent < 0 ? sent : -EIO;  // a short send is a failed send

  const int got = fetch_report(e.hDevice, rx.data());
  if (got < 0) return got;
  std::memcpy(response, rx.data(), kFrameSize);  // a short answer reads as zeros
  if (wrapped) channel_unwrap(e.schedule, response + kFrameBody);
  return GetStatusCode(response);
}

}  // namespace qk

extern "C" int CommandReport(int handle, unsigned char command[64], unsigned char response[64]) {
  const qk::OperationHold hold(handle);
  if (hold.error() != 0) return hold.error();
  return qk::exchange(handle, command, response);
}
