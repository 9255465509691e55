#include "ctl_print.h"

#include <string>

#include "../common/token_codes.h"
#include "ctl_names.h"

namespace qksim::ctl {

namespace {

constexpr uint8_t kPrivateExponentPart = 1;  // byte 2 of an RSA key load
constexpr uint8_t kFirstExponentFrame = 4;   // byte 3 of a key generation

const char *model_name(Model m) { return m == Model::QK10 ? "QK10" : "QK210"; }
const char *yes_no(uint8_t v) { return v ? "yes" : "no"; }

template <size_t N>
std::string hex(const std::array<uint8_t, N> &a) {
  std::string s;
  char buf[4];
  for (uint8_t b : a) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    s += buf;
  }
  return s;
}

std::string device(const TokenState &s) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "001/%03u", static_cast<unsigned>(s.devnum));
  return buf;
}

std::string logins(const TokenState &s) {
  if (s.user_verified && s.so_verified) return "user and SO";
  if (s.user_verified) return "user";
  return s.so_verified ? "SO" : "none";
}

// Whether a frame carries a PIN or key: PIN verifications and changes, key
// stores, the private exponent going in (key load) or out (generation).
bool carries_secret(const Frame64 &command, bool is_answer) {
  uint8_t code = command[frame::kCode];
  if (is_answer) return code == cmd::kRsaGenerate && command[frame::kParam3] >= kFirstExponentFrame;
  if (code == cmd::kRsaLoad) return command[frame::kParam2] == kPrivateExponentPart;
  return code == cmd::kVerifyPin || code == cmd::kSetUserPin || code == cmd::kSetKey;
}

// The bytes up to the last that is not zero (at least the four header bytes).
std::string frame_bytes(const Frame64 &f, bool secret) {
  size_t end = secret ? frame::kData : frame::kSize;
  while (!secret && end > frame::kData && f[end - 1] == 0) --end;
  std::string s;
  char buf[4];
  for (size_t i = 0; i < end; ++i) {
    std::snprintf(buf, sizeof buf, "%s%02x", i ? " " : "", f[i]);
    s += buf;
  }
  if (secret) return s + " [" + std::to_string(frame::kSize - end) + " bytes not shown: PIN or key]";
  if (end < frame::kSize) s += " +" + std::to_string(frame::kSize - end) + " zero bytes";
  return s;
}

}  // namespace

void print_list(const std::vector<TokenState> &tokens, std::FILE *out) {
  for (size_t t = 0; t < tokens.size(); ++t) {
    const TokenState &s = tokens[t];
    std::fprintf(out, "%zu  %-5s  pid %s  serial %s  %s  %-9s  %-9s  user PIN %u/%u  SO PIN %u/%u  logged in: %s\n", t,
                 model_name(s.model), hex(s.pid).c_str(), hex(s.serial).c_str(), device(s).c_str(),
                 s.plugged ? "plugged" : "unplugged", s.read_only ? "read-only" : "writable", s.user_attempts_left,
                 s.user_attempts_max, s.so_attempts_left, s.so_attempts_max, logins(s).c_str());
  }
}

void print_state(const TokenState &s, std::FILE *out) {
  std::fprintf(out,
               "model=%s\npid=%s\nserial=%s\nversion=%04x\ndevice=%s\nplugged=%s\nread_only=%s\n"
               "user_attempts_left=%u\nuser_attempts_max=%u\nso_attempts_left=%u\nso_attempts_max=%u\n"
               "user_logged_in=%s\nso_logged_in=%s\nled=%s\nmodulus=%s\nprivate_exponent=%s\nviolations=%llu\n",
               model_name(s.model), hex(s.pid).c_str(), hex(s.serial).c_str(), static_cast<unsigned>(s.version),
               device(s).c_str(), yes_no(s.plugged), yes_no(s.read_only), s.user_attempts_left, s.user_attempts_max,
               s.so_attempts_left, s.so_attempts_max, yes_no(s.user_verified), yes_no(s.so_verified),
               s.led_on ? "on" : "off", yes_no(s.has_rsa_n), yes_no(s.has_rsa_d),
               static_cast<unsigned long long>(s.violations));
}

void print_pauses(const PauseCounts &c, std::FILE *out) {
  std::fprintf(out, "sleeps=%llu\nsleep_seconds=%llu\nusleeps=%llu\nusleep_micros=%llu\nlong_pauses=%llu\n",
               static_cast<unsigned long long>(c.sleeps), static_cast<unsigned long long>(c.sleep_seconds),
               static_cast<unsigned long long>(c.usleeps), static_cast<unsigned long long>(c.usleep_micros),
               static_cast<unsigned long long>(c.long_pauses));
}

void print_frames(const std::vector<FrameRecord> &frames, bool wire, std::FILE *out) {
  Frame64 command{};  // the clear command an answer belongs to
  for (const FrameRecord &r : frames) {
    if (r.command) command = r.clear;
    uint8_t head = r.clear[frame::kCode];
    const char *name = r.command ? command_name(head) : status_name(head);
    bool secret = carries_secret(command, !r.command);
    std::fprintf(out, "%llu pid %d %-7s %-7s %-16s %s\n", static_cast<unsigned long long>(r.seq), r.pid,
                 r.command ? "command" : "answer", r.wrapped ? "wrapped" : "clear", name,
                 frame_bytes(wire ? r.wire : r.clear, secret).c_str());
  }
}

}  // namespace qksim::ctl
