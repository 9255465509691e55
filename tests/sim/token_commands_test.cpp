// The token's commands, driven in the clear on a QK10 (the QK210 runs the
// same command code behind its channel). Results are checked against
// OpenSSL computed on the test side.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <openssl/core_names.h>

#include "sim_fixture.h"

namespace simtest {
namespace {

using rawusb::command;
using rawusb::Frame;

constexpr uint8_t kWrongPin = 0xF2, kDenied = 0xF4, kLocked = 0xF6, kInvalid = 0xF8, kUnsupported = 0xFE;

class TokenCommands : public SimTest {
 protected:
  void SetUp() override {
    dev_ = open(kQK10);
    ASSERT_TRUE(dev_);
  }
  Frame run(const Frame &c) { return clear(*dev_, c); }
  uint8_t status(const Frame &c) { return run(c)[0]; }
  void login_so() { ASSERT_EQ(status(command(0x41, {1}, kSoPin)), kOk); }
  std::unique_ptr<rawusb::Device> dev_;
};

std::vector<uint8_t> as_vector(const std::array<uint8_t, 128> &a) { return {a.begin(), a.end()}; }

std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + 7 * i);
  return v;
}

TEST_F(TokenCommands, WrongPinsCountDownAndLock) {
  std::vector<uint8_t> wrong(8, 0x33);
  Frame a = run(command(0x41, {1}, wrong));
  EXPECT_EQ(a[0], kWrongPin);
  EXPECT_EQ(a[4] & 0x0F, 14);
  login_so();
  EXPECT_EQ(sim_.state(kQK10).so_attempts_left, 15) << "a right PIN refills the attempts";
  for (int left = 14; left >= 0; --left) {
    a = run(command(0x41, {0}, wrong));
    ASSERT_EQ(a[0], kWrongPin);
    EXPECT_EQ(a[4] & 0x0F, left);
  }
  EXPECT_EQ(status(command(0x41, {0}, kUserPin)), kLocked);
  EXPECT_FALSE(sim_.state(kQK10).user_verified);
  EXPECT_TRUE(sim_.state(kQK10).so_verified) << "the SO login stays";
  // Setting the user PIN (SO) unlocks it.
  ASSERT_EQ(status(command(0x3F, {}, kUserPin)), kOk);
  EXPECT_EQ(status(command(0x41, {0}, kUserPin)), kOk);
}

TEST_F(TokenCommands, AccessRules) {
  std::vector<uint8_t> key(32, 0x5C);
  EXPECT_EQ(status(command(0x3C, {8, 0, 0})), kOk) << "reading is open";
  EXPECT_EQ(status(command(0x3D, {8, 0, 0}, bytes(8, 1))), kDenied);
  EXPECT_EQ(status(command(0x3F, {}, kUserPin)), kDenied);
  ASSERT_EQ(status(command(0x41, {0}, kUserPin)), kOk);
  EXPECT_EQ(status(command(0x3D, {8, 0, 0}, bytes(8, 1))), kOk);
  EXPECT_EQ(status(command(0x3E, {1, 0}, key)), kDenied) << "keys need the SO";
  EXPECT_EQ(status(command(0x44, {0x35})), kDenied);
  EXPECT_EQ(status(command(0x3F, {}, kUserPin)), kOk) << "a user may change their own PIN";
  EXPECT_EQ(status(command(0x42, {0})), kOk);
  EXPECT_EQ(status(command(0x3D, {8, 0, 0}, bytes(8, 1))), kDenied) << "log-off ends the login";
}

TEST_F(TokenCommands, RetryCountsZeroKeepTheCounters) {
  login_so();
  ASSERT_EQ(status(command(0x44)), kOk);
  EXPECT_EQ(status(command(0x41, {0}, kUserPin)), kOk);
  EXPECT_EQ(sim_.state(kQK10).user_attempts_left, 15);
  ASSERT_EQ(status(command(0x44, {0x35, 0x80})), kOk);
  qksim::TokenState st = sim_.state(kQK10);
  EXPECT_EQ(st.so_attempts_left, 3);
  EXPECT_EQ(st.user_attempts_left, 5);
  EXPECT_EQ(st.retry_setting, 0x35);
  EXPECT_EQ(st.retry_flag, 0x80);
  EXPECT_EQ(run(command(0x41, {0}, std::vector<uint8_t>(8, 0)))[4] & 0x0F, 4);
}

