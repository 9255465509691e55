// The device table of this process: one entry per token met by the last
// discovery. Private to the device layer.
#pragma once

#include <cstdint>

#include "desen/block_cipher.h"
#include "protocol.h"
#include "qk210hid/device_file.h"
#include "qk210hid/usb_io.h"

namespace qk {

// What probes and queries learned of the token of an entry, with the
// QK_INFO_* bits of the fields that hold a value.
struct TokenFacts {
  int32_t model;  // QK_MODEL_*
  uint32_t have;
  unsigned char pid[kPidSize];
  unsigned char serial[kSerialSize];
  uint16_t version;
};

}  // namespace qk

struct QK_DEVICE_ENTRY {
  // The record of the device from its probe on (its names identify it); the
  // entry's token, for opening, while entered.
  qk::UsbDevice device;
  bool entered;                 // set by discovery for each token it enters
  qk::UsbHandle *hDevice;       // open handle, or the probe handle during discovery
  uint16_t wOpened;             // 1 after a successful QK_Open
  unsigned char bySessionKey[qk::kSessionKeySize];
  // Session key bytes 0-7, 8-15, 0-7. Frames to a token with a channel key
  // travel wrapped (all but the log-off with flag 1), so tokens of both
  // models can be open at the same time.
  unsigned char byChannelKey[qk::kChannelKeySize];
  // Key schedules of byChannelKey, built once per discovery.
  qk::ChannelSchedule schedule;
  // The device file behind hDevice, while it is open.
  qk::DeviceFile file;
  // What probes and queries learned of the token, for the programs'
  // discovery (rescan.cpp).
  qk::TokenFacts facts;
};

// The table lives on pages left out of core dumps (secret_pages.h).
extern QK_DEVICE_ENTRY (&m_qklist)[qk::kMaxEntries];
extern int m_qknum;

namespace qk {

// Handles index the table: 0..31.
constexpr bool handle_in_table(int handle) { return handle >= 0 && handle < kMaxEntries; }

// Any non-zero byte in the channel key marks a QK210.
bool has_channel_key(const QK_DEVICE_ENTRY &e);

// Fills the channel key (and its schedules) from the entry's session key.
void set_channel_key_from_session(QK_DEVICE_ENTRY &e);

// Wipes the session key, channel key and schedules.
void clear_keys(QK_DEVICE_ENTRY &e);

// The USB address that the names give (decimal numbers, bus 1..63, device
// 1..127); false when they give none.
bool usb_address(const DeviceName &n, unsigned *bus, unsigned *device);

// Forgets the entry's device: its handle was closed, or is not this
// process's own. Async-signal-safe.
void forget_device(QK_DEVICE_ENTRY &e);

// Wipes the keys and forgets which device the entry held and what was
// learned of it: the entry enters no token.
void forget_token(QK_DEVICE_ENTRY &e);

// In a child made by fork: every open entry (the parent's tokens, or a probe
// of a discovery another thread was making) is dropped without any frame.
// Its device file is closed when it provably still is that file; the I/O
// table's handle is forgotten. Entered tokens and their keys stay, so the
// child can open them itself. Async-signal-safe.
void drop_inherited_entries();

}  // namespace qk
