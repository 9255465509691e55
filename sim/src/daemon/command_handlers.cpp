#include "command_handlers.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace qksim {

namespace {

using namespace frame;

enum class Right { None, UserOrSo, So };

constexpr uint8_t kLedOn = 0;
constexpr uint8_t kPinKindUser = 0;
constexpr size_t kPinSize = 8;
constexpr size_t kHalf = 60;
constexpr uint8_t kRetryFlagBit = 0x80;

// Offsets of the 60/60/8-byte pieces of a 128-byte RSA number.
constexpr size_t piece_offset(size_t i) { return 60 * i; }
constexpr size_t piece_size(size_t i) { return i < 2 ? 60 : 8; }

Frame64 ok() { return status_answer(status::kOk); }

bool allowed(const TokenState &s, Right r) {
  switch (r) {
    case Right::None: return true;
    case Right::UserOrSo: return s.user_verified || s.so_verified;
    case Right::So: return s.so_verified;
  }
  return false;
}

size_t area_offset(const Frame64 &c) { return static_cast<size_t>(c[kParam2]) << 8 | c[kParam3]; }

Frame64 do_random(TokenCore &, const Frame64 &) {
  Frame64 a = ok();
  if (RAND_bytes(a.data() + kData, 16) != 1) return status_answer(status::kInvalid);
  return a;
}

Frame64 do_led(TokenCore &t, const Frame64 &c) {
  t.state.led_on = c[kParam1] == kLedOn;
  t.data_changed = true;
  return ok();
}

Frame64 do_read(TokenCore &t, const Frame64 &c) {
  Frame64 a = ok();
  std::memcpy(a.data() + kData, t.state.data_area.data() + area_offset(c), c[kParam1]);
  return a;
}

Frame64 do_write(TokenCore &t, const Frame64 &c) {
  std::memcpy(t.state.data_area.data() + area_offset(c), c.data() + kData, c[kParam1]);
  t.data_changed = true;
  return ok();
}

Frame64 do_set_key(TokenCore &t, const Frame64 &c) {
  uint8_t index = c[kParam1];
  if (c[kParam2] == 0)
    std::memcpy(t.state.hmac_keys[index].data(), c.data() + kData, 32);
  else
    std::memcpy(t.state.tdes_keys[index].data(), c.data() + kData, 16);
  t.data_changed = true;
  return ok();
}

Frame64 do_set_user_pin(TokenCore &t, const Frame64 &c) {
  std::memcpy(t.state.user_pin.data(), c.data() + kData, kPinSize);
  t.state.user_attempts_left = t.state.user_attempts_max;  // a new PIN starts with all its attempts
  t.data_changed = true;
  return ok();
}

Frame64 do_hmac(TokenCore &t, const Frame64 &c) {
  Frame64 a = ok();
  unsigned int len = 0;
  const auto &key = t.state.hmac_keys[c[kParam1]];
  if (!HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), c.data() + kData, c[kParam2],
            a.data() + kData, &len))
    return status_answer(status::kInvalid);
  return a;
}

// A PIN with its attempts and the login it gives.
struct PinRef {
  const std::array<uint8_t, 8> &pin;
  uint8_t &left, &max;
  uint8_t &verified;
};

PinRef pin_of(TokenState &s, bool user) {
  if (user) return {s.user_pin, s.user_attempts_left, s.user_attempts_max, s.user_verified};
  return {s.so_pin, s.so_attempts_left, s.so_attempts_max, s.so_verified};
}

Frame64 do_verify(TokenCore &t, const Frame64 &c) {
  PinRef p = pin_of(t.state, c[kParam1] == kPinKindUser);
  if (p.left <= 0) return status_answer(status::kPinLocked);
  if (CRYPTO_memcmp(p.pin.data(), c.data() + kData, kPinSize) != 0) {
    --p.left;
    t.data_changed = true;
    Frame64 a = status_answer(status::kPinWrong);
    a[kData] = static_cast<uint8_t>(p.left & 0x0F);
    return a;
  }
  if (p.left != p.max) t.data_changed = true;
  p.left = p.max;
  p.verified = 1;
  return ok();
}