struct AreaCase {
  uint8_t length;
  uint16_t offset;
  uint8_t status;
};

TEST_F(TokenCommands, DataAreaBounds) {
  login_so();
  const AreaCase cases[] = {{60, 6084, kOk}, {60, 6085, kInvalid}, {0, 6144, kOk},
                            {61, 0, kInvalid}, {1, 6143, kOk},     {1, 0xFFFF, kInvalid}};
  for (const AreaCase &c : cases) {
    uint8_t hi = static_cast<uint8_t>(c.offset >> 8), lo = static_cast<uint8_t>(c.offset);
    EXPECT_EQ(status(command(0x3C, {c.length, hi, lo})), c.status) << int(c.length) << "@" << c.offset;
    EXPECT_EQ(status(command(0x3D, {c.length, hi, lo}, bytes(c.length, 3))), c.status)
        << int(c.length) << "@" << c.offset;
  }
  std::vector<uint8_t> data = bytes(60, 9);
  ASSERT_EQ(status(command(0x3D, {60, 0x12, 0x34}, data)), kOk);
  Frame a = run(command(0x3C, {60, 0x12, 0x34}));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), a.begin() + 4));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), sim_.state(kQK10).data_area.begin() + 0x1234));
}

TEST_F(TokenCommands, HmacMd5MatchesOpenSsl) {
  login_so();
  std::vector<uint8_t> key = bytes(32, 0x41), msg = bytes(51, 0x10);
  ASSERT_EQ(status(command(0x3E, {2, 0}, key)), kOk);
  EXPECT_TRUE(std::equal(key.begin(), key.end(), sim_.state(kQK10).hmac_keys[2].begin()));
  Frame a = run(command(0x40, {2, 51}, msg));
  ASSERT_EQ(a[0], kOk);
  uint8_t want[16];
  unsigned int len = 0;
  HMAC(EVP_md5(), key.data(), 32, msg.data(), msg.size(), want, &len);
  EXPECT_TRUE(std::equal(want, want + 16, a.begin() + 4));
  EXPECT_EQ(status(command(0x40, {9, 8})), kInvalid);
}

TEST_F(TokenCommands, TdesMatchesEvpTwoKeyEcb) {
  login_so();
  std::vector<uint8_t> key = bytes(16, 0x77), plain = bytes(56, 0x01);
  ASSERT_EQ(status(command(0x3E, {3, 1}, key)), kOk);
  Frame enc = run(command(0xA8, {3, 56}, plain));
  ASSERT_EQ(enc[0], kOk);
  std::vector<uint8_t> want(64);
  int n = 0;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, want.data(), &n, plain.data(), 56);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(std::equal(want.begin(), want.begin() + 56, enc.begin() + 4));
  Frame dec = run(command(0xA9, {3, 56}, std::vector<uint8_t>(enc.begin() + 4, enc.begin() + 60)));
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), dec.begin() + 4));
  EXPECT_EQ(status(command(0xA8, {3, 0})), kOk) << "an empty chunk";
  EXPECT_EQ(status(command(0xA8, {3, 12})), kInvalid);
  EXPECT_EQ(status(command(0xA8, {3, 64})), kInvalid);
}

// a^e mod n on the test side, numbers most significant byte first.
std::vector<uint8_t> mod_exp(const std::vector<uint8_t> &a, const BIGNUM *e, const std::vector<uint8_t> &n) {
  BN_CTX *ctx = BN_CTX_new();
  BIGNUM *ba = BN_bin2bn(a.data(), 128, nullptr), *bn = BN_bin2bn(n.data(), 128, nullptr), *r = BN_new();
  BN_mod_exp(r, ba, e, bn, ctx);
  std::vector<uint8_t> out(128);
  BN_bn2binpad(r, out.data(), 128);
  BN_free(ba);
  BN_free(bn);
  BN_free(r);
  BN_CTX_free(ctx);
  return out;
}

