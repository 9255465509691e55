#include "token_model.h"

#include <cstring>

#include "qktoken.h"

namespace qkfuzz {
namespace {

constexpr unsigned char kStatusOk = 0x8C;
constexpr unsigned char kSessionKeyCommand = 0xA0;
constexpr unsigned char kPidCommand = 0x46;
constexpr unsigned char kLogOffCommand = 0x42;

// A log-off with flag 1 always travels in the clear: 0x42 0x01 and zeros.
bool is_clear_logoff(const unsigned char wire[kFrame]) {
  if (wire[0] != kLogOffCommand || wire[1] != 1) return false;
  for (std::size_t i = 2; i < kFrame; ++i) {
    if (wire[i] != 0) return false;
  }
  return true;
}

// Commands carrying PINs or keys come wrapped whenever a session key exists,
// also after a clear log-off.
bool carries_secret(unsigned char code) {
  return code == 0x3E || code == 0x3F || code == 0x41 || code == 0xA4 || code == 0xA5;
}

// The token's side of the session key exchange and of the frame cipher,
// built on the library's own block primitive.
// Two-key triple DES K1, K2, K1 as a 24-byte key.
void expand_key16(const unsigned char k16[16], unsigned char k24[24]) {
  std::memcpy(k24, k16, 16);
  std::memcpy(k24 + 16, k16, 8);
}

void channel_from_session_key(const unsigned char session[16], Channel &out) {
  expand_key16(session, out.key);
  out.on = true;
}

void wrap_session_key(const unsigned char session[16], unsigned char out[16]) {
  unsigned char k24[24];
  expand_key16(kTransportKey, k24);
  MY_ecb3_encrypt(session, out, k24, 1);
  MY_ecb3_encrypt(session + 8, out + 8, k24, 1);
}

void unwrap_session_key(const unsigned char wrapped[16], unsigned char out[16]) {
  unsigned char k24[24];
  expand_key16(kTransportKey, k24);
  MY_ecb3_encrypt(wrapped, out, k24, 0);
  MY_ecb3_encrypt(wrapped + 8, out + 8, k24, 0);
}

void wrap_body(const Channel &c, unsigned char frame[kFrame]) {
  TDesEncrypt(frame + 1, frame + 1, 63, c.key);
}

void unwrap_body(const Channel &c, unsigned char frame[kFrame]) {
  TDesDecrypt(frame + 1, frame + 1, 63, c.key);
}

}  // namespace

TokenModel::TokenModel(const unsigned char pid[4]) { std::memcpy(pid_, pid, sizeof pid_); }

void TokenModel::reset(std::size_t n) { devices_.assign(n, Device{}); }

TokenModel::Device &TokenModel::at(int dev) {
  if (dev < 0 || static_cast<std::size_t>(dev) >= devices_.size()) fail("no such device", "TokenModel");
  return devices_[static_cast<std::size_t>(dev)];
}

const TokenModel::Device &TokenModel::at(int dev) const {
  if (dev < 0 || static_cast<std::size_t>(dev) >= devices_.size()) fail("no such device", "TokenModel");
  return devices_[static_cast<std::size_t>(dev)];
}

void TokenModel::opened(int dev) {
  Device &d = at(dev);
  d.fresh = true;
  d.channel.on = d.have_session;
}

void TokenModel::received(int dev, const unsigned char wire[kFrame]) {
  Device &d = at(dev);
  // Discovery's probe starts with the session key exchange, in the clear.
  // It renews the session key; a token that refuses it counts as a QK10.
  if (d.fresh && wire[0] == kSessionKeyCommand) {
    d.channel.on = false;
    d.have_session = false;
  }
  d.fresh = false;
  std::memcpy(d.last, wire, kFrame);
  d.last_wrapped = false;
  if (is_clear_logoff(wire)) {
    d.channel.on = false;
  } else if (d.channel.on || (d.have_session && carries_secret(wire[0]))) {
    unwrap_body(d.channel, d.last);
    d.last_wrapped = true;
  }
}

const unsigned char *TokenModel::last(int dev) const { return at(dev).last; }

bool TokenModel::channel_on(int dev) const { return at(dev).channel.on; }

void TokenModel::fill_data(int dev, unsigned char frame[kFrame]) const {
  const Device &d = at(dev);
  const unsigned char code = d.last[0];
  if (code == kPidCommand) {
    std::memcpy(frame + 4, pid_, sizeof pid_);
  } else if (code == kSessionKeyCommand) {
    // Device 0's key starts with a zero byte: the channel must still go on.
    unsigned char session[16];
    for (std::size_t i = 0; i < sizeof session; ++i) {
      session[i] = static_cast<unsigned char>(dev * 0x35 + static_cast<int>(i) * 0x1D);
    }
    wrap_session_key(session, frame + 4);
  } else {
    for (std::size_t i = 4; i < kFrame; ++i) {
      frame[i] = static_cast<unsigned char>(code + dev * 31 + static_cast<int>(i) * 7);
    }
  }
}

void TokenModel::seal(int dev, unsigned char frame[kFrame], int count, bool wrap) {
  Device &d = at(dev);
  // The library refuses a short answer whole: it learns nothing from it.
  if (count < static_cast<int>(kFrame)) return;
  if (d.last[0] == kSessionKeyCommand && !d.channel.on && frame[0] == kStatusOk) {
    unsigned char session[16];
    unwrap_session_key(frame + 4, session);
    channel_from_session_key(session, d.channel);
    d.have_session = true;
    return;
  }
  if (d.last_wrapped && wrap) wrap_body(d.channel, frame);
}

}  // namespace qkfuzz
