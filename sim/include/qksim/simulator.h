// Client interface of the token simulator.
//
// A Simulator object starts one simulator daemon (qksimd) in a fresh
// temporary folder with a set of tokens, exports the environment that points
// libusb 0.1 and the interposer at it (USB_DEVFS_PATH, QKSIM_SOCKET) for the
// calling process and its children, and stops the daemon when destroyed.
// Programs under test must run with the interposer libqksim_preload.so
// preloaded.
//
// A Controller steers the tokens of a simulator that runs already, e.g. one
// started by qksim-run: Controller::from_environment() finds it through
// QKSIM_SOCKET. A Simulator is a Controller of its own instance.
//
// All control calls go to the daemon over its Unix socket; they throw
// std::runtime_error when the daemon cannot be reached or refuses the call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qksim/token_records.h"  // TokenSpec, TokenState, FrameRecord, PauseCounts

namespace qksim {

struct Options {
  std::string state_dir;       // non-empty: token state persists in this folder
  bool real_sleep = false;     // true: the interposer does not shorten sleep/usleep
};

class Controller {
 public:
  // The simulator serving at socket_path.
  explicit Controller(std::string socket_path);
  // The simulator named by QKSIM_SOCKET (set by qksim-run and by Simulator).
  static Controller from_environment();

  const std::string &socket_path() const { return socket_; }

  int token_count() const;

  // Frames of token t (0-based, in the order of the tokens list).
  std::vector<FrameRecord> frames(int t) const;
  void clear_frames(int t);
  TokenState state(int t) const;

  // Fault injection. Counts apply to the next transfers of that kind.
  void fail_get_report(int t, int times, int err = 32 /* EPIPE */);
  void fail_set_report(int t, int times, int err = 5 /* EIO */);
  void short_set_report(int t, int bytes, int times = 1);  // SET_REPORT moves only `bytes`
  void short_answer(int t, int bytes, int times = 1);      // GET_REPORT returns `bytes`
  // Answer `command` with `status` (in the clear byte 0) after letting
  // `skip` such commands through, for `times` commands (-1: for ever).
  void force_status(int t, uint8_t command, uint8_t status, int skip = 0, int times = 1);
  void delay_answers(int t, int ms);   // every GET_REPORT ioctl blocks ms milliseconds
  // The device file is removed; transfers on open handles give ENODEV.
  void unplug(int t);
  // Unplug after the token has received `commands` more commands (0: at the
  // next one, before it is answered); -1 cancels.
  void unplug_after(int t, int commands);
  // Back as the kernel shows a new device: a device file under the next
  // free device number; powered up (new session key, no logins).
  void plug(int t);
  void renew_session_key_each_a0(int t, bool on);
  // Device file read-only (or writable again) for later opens; descriptors
  // already open keep their access.
  void set_read_only(int t, bool on);
  // The power goes and comes back: the device is unplugged and plugged
  // (handles opened before are dead, a new device number). The stored data
  // stay, unless restore_desc puts them back to the token's TokenSpec.
  void power_cycle(int t, bool restore_desc = false);

  uint64_t violations(int t) const;
  // Pauses the interposers of every process of this simulator reported
  // (also with QKSIM_REAL_SLEEP=1), since it started or since the reset.
  PauseCounts instance_pauses() const;
  PauseCounts reset_instance_pauses();  // the counts up to the reset
  // The calls among them: sleeps + usleeps of instance_pauses().
  uint64_t pauses_seen() const;

 protected:
  Controller() = default;
  std::string socket_;
};

class Simulator : public Controller {
 public:
  explicit Simulator(std::vector<TokenSpec> tokens, Options options = {});
  ~Simulator();
  Simulator(const Simulator &) = delete;
  Simulator &operator=(const Simulator &) = delete;

  const std::string &root() const;         // temporary folder of this instance
  const std::string &devfs_path() const;   // value of USB_DEVFS_PATH
  void export_env() const;                 // setenv of both (done by the constructor)

 private:
  struct Impl;
  Impl *impl_;
};

// Counters of the interposer in the calling process; zero when the
// interposer is not loaded.
PauseCounts pause_counts();
void reset_pause_counts();

}  // namespace qksim