class TokenRsa : public TokenCommands {
 protected:
  // Seven frames; `input` and the result in the token's order.
  std::vector<uint8_t> operate(uint8_t code, std::vector<uint8_t> input, uint8_t &failed) {
    failed = 0;
    const size_t at[] = {0, 60, 120, 120}, len[] = {60, 60, 8, 8};
    for (uint8_t i = 0; i < 4; ++i) {
      std::vector<uint8_t> part(input.begin() + static_cast<long>(at[i]),
                                input.begin() + static_cast<long>(at[i] + len[i]));
      uint8_t s = status(command(code, {1, 0, i}, part));
      if (s != kOk) return failed = s, std::vector<uint8_t>{};
    }
    std::vector<uint8_t> out;
    for (uint8_t i = 4; i < 7; ++i) {
      Frame a = run(command(code, {1, 0, i}));
      if (a[0] != kOk) return failed = a[0], std::vector<uint8_t>{};
      out.insert(out.end(), a.begin() + 4, a.begin() + 4 + (i < 6 ? 60 : 8));
    }
    return out;
  }
  static std::vector<uint8_t> reversed(std::vector<uint8_t> v) {
    std::reverse(v.begin(), v.end());
    return v;
  }
};

TEST_F(TokenRsa, GeneratedPairWorksWithOpenSsl) {
  uint8_t failed = 0;
  operate(0xA6, bytes(128, 1), failed);
  EXPECT_EQ(failed, kInvalid) << "a fresh token has no key pair";
  EXPECT_EQ(status(command(0xA4)), kDenied);
  login_so();
  ASSERT_EQ(status(command(0xA4, {0, 0, 0})), kOk);
  std::vector<uint8_t> modulus, exponent;
  for (uint8_t i = 1; i <= 6; ++i) {
    Frame a = run(command(0xA4, {0, 0, i}));
    ASSERT_EQ(a[0], kOk);
    (i <= 3 ? modulus : exponent).insert((i <= 3 ? modulus : exponent).end(), a.begin() + 4,
                                         a.begin() + 4 + (i % 3 == 0 ? 8 : 60));
  }
  // The token keeps the pair in its own order, least significant byte first.
  qksim::TokenState st = sim_.state(kQK10);
  ASSERT_TRUE(st.has_rsa_n && st.has_rsa_d);
  EXPECT_EQ(modulus, as_vector(st.rsa_n));
  EXPECT_EQ(exponent, as_vector(st.rsa_d));
  const std::vector<uint8_t> n_msb = reversed(modulus);

  std::vector<uint8_t> m = bytes(128, 0x21);
  m[0] = 0;  // below the modulus
  std::vector<uint8_t> sig = reversed(operate(0xA7, reversed(m), failed));
  ASSERT_EQ(failed, 0);
  BIGNUM *e = BN_new();
  BN_set_word(e, 65537);
  EXPECT_EQ(mod_exp(sig, e, n_msb), m) << "OpenSSL's public operation undoes the token's private one";
  EXPECT_EQ(reversed(operate(0xA6, reversed(m), failed)), mod_exp(m, e, n_msb));
  BN_free(e);
}

TEST_F(TokenRsa, LoadedPairIsUsedForThePrivateOperation) {
  EVP_PKEY *pkey = EVP_RSA_gen(1024);
  ASSERT_TRUE(pkey);
  BIGNUM *n = nullptr, *d = nullptr;
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &d);
  std::vector<uint8_t> nb(128), db(128);
  BN_bn2binpad(n, nb.data(), 128);
  BN_bn2binpad(d, db.data(), 128);
  login_so();
  for (uint8_t part = 0; part < 2; ++part) {
    std::vector<uint8_t> v = reversed(part == 0 ? nb : db);
    const size_t at[] = {0, 60, 120}, len[] = {60, 60, 8};
    for (uint8_t i = 0; i < 3; ++i)
      ASSERT_EQ(status(command(0xA5, {1, part, i},
                               std::vector<uint8_t>(v.begin() + static_cast<long>(at[i]),
                                                    v.begin() + static_cast<long>(at[i] + len[i])))),
                kOk);
  }
  EXPECT_EQ(reversed(as_vector(sim_.state(kQK10).rsa_n)), nb);
  EXPECT_EQ(reversed(as_vector(sim_.state(kQK10).rsa_d)), db);
  std::vector<uint8_t> m = bytes(128, 0x05);
  m[0] = 0;
  uint8_t failed = 0;
  EXPECT_EQ(reversed(operate(0xA7, reversed(m), failed)), mod_exp(m, d, nb));
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(status(command(0x42, {1})), kOk);
  operate(0xA7, reversed(m), failed);
  EXPECT_EQ(failed, kDenied) << "the private operation needs a login";
  BN_free(n);
  BN_clear_free(d);
  EVP_PKEY_free(pkey);
}

