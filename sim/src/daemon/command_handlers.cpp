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

bool allowed(const TokenSession &s, Right r) {
  switch (r) {
    case Right::None: return true;
    case Right::UserOrSo: return s.user_right || s.so_right;
    case Right::So: return s.so_right;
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
  t.data.led_on = c[kParam1] == kLedOn;
  t.data_changed = true;
  return ok();
}

Frame64 do_read(TokenCore &t, const Frame64 &c) {
  Frame64 a = ok();
  std::memcpy(a.data() + kData, t.data.data_area.data() + area_offset(c), c[kParam1]);
  return a;
}

Frame64 do_write(TokenCore &t, const Frame64 &c) {
  std::memcpy(t.data.data_area.data() + area_offset(c), c.data() + kData, c[kParam1]);
  t.data_changed = true;
  return ok();
}

Frame64 do_set_key(TokenCore &t, const Frame64 &c) {
  uint8_t index = c[kParam1];
  if (c[kParam2] == 0)
    std::memcpy(t.data.hmac_keys[index].data(), c.data() + kData, 32);
  else
    std::memcpy(t.data.tdes_keys[index].data(), c.data() + kData, 16);
  t.data_changed = true;
  return ok();
}

Frame64 do_set_user_pin(TokenCore &t, const Frame64 &c) {
  std::memcpy(t.data.user_pin.data(), c.data() + kData, kPinSize);
  t.data.user_tries.left = t.data.user_tries.max;  // a new PIN starts with all its attempts
  t.data_changed = true;
  return ok();
}

Frame64 do_hmac(TokenCore &t, const Frame64 &c) {
  Frame64 a = ok();
  unsigned int len = 0;
  const auto &key = t.data.hmac_keys[c[kParam1]];
  if (!HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), c.data() + kData, c[kParam2],
            a.data() + kData, &len))
    return status_answer(status::kInvalid);
  return a;
}

Frame64 do_verify(TokenCore &t, const Frame64 &c) {
  bool user = c[kParam1] == kPinKindUser;
  PinCounter &tries = user ? t.data.user_tries : t.data.so_tries;
  const auto &pin = user ? t.data.user_pin : t.data.so_pin;
  if (tries.left <= 0) return status_answer(status::kPinLocked);
  if (CRYPTO_memcmp(pin.data(), c.data() + kData, kPinSize) != 0) {
    --tries.left;
    t.data_changed = true;
    Frame64 a = status_answer(status::kPinWrong);
    a[kData] = static_cast<uint8_t>(tries.left & 0x0F);
    return a;
  }
  if (tries.left != tries.max) t.data_changed = true;
  tries.left = tries.max;
  (user ? t.session.user_right : t.session.so_right) = true;
  return ok();
}

Frame64 do_log_off(TokenCore &t, const Frame64 &) {
  t.session.user_right = t.session.so_right = false;
  return ok();
}

Frame64 do_serial(TokenCore &t, const Frame64 &) {
  Frame64 a = ok();
  std::copy(t.desc.serial.begin(), t.desc.serial.end(), a.begin() + kData);
  return a;
}

// High nibble: SO PIN attempts, low nibble: user PIN attempts. 0 keeps a
// count as it is; a new count also refills that PIN's attempts.
void set_count(PinCounter &tries, int count) {
  if (count == 0) return;
  tries.max = count;
  tries.left = count;
}

Frame64 do_retry_counts(TokenCore &t, const Frame64 &c) {
  set_count(t.data.so_tries, c[kParam1] >> 4);
  set_count(t.data.user_tries, c[kParam1] & 0x0F);
  t.data.retry_setting = c[kParam1];
  t.data.retry_flag = c[kParam2] & kRetryFlagBit;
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
  std::copy(t.session.session_key.begin(), t.session.session_key.end(), a.begin() + kData);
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
  std::memcpy(a.data() + kData, t.data.ext_serial.data() + kHalf * c[kParam3], kHalf);
  return a;
}

Frame64 do_write_ext_serial(TokenCore &t, const Frame64 &c) {
  std::memcpy(t.data.ext_serial.data() + kHalf * c[kParam3], c.data() + kData, kHalf);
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
  TokenData &d = t.data;
  if (i == 0) {
    if (!rsa::generate(d.rsa_n, d.rsa_d)) return status_answer(status::kInvalid);
    d.has_modulus = d.has_private_exponent = true;
    t.data_changed = true;
    return ok();
  }
  if (!d.has_modulus || !d.has_private_exponent) return status_answer(status::kInvalid);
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
    TokenData &d = t.data;
    if (c[kParam2] == 0) {
      d.rsa_n = t.session.rsa_load;
      d.has_modulus = true;
    } else {
      d.rsa_d = t.session.rsa_load;
      d.has_private_exponent = true;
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
  TokenData &d = t.data;
  if (i <= 3) {
    take_piece(s.rsa_input, c, i == 3 ? 2 : i);
    if (i < 3) return ok();
    bool is_private = c[frame::kCode] == cmd::kRsaPrivate;
    s.rsa_result_ready = false;
    if (!d.has_modulus || (is_private && !d.has_private_exponent)) return status_answer(status::kInvalid);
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
  ecb3_blocks(t.data.tdes_keys[c[kParam1]], a.data() + kData, n, c[frame::kCode] == cmd::kTdesEncrypt);
  return a;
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

}  // namespace

Frame64 status_answer(uint8_t status) {
  Frame64 a{};
  a[frame::kCode] = status;
  return a;
}

Frame64 execute_command(TokenCore &core, const Frame64 &command) {
  for (const Handler &h : kHandlers) {
    if (h.code != command[frame::kCode]) continue;
    if (!params_valid(command)) return status_answer(status::kInvalid);
    if (!allowed(core.session, h.right)) return status_answer(status::kAccessDenied);
    return h.run(core, command);
  }
  return status_answer(status::kUnsupported);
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
  // A token without randomness has no channel worth simulating.
  if (RAND_bytes(core.session.session_key.data(), static_cast<int>(core.session.session_key.size())) != 1)
    std::abort();
}

}  // namespace qksim
