// The library's settings file, read by the library itself and, to explain a
// refusal, by the programs: lines "transport_key = <32 hexadecimal digits>",
// "default_user_pin = <16 hexadecimal digits>", "lock_timeout = <seconds>" and
// "lock_scope = machine | token", '#' comments and blank lines. Its path is $QKTOKEN_CONF, else the build's
// default under sysconfdir. Like ssh with its keys, a file that group or
// others may write, or that belongs to someone other than root or us, is
// refused: it could hand us a key.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <string>

#include "settings_file.h"

namespace qkcommon::inline QK_COMMON_COPY::library_settings {

// A wait for the machine-wide semaphore without a lock_timeout setting.
inline constexpr int kDefaultLockTimeout = 60;

// Bits of Values::present: those of qk_GetSettingsStatus.
inline constexpr unsigned kTransportKey = 0x1;
inline constexpr unsigned kDefaultUserPin = 0x2;
inline constexpr unsigned kLockTimeout = 0x4;
inline constexpr unsigned kLockScope = 0x8;

// What the lock of an operation covers: every token of the machine (the
// semaphore with key 210 that other programs of the protocol share), or the
// token it addresses alone.
enum class LockScope { kMachine, kToken };

// Where the values go: the caller's buffers of the transport key (16 bytes)
// and of the default user PIN (8 bytes).
struct Values {
  unsigned present = 0;
  std::span<uint8_t> transport_key;
  std::span<uint8_t> default_user_pin;
  int lock_timeout = kDefaultLockTimeout;
  LockScope lock_scope = LockScope::kMachine;
};

// The rules of the file and the library's table of keys.
extern const settings::FileRules kRules;
extern const settings::Table kTable;

// $QKTOKEN_CONF (not taken from the environment of a set-id program), else
// the build's default.
const char *path();

// Reads the file into values (which the caller takes only without a fault).
// st receives the file's status as checked.
settings::Fault read(Values &values, struct stat &st);

// For programs: what is wrong with the file as it is now ("<path>:<line>:
// <column>: ..."), or "" when it is accepted or there is none.
std::string fault_text();

}  // namespace qkcommon::inline QK_COMMON_COPY::library_settings