Frame64 do_log_off(TokenCore &t, const Frame64 &) {
  t.state.user_verified = t.state.so_verified = 0;
  return ok();
}

Frame64 do_serial(TokenCore &t, const Frame64 &) {
  Frame64 a = ok();
  std::copy(t.desc.serial.begin(), t.desc.serial.end(), a.begin() + kData);
  return a;
}

// High nibble: SO PIN attempts, low nibble: user PIN attempts. 0 keeps a
// count as it is; a new count also refills that PIN's attempts.
void set_count(PinRef p, uint8_t count) {
  if (count == 0) return;
  p.max = count;
  p.left = count;
}

Frame64 do_retry_counts(TokenCore &t, const Frame64 &c) {
  set_count(pin_of(t.state, false), static_cast<uint8_t>(c[kParam1] >> 4));
  set_count(pin_of(t.state, true), c[kParam1] & 0x0F);
  t.state.retry_setting = c[kParam1];
  t.state.retry_flag = c[kParam2] & kRetryFlagBit;
  t.data_changed = true;
  return ok();
}

Frame64 do_pid(TokenCore &t, const Frame64 &) {
  Frame64 a = ok();
  std::copy(t.desc.pid.begin(), t.desc.pid.end(), a.begin() + kData);
  return a;
}

Frame64 do_session_key(TokenCore &t, const Frame64 &) {
  if (t.desc.model == Model::QK10) return status_answer(status::kUnsupported);
  Frame64 a = ok();
  std::copy(t.state.session_key.begin(), t.state.session_key.end(), a.begin() + kData);
  ecb3_blocks(t.desc.transport_key, a.data() + kData, 16, true);
  return a;
}

Frame64 do_version(TokenCore &t, const Frame64 &) {
  Frame64 a = ok();
  a[kData] = static_cast<uint8_t>(t.desc.version & 0xFF);
  a[kData + 1] = static_cast<uint8_t>(t.desc.version >> 8);
  return a;
}

Frame64 do_read_ext_serial(TokenCore &t, const Frame64 &c) {
  Frame64 a = ok();
  std::memcpy(a.data() + kData, t.state.ext_serial.data() + kHalf * c[kParam3], kHalf);
  return a;
}

Frame64 do_write_ext_serial(TokenCore &t, const Frame64 &c) {
  std::memcpy(t.state.ext_serial.data() + kHalf * c[kParam3], c.data() + kData, kHalf);
  t.data_changed = true;
  return ok();
}

void put_piece(Frame64 &a, const rsa::Number &n, size_t piece) {
  std::memcpy(a.data() + kData, n.data() + piece_offset(piece), piece_size(piece));
}

void take_piece(rsa::Number &n, const Frame64 &c, size_t piece) {
  std::memcpy(n.data() + piece_offset(piece), c.data() + kData, piece_size(piece));
}

// Frame 0 generates; frames 1..3 give the modulus, 4..6 the private exponent.
Frame64 do_rsa_generate(TokenCore &t, const Frame64 &c) {
  uint8_t i = c[kParam3];
  TokenState &d = t.state;
  if (i == 0) {
    if (!rsa::generate(d.rsa_n, d.rsa_d)) return status_answer(status::kInvalid);
    d.has_rsa_n = d.has_rsa_d = 1;
    t.data_changed = true;
    return ok();
  }
  if (!d.has_rsa_n || !d.has_rsa_d) return status_answer(status::kInvalid);
  Frame64 a = ok();
  if (i <= 3) put_piece(a, d.rsa_n, i - 1u);
  else put_piece(a, d.rsa_d, i - 4u);
  return a;
}

