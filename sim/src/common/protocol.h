// Messages between the simulator daemon and its clients (the interposer in
// programs under test, the Controller class). Both ends run on the same
// machine, built together, so the structures travel in native layout (the
// token records as token_records.h defines them). Every message is a
// fixed header followed by `data_len` payload bytes.
#pragma once

#include <stdint.h>

namespace qksim::proto {

constexpr uint32_t kMagic = 0x514b5331;  // "QKS1"
constexpr uint32_t kMaxPayload = 64u << 20;

enum class Op : uint16_t {
  Ping = 1,
  Shutdown,
  UsbControl,      // a[0] bus, a[1] device, a[2] bmRequestType, a[3] bRequest,
                   // a[4] wValue, a[5] wIndex, a[6] wLength; data = OUT stage
  ReportPause,     // a[0] 0 sleep / 1 usleep, a[1] amount (seconds, microseconds)
  PausesSeen,      // answer: the instance's PauseCounts
  Frames,          // answer: the token's FrameRecords
  ClearFrames,
  State,           // answer: the token's TokenState
  FailGet,         // a[0] times, a[1] errno
  FailSet,         // a[0] times, a[1] errno
  ShortSet,        // a[0] bytes, a[1] times
  ShortAnswer,     // a[0] bytes, a[1] times
  ForceStatus,     // a[0] command, a[1] status, a[2] skip, a[3] times
  DelayAnswers,    // a[0] ms
  Unplug,
  UnplugAfter,     // a[0] commands, -1 cancels
  Plug,
  RenewEachA0,     // a[0] on
  PowerCycle,      // a[0] restore the description
  Violations,
  ReadOnly,        // a[0] on
  TokenCount,
  ResetPauses,     // answer: the PauseCounts up to the reset
};

enum PauseKind : int32_t { kSleep = 0, kUsleep = 1 };

struct Request {
  uint32_t magic;
  uint16_t op;
  uint16_t reserved;
  int32_t token;     // index in the daemon's token list (control ops)
  int32_t pid;       // process of the caller
  int32_t a[7];
  uint32_t data_len;
  uint64_t device_file;  // UsbControl: inode of the device file the transfer goes to
};

struct Response {
  uint32_t magic;
  int32_t result;    // >= 0: success (byte count for UsbControl); -1: failure
  int32_t err;       // errno when result is -1
  uint32_t data_len;
  uint64_t value;    // scalar answers (counters)
};

}  // namespace qksim::proto