// The token keeps one operation's state between its numbered frames: a frame
// of anything else in between breaks the operation, its later frames are
// refused and nothing half-made comes back.
TEST_F(TokenRsa, AFrameInBetweenBreaksTheOperation) {
  login_so();
  ASSERT_EQ(status(command(0xA4, {0, 0, 0})), kOk);
  const std::vector<uint8_t> input = bytes(128, 3);
  auto piece = [&](uint8_t i) {
    const size_t at = i < 3 ? 60u * i : 120u, len = i < 2 ? 60u : 8u;
    return std::vector<uint8_t>(input.begin() + static_cast<long>(at), input.begin() + static_cast<long>(at + len));
  };
  struct Case {
    const char *what;
    uint8_t code;
    uint8_t p1, p2;
    uint8_t broken_after;  // frames sent before the intruder
    Frame intruder;
  };
  const Case cases[] = {
      {"private operation, PID query before the result", 0xA7, 1, 0, 4, command(0x46)},
      {"private operation, public operation's frame 0 in the input", 0xA7, 1, 0, 2, command(0xA6, {1, 0, 0})},
      {"public operation, a data read", 0xA6, 1, 0, 1, command(0x3C, {8, 0, 0})},
      {"key generation, random bytes before the private exponent", 0xA4, 0, 0, 4, command(0x3A)},
      {"key load, the other part's frame 0", 0xA5, 1, 1, 1, command(0xA5, {1, 0, 0}, piece(0))},
  };
  for (const Case &c : cases) {
    const uint8_t frames = c.code == 0xA5 ? 3 : 7;
    const auto before = sim_.state(kQK10);
    for (uint8_t i = 0; i < c.broken_after; ++i) {
      const bool input_frame = (c.code == 0xA6 || c.code == 0xA7) ? i < 4 : c.code == 0xA5;
      ASSERT_EQ(status(command(c.code, {c.p1, c.p2, i}, input_frame ? piece(i) : std::vector<uint8_t>{})), kOk)
          << c.what << " frame " << int{i};
    }
    run(c.intruder);
    for (uint8_t i = c.broken_after; i < frames; ++i) {
      const bool input_frame = (c.code == 0xA6 || c.code == 0xA7) ? i < 4 : c.code == 0xA5;
      const Frame a = run(command(c.code, {c.p1, c.p2, i}, input_frame ? piece(i) : std::vector<uint8_t>{}));
      EXPECT_EQ(a[0], kInvalid) << c.what << " frame " << int{i};
      EXPECT_TRUE(std::all_of(a.begin() + 4, a.end(), [](uint8_t b) { return b == 0; })) << c.what;
    }
    if (c.code == 0xA5) {
      const auto after = sim_.state(kQK10);
      EXPECT_EQ(after.rsa_n, before.rsa_n) << c.what << ": a broken load stores nothing";
      EXPECT_EQ(after.rsa_d, before.rsa_d) << c.what;
    }
  }
  // After a broken operation the next whole one works.
  uint8_t failed = 0;
  operate(0xA7, input, failed);
  EXPECT_EQ(failed, 0);
}

