#include "daemon.h"

#include <sys/file.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "../common/socket_io.h"
#include "state_store.h"
#include "usb_descriptors.h"

namespace qksim {

namespace {

using proto::Op;

// Device numbers of a bus as the kernel hands them out: 1 is the root hub,
// each new device takes the next free number after the last one given,
// wrapping round after 127.
constexpr int kFirstDevnum = 2, kLastDevnum = 127;
constexpr size_t kMaxTokens = kLastDevnum - kFirstDevnum + 1;

template <typename T>
void put_bytes(const T *items, size_t n, std::vector<uint8_t> &out) {
  static_assert(std::is_trivially_copyable_v<T>);
  out.resize(n * sizeof(T));
  if (n) std::memcpy(out.data(), items, out.size());
}

// Two simulators writing one state folder would each overwrite the other's
// changes. The lock goes with this process, so a killed simulator leaves
// the folder free.
bool lock_state_folder(const PrivateFolder &folder, std::string &error) {
  if (flock(folder.fd(), LOCK_EX | LOCK_NB) == 0) return true;
  error = errno == EWOULDBLOCK
              ? folder.path() + ": in use by another simulator (it keeps its tokens' state there); end that one first"
                                " or give this one another folder"
              : folder.path() + ": cannot lock: " + std::strerror(errno);
  return false;
}

void count_pause(PauseCounts &c, int32_t kind, uint64_t amount) {
  constexpr uint64_t kMicrosPerSecond = 1000000;
  if (kind == proto::kSleep) {
    ++c.sleeps;
    c.sleep_seconds += amount;
    if (amount >= 1) ++c.long_pauses;
  } else {
    ++c.usleeps;
    c.usleep_micros += amount;
    if (amount >= kMicrosPerSecond) ++c.long_pauses;
  }
}

void put_records(const std::deque<FrameRecord> &log, std::vector<uint8_t> &out) {
  const std::vector<FrameRecord> records(log.begin(), log.end());
  put_bytes(records.data(), records.size(), out);
}

}  // namespace

bool Daemon::start(const DaemonConfig &config, std::string &error) {
  config_ = config;
  devfs_ = std::make_unique<DevfsTree>(config.devfs, config.staging);
  if (!devfs_->create(error)) return false;
  if (!config.state_dir.empty()) {
    state_folder_ = std::make_unique<PrivateFolder>();
    if (!state_folder_->open(config.state_dir, true, error) || !lock_state_folder(*state_folder_, error)) return false;
  }
  if (config.tokens.size() > kMaxTokens) {
    error = "at most " + std::to_string(kMaxTokens) + " tokens on the simulated bus";
    return false;
  }
  for (size_t i = 0; i < config.tokens.size(); ++i) {
    const TokenSpec &desc = config.tokens[i];
    TokenData data = initial_data(desc);
    if (state_folder_) {
      std::string why;
      if (!state_store::load(*state_folder_, static_cast<int>(i), data, why) && !why.empty()) {
        error = why;
        return false;
      }
    }
    auto token = std::make_unique<Token>(desc, data, kFirstDevnum + static_cast<int>(i));
    if (!show(*token, error)) return false;
    tokens_.push_back(std::move(token));
  }
  next_devnum_ = kFirstDevnum + static_cast<int>(tokens_.size());
  return true;
}

Token *Daemon::token_at(int index) {
  if (index < 0 || static_cast<size_t>(index) >= tokens_.size()) return nullptr;
  return tokens_[static_cast<size_t>(index)].get();
}

// A descriptor keeps the device it was opened on: a file removed and made
// again under the same name (a later device with that number) is another
// device, told by its inode.
Token *Daemon::token_by_device(const proto::Request &req, int &index) {
  if (req.a[0] != DevfsTree::kBus) return nullptr;
  for (size_t i = 0; i < tokens_.size(); ++i) {
    Token &t = *tokens_[i];
    if (t.plugged() && t.devnum() == req.a[1] && t.device_file() == req.device_file) {
      index = static_cast<int>(i);
      return &t;
    }
  }
  return nullptr;
}

int Daemon::free_devnum() {
  for (size_t tries = 0; tries < kMaxTokens; ++tries) {
    const int n = next_devnum_;
    next_devnum_ = n >= kLastDevnum ? kFirstDevnum : n + 1;
    bool taken = false;
    for (const auto &t : tokens_) taken = taken || (t->plugged() && t->devnum() == n);
    if (!taken) return n;
  }
  return -1;  // not reached: the bus holds at most kMaxTokens tokens
}

void Daemon::unplug(Token &t) {
  if (!t.plugged()) return;  // its number may belong to another device by now
  t.unplug();
  devfs_->remove_device(t.devnum());
}

bool Daemon::show(Token &t, std::string &error) {
  ino_t inode = 0;
  const bool ok = devfs_->add_device(
      t.devnum(), usb::device_file(t.desc(), config_.identity.vendor_id, config_.identity.product_id), t.read_only(),
      inode, error);
  t.set_device_file(ok ? inode : 0);
  return ok;
}

// A new enumeration: the next device number, a new device file.
void Daemon::plug(Token &t) {
  if (t.plugged()) return;
  t.plug(free_devnum());
  std::string error;
  if (!show(t, error)) std::fprintf(stderr, "qksimd: %s\n", error.c_str());
}

// As the bus shows a power cycle: the device goes and comes back as a new
// one. What the token stores survives, as it survives a power loss.
void Daemon::power_cycle(Token &t, bool restore_desc) {
  unplug(t);
  if (restore_desc) t.restore_desc();
  plug(t);
}

void Daemon::persist(Token &t, int index) {
  if (!t.take_data_changed() || !state_folder_) return;
  std::string error;
  if (!state_store::save(*state_folder_, index, t.data(), error)) std::fprintf(stderr, "qksimd: %s\n", error.c_str());
}

void Daemon::usb_control(const proto::Request &req, const std::vector<uint8_t> &in, proto::Response &resp,
                         std::vector<uint8_t> &out) {
  usb::Setup s;
  s.request_type = static_cast<uint8_t>(req.a[2]);
  s.request = static_cast<uint8_t>(req.a[3]);
  s.value = static_cast<uint16_t>(req.a[4]);
  s.index = static_cast<uint16_t>(req.a[5]);
  s.length = static_cast<uint16_t>(req.a[6]);
  std::unique_lock<std::mutex> lock(mu_);
  int index = -1;
  Token *t = token_by_device(req, index);
  if (t && usb::is_get_report(s) && t->knobs().delay_ms > 0) {
    // A slow token: the transfer blocks, other processes may go on meanwhile
    // (and may unplug or power-cycle it).
    int ms = t->knobs().delay_ms;
    lock.unlock();
    io::pause_ms(ms);
    lock.lock();
    t = token_by_device(req, index);
  }
  if (!t) {
    resp.result = -1;
    resp.err = ENODEV;
    return;
  }
  bool unplug_now = false;
  TransferResult r = usb::control_transfer(*t, config_.identity, s, in, out, req.pid, seq_, unplug_now);
  if (unplug_now) unplug(*t);
  persist(*t, index);
  resp.result = r.result;
  resp.err = r.err;
}

bool Daemon::control(const proto::Request &req, Token &t, int index, proto::Response &resp,
                     std::vector<uint8_t> &out) {
  Knobs &k = t.knobs();
  const int32_t *a = req.a;
  switch (static_cast<Op>(req.op)) {
    case Op::Frames: put_records(t.frames(), out); break;
    case Op::ClearFrames: t.clear_frames(); break;
    case Op::State: put_bytes(&t.state(), 1, out); break;
    // errno 0 would read as a transfer of 0 bytes in libusb.
    case Op::FailGet: k.fail_get = a[0], k.fail_get_errno = a[1] > 0 ? a[1] : EPIPE; break;
    case Op::FailSet: k.fail_set = a[0], k.fail_set_errno = a[1] > 0 ? a[1] : EIO; break;
    case Op::ShortSet: k.short_set_bytes = a[0], k.short_set_times = a[1]; break;
    case Op::ShortAnswer: k.short_answer_bytes = a[0], k.short_answer_times = a[1]; break;
    case Op::ForceStatus: {
      ForcedStatus f{static_cast<uint8_t>(a[0]), static_cast<uint8_t>(a[1]), a[2], a[3]};
      std::erase_if(k.forced, [&f](const ForcedStatus &g) { return g.command == f.command; });
      if (f.times != 0) k.forced.push_back(f);
      break;
    }
    case Op::DelayAnswers: k.delay_ms = a[0] < 0 ? 0 : a[0]; break;
    case Op::Unplug: unplug(t); break;
    case Op::UnplugAfter: k.unplug_after = a[0] < 0 ? -1 : a[0]; break;
    case Op::Plug: plug(t); break;
    case Op::RenewEachA0: k.renew_each_a0 = a[0] != 0; break;
    case Op::ReadOnly:
      t.set_read_only(a[0] != 0);
      if (t.plugged()) devfs_->set_read_only(t.devnum(), t.read_only());
      break;
    case Op::PowerCycle:
      power_cycle(t, a[0] != 0);
      persist(t, index);
      break;
    case Op::Violations: resp.value = t.violations(); break;
    default: return false;
  }
  return true;
}

void Daemon::handle(const proto::Request &req, const std::vector<uint8_t> &in, proto::Response &resp,
                    std::vector<uint8_t> &out) {
  resp.result = 0;
  resp.err = 0;
  out.clear();
  switch (static_cast<Op>(req.op)) {
    case Op::Ping: return;
    case Op::Shutdown: stop_ = true; return;
    case Op::UsbControl: usb_control(req, in, resp, out); return;
    case Op::ReportPause: {
      std::lock_guard<std::mutex> lock(mu_);
      count_pause(pauses_, req.a[0], req.a[1] < 0 ? 0 : static_cast<uint64_t>(req.a[1]));
      return;
    }
    case Op::PausesSeen: {
      std::lock_guard<std::mutex> lock(mu_);
      put_bytes(&pauses_, 1, out);
      return;
    }
    case Op::ResetPauses: {
      std::lock_guard<std::mutex> lock(mu_);
      put_bytes(&pauses_, 1, out);
      pauses_ = {};
      return;
    }
    case Op::TokenCount: resp.value = tokens_.size(); return;
    default: break;
  }
  std::lock_guard<std::mutex> lock(mu_);
  Token *t = token_at(req.token);
  if (!t || !control(req, *t, req.token, resp, out)) {
    resp.result = -1;
    resp.err = t ? EINVAL : ENOENT;
  }
}

}  // namespace qksim
