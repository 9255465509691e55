// In-process stand-ins for what the library reaches outside itself, so that a
// fuzz input can play the token without a daemon or a kernel:
//  - the device I/O: the fake bus shared with the device layer's tests
//    (tests/common/fake_usb), whose transfers a Token answers and whose
//    pauses cost no time; every misuse of it it sees fails the input;
//  - the System V semaphore sets (and the pauses of their set-up), reached
//    through the linker's --wrap, so runs touch no machine-wide state.
// It also checks what must hold around every library call: transfers only
// while the semaphore is held and interface 0 is claimed, and afterwards the
// semaphore free, no interface claimed, no device handle left open.
#pragma once

#include <sys/types.h>

#include <vector>

#include "fake_usb.h"

namespace qkfuzz {

using qkfake::DeviceSpec;
using qkfake::kFrame;
using qkfake::Token;
using qkfake::transfers;

// Marks the thread as running one fuzz input: its pauses are skipped.
class InInput {
 public:
  InInput();
  ~InInput();
  InInput(const InInput &) = delete;
  InInput &operator=(const InInput &) = delete;
  static bool active();
};

// Builds a fresh bus from layout, answered by token (not owned), and drops
// the counter sets. Call before every fuzz input; device handles of a
// previous input must be closed.
void reset(const std::vector<DeviceSpec> &layout, Token *token);

// Semaphores that are not 0 in the counter set with this key (the programs'
// login marks, PIN epochs); 0 while it does not exist.
int nonzero_counters(key_t key);

// Aborts unless the semaphore is free and no interface is claimed.
void check_quiescent(const char *after);
// Aborts unless every device handle the library opened is closed again.
void check_no_open_handles(const char *after);

// Reports the failed check on stderr and aborts (the fuzzer keeps the input).
[[noreturn]] void fail(const char *what, const char *after);

// The transport key the harness configures the library with (settings file
// written by configure_library()).
extern const unsigned char kTransportKey[16];
extern const unsigned char kDefaultUserPin[8];

// Writes a private settings file with kTransportKey and kDefaultUserPin,
// points QKTOKEN_CONF at it, has the library load it, and removes it again.
// The harnesses' LLVMFuzzerInitialize (in fake_system.cpp) calls it, after
// it put the fake bus in.
void configure_library();

}  // namespace qkfuzz