// Three frames per part; the part is stored when its last frame arrives.
Frame64 do_rsa_load(TokenCore &t, const Frame64 &c) {
  uint8_t i = c[kParam3];
  take_piece(t.session.rsa_load, c, i);
  if (i == 2) {
    TokenState &d = t.state;
    if (c[kParam2] == 0) {
      d.rsa_n = t.session.rsa_load;
      d.has_rsa_n = 1;
    } else {
      d.rsa_d = t.session.rsa_load;
      d.has_rsa_d = 1;
    }
    OPENSSL_cleanse(t.session.rsa_load.data(), t.session.rsa_load.size());
    t.data_changed = true;
  }
  return ok();
}

// Frames 0..2 bring the input, frame 3 repeats the last piece and computes,
// frames 4..6 fetch the result.
Frame64 do_rsa_operation(TokenCore &t, const Frame64 &c) {
  uint8_t i = c[kParam3];
  TokenSession &s = t.session;
  const TokenState &d = t.state;
  if (i <= 3) {
    take_piece(s.rsa_input, c, i == 3 ? 2 : i);
    if (i < 3) return ok();
    bool is_private = c[frame::kCode] == cmd::kRsaPrivate;
    s.rsa_result_ready = false;
    if (!d.has_rsa_n || (is_private && !d.has_rsa_d)) return status_answer(status::kInvalid);
    bool done = is_private ? rsa::mod_exp(s.rsa_input, d.rsa_d, d.rsa_n, s.rsa_result)
                           : rsa::mod_exp_public(s.rsa_input, d.rsa_n, s.rsa_result);
    if (!done) return status_answer(status::kInvalid);
    s.rsa_result_ready = true;
    return ok();
  }
  if (!s.rsa_result_ready) return status_answer(status::kInvalid);
  Frame64 a = ok();
  a[kParam1] = kRsaResultMarker;
  put_piece(a, s.rsa_result, i - 4u);
  return a;
}

Frame64 do_tdes(TokenCore &t, const Frame64 &c) {
  Frame64 a = ok();
  size_t n = c[kParam2];
  std::memcpy(a.data() + kData, c.data() + kData, n);
  ecb3_blocks(t.state.tdes_keys[c[kParam1]], a.data() + kData, n, c[frame::kCode] == cmd::kTdesEncrypt);
  return a;
}

// Commands whose frames, numbered in byte 3 from 0, make up one operation;
// the token keeps its state from one frame to the next.
uint8_t last_frame(uint8_t code) {
  switch (code) {
    case cmd::kRsaGenerate: return 6;
    case cmd::kRsaLoad: return 2;
    case cmd::kRsaPublic:
    case cmd::kRsaPrivate: return 6;
    default: return 0;
  }
}

bool is_numbered(uint8_t code) { return last_frame(code) != 0; }

// Frame i > 0 of an operation continues it only right after frame i - 1 of
// the same operation (the same slot and part for a load).
bool continues_operation(const TokenSession &s, const Frame64 &c) {
  const Operation &op = s.operation;
  return op.code != 0 && c[frame::kCode] == op.code && c[kParam3] == op.next_frame && c[kParam3] != 0 &&
         (op.code != cmd::kRsaLoad || (c[kParam1] == op.slot && c[kParam2] == op.part));
}

// Whatever a broken or finished operation had built is gone: no later frame
// returns a half-made result.
void end_operation(TokenSession &s) {
  s.operation = Operation{};
  OPENSSL_cleanse(s.rsa_input.data(), s.rsa_input.size());
  OPENSSL_cleanse(s.rsa_result.data(), s.rsa_result.size());
  OPENSSL_cleanse(s.rsa_load.data(), s.rsa_load.size());
  s.rsa_result_ready = false;
}

void advance_operation(TokenSession &s, const Frame64 &c, bool ok) {
  const uint8_t code = c[frame::kCode], i = c[kParam3];
  if (!is_numbered(code)) return;
  if (!ok || i >= last_frame(code)) {
    end_operation(s);
    return;
  }
  s.operation = Operation{code, static_cast<uint8_t>(i + 1), c[kParam1], c[kParam2]};
}