TEST_F(TokenCommands, SerialsVersionPidAndExtendedSerial) {
  Frame a = run(command(0x43));
  EXPECT_EQ(std::vector<uint8_t>(a.begin() + 4, a.begin() + 12), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  a = run(command(0xA1));
  EXPECT_EQ(a[4], 0x02);
  EXPECT_EQ(a[5], 0x01);
  login_so();
  std::vector<uint8_t> half0 = bytes(60, 0x30), half1 = bytes(10, 0x50);
  ASSERT_EQ(status(command(0xA3, {0, 0, 0}, half0)), kOk);
  ASSERT_EQ(status(command(0xA3, {0, 0, 1}, half1)), kOk);
  Frame r0 = run(command(0xA2, {0, 0, 0})), r1 = run(command(0xA2, {0, 0, 1}));
  EXPECT_TRUE(std::equal(half0.begin(), half0.end(), r0.begin() + 4));
  EXPECT_TRUE(std::equal(half1.begin(), half1.end(), r1.begin() + 4));
  EXPECT_EQ(r1[14], 0) << "a frame stores its whole 60-byte field";
  EXPECT_EQ(status(command(0xA2, {0, 0, 2})), kInvalid);
}

TEST_F(TokenCommands, RandomLedAndUnknownCommands) {
  Frame r1 = run(command(0x3A)), r2 = run(command(0x3A));
  EXPECT_EQ(r1[0], kOk);
  EXPECT_NE(std::vector<uint8_t>(r1.begin() + 4, r1.begin() + 20), std::vector<uint8_t>(r2.begin() + 4, r2.begin() + 20));
  EXPECT_EQ(status(command(0x3B, {0})), kOk);
  EXPECT_TRUE(sim_.state(kQK10).led_on);
  EXPECT_EQ(status(command(0x3B, {1})), kOk);
  EXPECT_FALSE(sim_.state(kQK10).led_on);
  EXPECT_EQ(status(command(0x3B, {2})), kInvalid);
  for (int code : {0x00, 0x45, 0x47, 0xAA, 0xFF}) EXPECT_EQ(status(command(static_cast<uint8_t>(code))), kUnsupported) << code;
}

// The key editor's whole sequence passes on a fresh token, frame by frame.
TEST_F(TokenCommands, KeyEditorSequenceRunsThroughOnAFreshToken) {
  std::vector<uint8_t> default_pin(8, 0x00), new_user_pin(8, 0x12), key(32, 0x6B);
  std::vector<Frame> steps = {command(0x41, {1}, kSoPin), command(0x43), command(0x3A), command(0x3B, {0}),
                              command(0x3B, {1})};
  for (uint16_t off = 200; off < 1000; off += 60) {
    auto len = static_cast<uint8_t>(std::min(60, 1000 - off));
    steps.push_back(command(0x3C, {len, static_cast<uint8_t>(off >> 8), static_cast<uint8_t>(off)}));
  }
  for (uint16_t off = 200; off < 1000; off += 60) {
    auto len = static_cast<uint8_t>(std::min(60, 1000 - off));
    steps.push_back(command(0x3D, {len, static_cast<uint8_t>(off >> 8), static_cast<uint8_t>(off)}, bytes(len, 2)));
  }
  for (const Frame &f : {command(0x3E, {1, 0}, key), command(0x41, {1}, kSoPin), command(0x3F, {}, default_pin),
                         command(0x44), command(0x41, {0}, default_pin), command(0x3F, {}, new_user_pin),
                         command(0x3B, {0}), command(0x3E, {1, 0}, key), command(0x3E, {1, 1}, key),
                         command(0x42, {1})})
    steps.push_back(f);
  for (size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(status(steps[i]), kOk) << "step " << i << " command 0x" << std::hex << int(steps[i][0]);
  EXPECT_EQ(sim_.state(kQK10).user_pin, (std::array<uint8_t, 8>{0x12, 0x12, 0x12, 0x12, 0x12, 0x12, 0x12, 0x12}));
}

// A data area given with the token (up to its last byte) is there at
// power-up, zeros elsewhere, and comes back with a power cycle.
std::vector<qksim::TokenSpec> with_initial_data(uint16_t offset, const std::vector<uint8_t> &data) {
  std::vector<qksim::TokenSpec> descs = two_models();
  descs[kQK10].data_offset = offset;
  descs[kQK10].data = data;
  return descs;
}

class InitialData : public SimTest {
 protected:
  static constexpr uint16_t kOffset = 6100;
  InitialData() : SimTest(with_initial_data(kOffset, bytes(44, 5))) {}
};

TEST_F(InitialData, TheTokensDataAreaStartsWithItAndARestoringPowerCycleBringsItBack) {
  const std::vector<uint8_t> data = bytes(44, 5);
  std::array<uint8_t, 6144> expected{};
  std::copy(data.begin(), data.end(), expected.begin() + kOffset);
  EXPECT_EQ(sim_.state(kQK10).data_area, expected);
  EXPECT_EQ(sim_.state(kQK210).data_area, (std::array<uint8_t, 6144>{})) << "only the token given data";

  auto dev = open(kQK10);
  ASSERT_TRUE(dev);
  const uint8_t hi = kOffset >> 8, lo = kOffset & 0xFF;
  Frame a = clear(*dev, command(0x3C, {44, hi, lo}));
  ASSERT_EQ(a[0], kOk);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), a.begin() + 4));

  ASSERT_EQ(clear(*dev, command(0x41, {1}, kSoPin))[0], kOk);
  ASSERT_EQ(clear(*dev, command(0x3D, {8, hi, lo}, std::vector<uint8_t>(8, 0xEE)))[0], kOk);
  sim_.power_cycle(kQK10, true);
  EXPECT_EQ(sim_.state(kQK10).data_area, expected);
}

}  // namespace
}  // namespace simtest
