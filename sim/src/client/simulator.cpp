#include "qksim/simulator.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "../common/daemon_process.h"
#include "../common/protocol.h"
#include "../common/tokens_file.h"

namespace qksim {

using proto::Op;

struct Simulator::Impl {
  DaemonProcess daemon;
  Options options;
  pid_t owner = 0;
  size_t token_count = 0;

  proto::Response call(Op op, int token, std::initializer_list<int32_t> args = {},
                       std::vector<uint8_t> *in = nullptr) const {
    proto::Request req{};
    req.op = static_cast<uint16_t>(op);
    req.token = token;
    size_t i = 0;
    for (int32_t a : args) req.a[i++] = a;
    proto::Response resp{};
    std::vector<uint8_t> sink;
    std::string error;
    if (!daemon_call(daemon.socket, req, {}, resp, in ? *in : sink, error)) throw std::runtime_error(error);
    if (resp.result < 0)
      throw std::runtime_error("simulator refused the request for token " + std::to_string(token) + ": " +
                               std::strerror(resp.err));
    return resp;
  }
};

namespace {

std::string daemon_path() {
  const char *env = std::getenv("QKSIMD");
  return env && *env ? env : QKSIM_DAEMON_PATH;
}

}  // namespace

Simulator::Simulator(std::vector<TokenSpec> tokens, Options options) : impl_(new Impl) {
  impl_->options = options;
  impl_->owner = getpid();
  impl_->token_count = tokens.size();
  std::string root, error;
  if (!make_instance_root(root, error)) {
    delete impl_;
    throw std::runtime_error(error);
  }
  std::string tokens_path = root + "/tokens.conf";
  if (!write_private_file(tokens_path, tokens_file::format(tokens), error) ||
      !start_daemon(daemon_path(), root, tokens_path, options.state_dir, impl_->daemon, error)) {
    impl_->daemon.root = root;
    stop_daemon(impl_->daemon);
    delete impl_;
    throw std::runtime_error("cannot start the token simulator: " + error);
  }
  export_env();
}

Simulator::~Simulator() {
  // A forked child that leaves through exit() must not take the parent's
  // simulator down with it.
  if (getpid() == impl_->owner) {
    const char *dev = std::getenv("USB_DEVFS_PATH");
    if (dev && impl_->daemon.devfs == dev) {
      unsetenv("USB_DEVFS_PATH");
      unsetenv("QKSIM_SOCKET");
    }
    stop_daemon(impl_->daemon);
  }
  delete impl_;
}

const std::string &Simulator::root() const { return impl_->daemon.root; }
const std::string &Simulator::devfs_path() const { return impl_->daemon.devfs; }
const std::string &Simulator::socket_path() const { return impl_->daemon.socket; }

void Simulator::export_env() const {
  setenv("USB_DEVFS_PATH", impl_->daemon.devfs.c_str(), 1);
  setenv("QKSIM_SOCKET", impl_->daemon.socket.c_str(), 1);
  if (impl_->options.real_sleep) setenv("QKSIM_REAL_SLEEP", "1", 1);
}

std::vector<FrameRecord> Simulator::frames(int t) const {
  std::vector<uint8_t> in;
  impl_->call(Op::Frames, t, {}, &in);
  std::vector<FrameRecord> out(in.size() / sizeof(proto::WireFrameRecord));
  for (size_t i = 0; i < out.size(); ++i) {
    proto::WireFrameRecord w;
    std::memcpy(&w, in.data() + i * sizeof w, sizeof w);
    FrameRecord &r = out[i];
    r.seq = w.seq;
    r.command = w.command != 0;
    r.wrapped = w.wrapped != 0;
    std::memcpy(r.wire.data(), w.wire, 64);
    std::memcpy(r.clear.data(), w.clear, 64);
    r.pid = w.pid;
  }
  return out;
}

void Simulator::clear_frames(int t) { impl_->call(Op::ClearFrames, t); }

TokenState Simulator::state(int t) const {
  std::vector<uint8_t> in;
  impl_->call(Op::State, t, {}, &in);
  proto::WireTokenState w;
  if (in.size() != sizeof w) throw std::runtime_error("simulator sent a state of unexpected size");
  std::memcpy(&w, in.data(), sizeof w);
  TokenState s;
  std::memcpy(s.pid.data(), w.pid, 4);
  s.data_area.assign(w.data_area, w.data_area + sizeof w.data_area);
  std::memcpy(s.hmac_keys.data(), w.hmac_keys, sizeof w.hmac_keys);
  std::memcpy(s.tdes_keys.data(), w.tdes_keys, sizeof w.tdes_keys);
  std::memcpy(s.user_pin.data(), w.user_pin, 8);
  std::memcpy(s.so_pin.data(), w.so_pin, 8);
  s.user_attempts_left = w.user_attempts_left;
  s.so_attempts_left = w.so_attempts_left;
  s.retry_setting = w.retry_setting;
  s.retry_flag = w.retry_flag;
  s.led_on = w.led_on != 0;
  s.user_verified = w.user_verified != 0;
  s.so_verified = w.so_verified != 0;
  std::memcpy(s.ext_serial.data(), w.ext_serial, sizeof w.ext_serial);
  if (w.has_rsa & 1) s.rsa_n.assign(w.rsa_n, w.rsa_n + 128);
  if (w.has_rsa & 2) s.rsa_d.assign(w.rsa_d, w.rsa_d + 128);
  std::memcpy(s.session_key.data(), w.session_key, 16);
  s.violations = w.violations;
  return s;
}

void Simulator::fail_get_report(int t, int times, int err) { impl_->call(Op::FailGet, t, {times, err}); }
void Simulator::fail_set_report(int t, int times, int err) { impl_->call(Op::FailSet, t, {times, err}); }
void Simulator::short_set_report(int t, int bytes, int times) { impl_->call(Op::ShortSet, t, {bytes, times}); }
void Simulator::short_answer(int t, int bytes, int times) { impl_->call(Op::ShortAnswer, t, {bytes, times}); }
void Simulator::force_status(int t, uint8_t command, uint8_t status, int skip, int times) {
  impl_->call(Op::ForceStatus, t, {command, status, skip, times});
}
void Simulator::delay_answers(int t, int ms) { impl_->call(Op::DelayAnswers, t, {ms}); }
void Simulator::unplug(int t) { impl_->call(Op::Unplug, t); }
void Simulator::unplug_after(int t, int commands) { impl_->call(Op::UnplugAfter, t, {commands}); }
void Simulator::plug(int t) { impl_->call(Op::Plug, t); }
void Simulator::renew_session_key_each_a0(int t, bool on) { impl_->call(Op::RenewEachA0, t, {on ? 1 : 0}); }
void Simulator::set_read_only(int t, bool on) { impl_->call(Op::ReadOnly, t, {on ? 1 : 0}); }
void Simulator::power_cycle(int t) { impl_->call(Op::PowerCycle, t); }
uint64_t Simulator::violations(int t) const { return impl_->call(Op::Violations, t).value; }
uint64_t Simulator::pauses_seen() const { return impl_->call(Op::PausesSeen, -1).value; }

PauseCounts pause_counts() {
  using Fn = void (*)(uint64_t *);
  auto fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "qksim_pause_counts"));
  PauseCounts c;
  if (!fn) return c;
  uint64_t v[4] = {};
  fn(v);
  c.sleeps = v[0];
  c.sleep_seconds = v[1];
  c.usleeps = v[2];
  c.usleep_micros = v[3];
  return c;
}

void reset_pause_counts() {
  using Fn = void (*)();
  auto fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "qksim_reset_pause_counts"));
  if (fn) fn();
}

}  // namespace qksim
