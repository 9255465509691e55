// Secrets stay secret: neither the library nor the editor prints a PIN, a
// key or the transport key, and on a QK210 nothing secret crosses the USB
// link in the clear: PINs and keys travel only inside wrapped bodies, and the
// session key only wrapped under the transport key in the 0xA0 answer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "editor_rig.h"
#include "evp_reference.h"
#include "qktoken.h"

namespace reliability {
namespace {

using Bytes = std::vector<uint8_t>;
using editor_test::HexText;

constexpr std::array<uint8_t, 8> kSerial{1, 2, 3, 4, 5, 6, 7, 8};
constexpr std::array<uint8_t, 8> kWrongPin{0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00, 0x99};
constexpr std::size_t kWindow = 8;  // a secret shows if any 8 bytes of it do
constexpr uint8_t kVerify = 0x41, kSetPin = 0x3F, kSetKey = 0x3E, kSessionKey = 0xA0,
                  kRsaGenerate = 0xA4, kRsaLoad = 0xA5;

// The settings are read once per process: one rig (and its settings file)
// for the whole binary, made before the first library call.
editor_test::EditorRig &rig() {
  static editor_test::EditorRig r;
  return r;
}

Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }
template <std::size_t N>
Bytes bytes(const std::array<uint8_t, N> &a) {
  return Bytes(a.begin(), a.end());
}

bool contains_window(const uint8_t *data, std::size_t n, const Bytes &secret) {
  for (std::size_t at = 0; at + kWindow <= secret.size(); ++at) {
    if (std::search(data, data + n, secret.begin() + static_cast<long>(at),
                    secret.begin() + static_cast<long>(at + kWindow)) != data + n) {
      return true;
    }
  }
  return false;
}

std::vector<Bytes> secrets_of(const editor_test::TestValues &v) {
  return {bytes(v.so_pin),        bytes(v.first_user_pin), bytes(v.default_user_pin),
          bytes(v.new_user_pin),  bytes(kWrongPin),        bytes(v.transport_key),
          bytes(v.hmac_key),      bytes(v.key)};
}

// What crossed the link: no window of any secret on the wire, every frame
// that carries a PIN or a key wrapped, and the session key only as the
// transport key's wrap of it.
void expect_nothing_secret_on_the_wire(const qksim::Simulator &sim, std::vector<Bytes> secrets) {
  const qksim::TokenState state = sim.state(0);
  secrets.emplace_back(state.session_key.begin(), state.session_key.end());
  const std::vector<qksim::FrameRecord> frames = sim.frames(0);
  ASSERT_FALSE(frames.empty());
  uint8_t last_command = 0;
  bool session_key_seen = false;
  for (const qksim::FrameRecord &f : frames) {
    const uint8_t code = f.command ? f.clear[0] : last_command;
    for (const Bytes &s : secrets) {
      EXPECT_FALSE(contains_window(f.wire.data(), f.wire.size(), s))
          << "frame " << f.seq << " (0x" << std::hex << int{code} << ") carries a secret in the clear";
    }
    const bool carries_secret = (f.command && (code == kVerify || code == kSetPin || code == kSetKey ||
                                               code == kRsaLoad)) ||
                                (!f.command && code == kRsaGenerate);
    if (carries_secret) {
      EXPECT_TRUE(f.wrapped) << "frame " << f.seq << " (0x" << std::hex << int{code} << ")";
    }
    if (!f.command && code == kSessionKey && f.wire[0] == 0x8C) {
      const Bytes wrapped = hidtest::evp_ecb("des-ede-ecb", rig().values().transport_key.data(),
                                             state.session_key.data(), 16, true);
      EXPECT_TRUE(std::equal(wrapped.begin(), wrapped.end(), f.wire.begin() + 4))
          << "the 0xA0 answer carries the session key wrapped under the transport key";
      session_key_seen = true;
    }
    if (f.command) last_command = code;
  }
  EXPECT_TRUE(session_key_seen);
}

// Standard output and error of this process go to files while it lives.
class CapturedOutput {
 public:
  CapturedOutput() {
    fflush(stdout);
    fflush(stderr);
    for (int i = 0; i < 2; ++i) {
      char name[] = "/tmp/qkrel-out-XXXXXX";
      files_[i] = mkstemp(name);
      unlink(name);
      saved_[i] = dup(i + 1);
      dup2(files_[i], i + 1);
    }
  }
  ~CapturedOutput() { restore(); }
  CapturedOutput(const CapturedOutput &) = delete;
  CapturedOutput &operator=(const CapturedOutput &) = delete;

