#include "token_model.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "command_handlers.h"

namespace qksim {

namespace {

constexpr size_t kLogLimit = 200000;  // oldest records go first beyond this

bool body_is(const Frame64 &f, uint8_t code, uint8_t first) {
  if (f[frame::kCode] != code || f[1] != first) return false;
  return std::all_of(f.begin() + 2, f.end(), [](uint8_t b) { return b == 0; });
}

// The two frames a QK210 always takes in the clear: the session key request
// of discovery and the library's log-off with flag 1.
bool is_clear_session_request(const Frame64 &f) { return body_is(f, cmd::kSessionKey, 0); }
bool is_clear_log_off(const Frame64 &f) { return body_is(f, cmd::kLogOff, 1); }

}  // namespace

Token::Token(const TokenSpec &desc, const TokenData &data, int devnum) {
  core_.desc = desc;
  static_cast<TokenData &>(core_.state) = data;
  core_.state.model = desc.model;
  core_.state.version = desc.version;
  core_.state.pid = desc.pid;
  core_.state.serial = desc.serial;
  core_.state.devnum = static_cast<uint8_t>(devnum);
  core_.state.read_only = desc.read_only;
  power_up(core_);
}

Token::Form Token::classify(const Frame64 &wire, Frame64 &clear) {
  clear = wire;
  if (core_.desc.model == Model::QK10) return Form::Clear;
  if (is_clear_session_request(wire)) return Form::Clear;
  if (is_clear_log_off(wire)) {
    clear_log_off_seen_ = true;
    return Form::Clear;
  }
  Frame64 unwrapped = wire;
  unwrap_body(core_.state.session_key, unwrapped);
  // After a clear log-off the host may go on in the clear: a frame that is
  // only valid as it stands is taken as it stands.
  if (clear_log_off_seen_ && !layout_valid(unwrapped) && layout_valid(wire)) return Form::Clear;
  clear = unwrapped;
  return Form::Wrapped;
}

Frame64 Token::answer(const Frame64 &clear) {
  uint8_t code = clear[frame::kCode];
  for (auto it = knobs_.forced.begin(); it != knobs_.forced.end(); ++it) {
    if (it->command != code) continue;
    if (it->skip > 0) {
      --it->skip;
      break;
    }
    Frame64 a = status_answer(it->status);
    if (it->times > 0 && --it->times == 0) knobs_.forced.erase(it);
    return a;
  }
  if (code == cmd::kSessionKey && knobs_.renew_each_a0 && core_.desc.model == Model::QK210)
    RAND_bytes(core_.state.session_key.data(), static_cast<int>(core_.state.session_key.size()));
  return execute_command(core_, clear);
}

void Token::record(bool command, Form form, const Frame64 &wire, const Frame64 &clear, pid_t pid,
                   uint64_t &seq) {
  if (log_.size() >= kLogLimit) log_.pop_front();
  FrameRecord r;
  r.seq = ++seq;
  r.command = command;
  r.wrapped = form == Form::Wrapped;
  r.wire = wire;
  r.clear = clear;
  r.pid = pid;
  log_.push_back(r);
}

TransferResult Token::set_report(const uint8_t *data, size_t len, pid_t pid, uint64_t &seq,
                                 bool &unplug_now) {
  unplug_now = false;
  if (!plugged()) return {-1, ENODEV};
  if (knobs_.fail_set > 0) {
    --knobs_.fail_set;
    return {-1, knobs_.fail_set_errno};
  }
  if (len != frame::kSize) return {-1, EPIPE};
  if (knobs_.short_set_times > 0) {
    // The report does not arrive whole, so the token takes no command.
    --knobs_.short_set_times;
    return {std::min(knobs_.short_set_bytes, static_cast<int>(len)), 0};
  }
  if (answer_pending_) ++core_.state.violations;
  Frame64 wire, clear;
  std::memcpy(wire.data(), data, frame::kSize);
  Form form = classify(wire, clear);
  record(true, form, wire, clear, pid, seq);

  if (knobs_.unplug_after == 0) {
    knobs_.unplug_after = -1;
    unplug_now = true;
    return {static_cast<int>(len), 0};
  }
  if (knobs_.unplug_after > 0) --knobs_.unplug_after;

  Frame64 reply = answer(clear);
  Frame64 reply_wire = reply;
  if (form == Form::Wrapped) wrap_body(core_.state.session_key, reply_wire);
  record(false, form, reply_wire, reply, pid, seq);
  last_answer_ = reply_wire;
  answer_pending_ = true;
  return {static_cast<int>(len), 0};
}

TransferResult Token::get_report(uint8_t *out, size_t len) {
  if (!plugged()) return {-1, ENODEV};
  if (knobs_.fail_get > 0) {
    --knobs_.fail_get;
    return {-1, knobs_.fail_get_errno};
  }
  size_t n = std::min(len, frame::kSize);
  if (knobs_.short_answer_times > 0) {
    --knobs_.short_answer_times;
    n = std::min(n, static_cast<size_t>(std::max(knobs_.short_answer_bytes, 0)));
  }
  std::memcpy(out, last_answer_.data(), n);
  answer_pending_ = false;
  return {static_cast<int>(n), 0};
}

void Token::unplug() {
  core_.state.plugged = 0;
  answer_pending_ = false;
  device_file_ = 0;
}

void Token::plug(int devnum) {
  core_.state.plugged = 1;
  core_.state.devnum = static_cast<uint8_t>(devnum);
  answer_pending_ = false;
  last_answer_ = {};
  clear_log_off_seen_ = false;
  power_up(core_);
}

void Token::restore_desc() {
  static_cast<TokenData &>(core_.state) = initial_data(core_.desc);
  core_.data_changed = true;
}

bool Token::take_data_changed() {
  bool changed = core_.data_changed;
  core_.data_changed = false;
  return changed;
}

}  // namespace qksim