struct Handler {
  uint8_t code;
  Right right;
  Frame64 (*run)(TokenCore &, const Frame64 &);
};

// Who may do what: reading and computing with stored keys is open, changing
// data needs a login, changing keys, PIN policy and the key pair needs the
// SO (the user may change their own PIN).
constexpr Handler kHandlers[] = {
    {cmd::kRandom, Right::None, do_random},
    {cmd::kLed, Right::None, do_led},
    {cmd::kRead, Right::None, do_read},
    {cmd::kWrite, Right::UserOrSo, do_write},
    {cmd::kSetKey, Right::So, do_set_key},
    {cmd::kSetUserPin, Right::UserOrSo, do_set_user_pin},
    {cmd::kHmacMd5, Right::None, do_hmac},
    {cmd::kVerifyPin, Right::None, do_verify},
    {cmd::kLogOff, Right::None, do_log_off},
    {cmd::kSerial, Right::None, do_serial},
    {cmd::kRetryCounts, Right::So, do_retry_counts},
    {cmd::kPid, Right::None, do_pid},
    {cmd::kSessionKey, Right::None, do_session_key},
    {cmd::kVersion, Right::None, do_version},
    {cmd::kReadExtSerial, Right::None, do_read_ext_serial},
    {cmd::kWriteExtSerial, Right::So, do_write_ext_serial},
    {cmd::kRsaGenerate, Right::So, do_rsa_generate},
    {cmd::kRsaLoad, Right::So, do_rsa_load},
    {cmd::kRsaPublic, Right::None, do_rsa_operation},
    {cmd::kRsaPrivate, Right::UserOrSo, do_rsa_operation},
    {cmd::kTdesEncrypt, Right::None, do_tdes},
    {cmd::kTdesDecrypt, Right::None, do_tdes},
};

Frame64 dispatch(TokenCore &core, const Frame64 &command, bool continuing) {
  for (const Handler &h : kHandlers) {
    if (h.code != command[frame::kCode]) continue;
    if (!params_valid(command)) return status_answer(status::kInvalid);
    if (!allowed(core.state, h.right)) return status_answer(status::kAccessDenied);
    // A later frame of an operation that is not in progress.
    if (is_numbered(h.code) && command[kParam3] != 0 && !continuing) return status_answer(status::kInvalid);
    return h.run(core, command);
  }
  return status_answer(status::kUnsupported);
}

}  // namespace

Frame64 status_answer(uint8_t status) {
  Frame64 a{};
  a[frame::kCode] = status;
  return a;
}

Frame64 execute_command(TokenCore &core, const Frame64 &command) {
  TokenSession &s = core.session;
  const bool continuing = continues_operation(s, command);
  if (!continuing) end_operation(s);  // any other frame breaks the one in progress
  const Frame64 answer = dispatch(core, command, continuing);
  advance_operation(s, command, answer[frame::kCode] == status::kOk);
  return answer;
}

TokenData initial_data(const TokenSpec &desc) {
  TokenData d;
  // The tokens file parser keeps the content inside the area.
  const size_t offset = std::min<size_t>(desc.data_offset, d.data_area.size());
  const size_t length = std::min(desc.data.size(), d.data_area.size() - offset);
  std::copy_n(desc.data.begin(), length, d.data_area.begin() + static_cast<long>(offset));
  d.user_pin = desc.user_pin;
  d.so_pin = desc.so_pin;
  return d;
}

void power_up(TokenCore &core) {
  OPENSSL_cleanse(&core.session, sizeof core.session);
  core.session = TokenSession{};
  TokenState &s = core.state;
  s.user_verified = s.so_verified = 0;
  // A token without randomness has no channel worth simulating.
  if (RAND_bytes(s.session_key.data(), static_cast<int>(s.session_key.size())) != 1) std::abort();
}

}  // namespace qksim