  // Ends the capture and returns what was written to stdout and stderr.
  std::string restore() {
    if (saved_[0] < 0) return text_;
    fflush(stdout);
    fflush(stderr);
    for (int i = 0; i < 2; ++i) {
      dup2(saved_[i], i + 1);
      close(saved_[i]);
      saved_[i] = -1;
      char buf[4096];
      ssize_t n;
      lseek(files_[i], 0, SEEK_SET);
      while ((n = read(files_[i], buf, sizeof buf)) > 0) text_.append(buf, static_cast<std::size_t>(n));
      close(files_[i]);
    }
    return text_;
  }

 private:
  int files_[2] = {-1, -1};
  int saved_[2] = {-1, -1};
  std::string text_;
};

TEST(ReliabilitySecrets, LibraryPrintsNothingAndSendsNoSecretInTheClear) {
  const editor_test::TestValues &v = rig().values();
  qksim::Simulator sim({editor_test::MatchingToken(v, qksim::Model::QK210, kSerial)});
  const std::string pid = HexText(v.pid), so = HexText(v.so_pin), first = HexText(v.first_user_pin),
                    fresh = HexText(v.new_user_pin), wrong = HexText(kWrongPin);
  std::string tdes_key = v.key;
  std::vector<int> results;
  unsigned char pub[128], priv[128], block[128] = {}, digest[16];
  int length = 16;
  {
    CapturedOutput captured;
    int count = 0, h = -1;
    results.push_back(qk_FindToken(pid.c_str(), &count));
    results.push_back(qk_OpenToken(&h, pid.c_str(), 1));
    const int wrong_rc = qk_Verify(h, QK_PIN_SO, wrong.c_str());
    results.push_back(QK_IS_PIN_WRONG(wrong_rc) ? 0 : wrong_rc);
    results.push_back(qk_Verify(h, QK_PIN_USER, first.c_str()));
    results.push_back(qk_Verify(h, QK_PIN_SO, so.c_str()));
    results.push_back(qk_SetKey(h, 1, v.hmac_key.c_str()));
    results.push_back(qk_SetKeyEx(h, QK_KEY_TDES, 2, tdes_key.c_str()));
    results.push_back(qk_ResetPIN(h, so.c_str()));
    results.push_back(qk_ChangeUserPIN(h, HexText(v.default_user_pin).c_str(), fresh.c_str()));
    results.push_back(qk_Verify(h, QK_PIN_USER, fresh.c_str()));
    results.push_back(qk_HMAC_MD5(h, 1, 5, "hello", digest));
    results.push_back(qk_RSAGenKey(h, 1024, pub, priv));
    results.push_back(qk_RSASetKey(h, 0, pub, priv));
    results.push_back(qk_RSAPrivateEncrypt(h, block, &length, 1));
    results.push_back(qk_TDesEncrypt(h, 2, block, 64));
    results.push_back(qk_LogOff(h));  // the channel is off from here on...
    results.push_back(qk_Verify(h, QK_PIN_SO, so.c_str()));  // ...but PINs and keys stay wrapped
    results.push_back(qk_SetKey(h, 3, v.hmac_key.c_str()));
    results.push_back(qk_Verify(h, 3, so.c_str()) == QK_ERR_INVALID_PARAMETER ? 0 : -1);
    results.push_back(qk_CloseToken(h));
    const std::string printed = captured.restore();
    EXPECT_EQ(printed, "") << "the library printed something";
  }
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], QK_OK) << "step " << i;

  std::vector<Bytes> secrets = secrets_of(v);
  secrets.emplace_back(priv, priv + sizeof priv);
  expect_nothing_secret_on_the_wire(sim, secrets);
}

TEST(ReliabilitySecrets, EditorPrintsNoSecret) {
  const editor_test::TestValues &v = rig().values();
  qksim::Simulator sim({editor_test::MatchingToken(v, qksim::Model::QK210, kSerial)});
  const editor_test::ProgramResult result = rig().RunEditor("\n\n");
  ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
  ASSERT_NE(result.out.find("Test END"), std::string::npos) << "the whole sequence ran";

  const std::string printed = result.out + result.err;
  std::string lower = printed;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::vector<std::string> texts = {v.hmac_key, v.key};
  for (const auto &pin : {v.so_pin, v.first_user_pin, v.default_user_pin, v.new_user_pin}) texts.push_back(HexText(pin));
  texts.push_back(HexText(v.transport_key));
  for (std::string t : texts) {
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(lower.find(t), std::string::npos) << "the editor printed a secret: " << t.substr(0, 4) << "...";
  }
  for (const Bytes &s : secrets_of(v)) {
    EXPECT_FALSE(contains_window(reinterpret_cast<const uint8_t *>(printed.data()), printed.size(), s));
  }
  expect_nothing_secret_on_the_wire(sim, secrets_of(v));
}

}  // namespace
}  // namespace reliability
