// Probing one device with the tokens' USB identifiers: the steps that
// discovery and the list of devices share. Every function here expects the
// caller to hold the process lock exclusively.
#pragma once

#include <cstdint>
#include <span>

#include "qk210hid/device_table.h"
#include "qk210hid/frame.h"
#include "qk210hid/usb_io.h"

namespace qk {

using PidSpan = std::span<uint8_t, kPidSize>;

// A device with the tokens' USB vendor and product identifiers.
bool is_token(const UsbDevice &dev);

enum class Opened { kOk, kCannotOpen, kNoProductString };

// Opens dev into entry e (its hDevice) and records the device there. A
// device without a product string is closed again at once: it is not taken
// for a token.
Opened open_for_probe(const UsbDevice &dev, QK_DEVICE_ENTRY &e);

// Closes the device handle of e (a probe's or an open token's), without a
// frame, and forgets it.
void close_device(QK_DEVICE_ENTRY &e);

// What the probe of an opened device found.
struct ProbeResult {
  int lock_rc = 0;            // the semaphore's error: then nothing was asked
  int key_rc = 0;             // result of the session key exchange
  bool answered_key = false;  // the token accepted 0xA0: a QK210
  bool pid_queried = false;   // false: a QK210 whose session key cannot be unwrapped
  int pid_rc = 0;             // result of the PID query
  unsigned char pid[kPidSize] = {};
  bool pid_answer_clean = false;  // the answer holds the PID and zeros only
};

// Detaches the system's driver from the device open in entry index, runs the
// session key exchange in the clear and sets the entry's channel from its
// outcome, then asks for the PID through that channel, both under one hold of
// the semaphore. Leaves the device open.
ProbeResult probe_token(int index);

// A command without parameters; the answer is in response.
int query_locked(int handle, uint8_t code, Frame &response);

// The PID query.
int get_pid_locked(int handle, PidSpan pid);

// Opens dev into entry index and probes it; info receives its names and what
// it is (model, state, code, PID), and for a usable token or a QK10 that
// refuses the PID query also the facts asked for (QK_INFO_SERIAL,
// QK_INFO_VERSION), all under one hold of the lock. A usable token stays open
// in the entry when keep_usable is set, its facts recorded there; any other
// device is closed again. Returns 0, or the lock's error: then info holds the
// names only and the device is closed.
int describe_device(const UsbDevice &dev, int index, unsigned facts, bool keep_usable,
                    struct qk_token_info &info);

// Reads the facts asked for that entry e lacks (one exchange each; caller
// holds the process lock and the entry is open). Returns 0 or the first
// failed query's code.
int complete_facts(int index, unsigned facts);

// The model and PID that a probe found.
TokenFacts facts_of_probe(const ProbeResult &r);

// The facts of an entry as qk_token_info fields.
void facts_to_info(const TokenFacts &f, struct qk_token_info &info);

}  // namespace qk

namespace qk {

// Closes every token of the process, logging open ones off, and empties the
// device table: no entry keeps a device or key material. (discovery.cpp)
void empty_table_locked();

}  // namespace qk
