// One simulated token as the USB link sees it: commands arrive with
// SET_REPORT, answers leave with GET_REPORT, the QK210's channel wraps the
// bodies, and the test knobs bend the transfers. Not thread safe: the daemon
// serialises every call.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "token_core.h"

namespace qksim {

struct TransferResult {
  int result = 0;  // bytes moved, or -1
  int err = 0;     // errno when result is -1
};

struct ForcedStatus {
  uint8_t command = 0, status = 0;
  int skip = 0, times = 0;  // times -1: for ever
};

struct Knobs {
  int fail_get = 0, fail_get_errno = 0;
  int fail_set = 0, fail_set_errno = 0;
  int short_set_bytes = 0, short_set_times = 0;
  int short_answer_bytes = 0, short_answer_times = 0;
  std::vector<ForcedStatus> forced;
  int delay_ms = 0;
  int unplug_after = -1;  // -1: off
  bool renew_each_a0 = false;
};

class Token {
 public:
  // Plugged in as device devnum.
  Token(const TokenSpec &desc, const TokenData &data, int devnum);

  const TokenSpec &desc() const { return core_.desc; }
  int devnum() const { return core_.state.devnum; }
  bool plugged() const { return core_.state.plugged != 0; }
  // The device file that shows the token (its inode); 0 while unplugged.
  ino_t device_file() const { return device_file_; }
  void set_device_file(ino_t inode) { device_file_ = inode; }
  bool read_only() const { return core_.state.read_only != 0; }
  void set_read_only(bool on) { core_.state.read_only = on; }
  Knobs &knobs() { return knobs_; }

  // A SET_REPORT carrying len bytes from process pid. unplug_now is set when
  // the token is to vanish before answering (unplug_after).
  TransferResult set_report(const uint8_t *data, size_t len, pid_t pid, uint64_t &seq, bool &unplug_now);
  // A GET_REPORT of up to len bytes into out.
  TransferResult get_report(uint8_t *out, size_t len);

  void unplug();
  void plug(int devnum);    // powered up again as device devnum, data kept
  void restore_desc();      // stored data back to the desc

  const std::deque<FrameRecord> &frames() const { return log_; }
  void clear_frames() { log_.clear(); }
  const TokenState &state() const { return core_.state; }
  uint64_t violations() const { return core_.state.violations; }
  const TokenData &data() const { return core_.state; }
  // True once after commands changed the data to keep.
  bool take_data_changed();

 private:
  enum class Form { Clear, Wrapped };
  Form classify(const Frame64 &wire, Frame64 &clear);
  Frame64 answer(const Frame64 &clear);
  void record(bool command, Form form, const Frame64 &wire, const Frame64 &clear, pid_t pid, uint64_t &seq);

  TokenCore core_;
  Knobs knobs_;
  ino_t device_file_ = 0;
  bool clear_log_off_seen_ = false;
  bool answer_pending_ = false;
  Frame64 last_answer_{};  // what GET_REPORT returns
  std::deque<FrameRecord> log_;
};

}  // namespace qksim
