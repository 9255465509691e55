// Secrets stay secret: neither the library nor the editor prints a PIN, a
// key or the transport key, and on a QK210 nothing crosses the USB link in
// the clear but the session key request of discovery (whose answer carries
// the session key wrapped under the transport key) and the log-off with
// flag 1: PINs, keys, RSA results, 3DES data, data-area contents and random
// numbers travel wrapped, also after that log-off.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <link.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "editor_rig.h"
#include "evp_reference.h"
#include "qktoken.h"

namespace reliability {
namespace {

using Bytes = std::vector<uint8_t>;
using editor_test::hex_text;

constexpr std::array<uint8_t, 8> kSerial{1, 2, 3, 4, 5, 6, 7, 8};
constexpr std::array<uint8_t, 8> kWrongPin{0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00, 0x99};
constexpr std::size_t kWindow = 8;  // a secret shows if any 8 bytes of it do
constexpr uint8_t kSessionKey = 0xA0, kLogOff = 0x42;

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
// wrapped but the clear session key request and the log-off with flag 1
// (and their answers), and the session key only as the transport key's wrap
// of it.
void expect_nothing_secret_on_the_wire(const qksim::Simulator &sim, std::vector<Bytes> secrets) {
  const qksim::TokenState state = sim.state(0);
  secrets.emplace_back(state.session_key.begin(), state.session_key.end());
  const std::vector<qksim::FrameRecord> frames = sim.frames(0);
  ASSERT_FALSE(frames.empty());
  uint8_t last_command = 0;
  bool last_clear_allowed = false, session_key_seen = false;
  for (const qksim::FrameRecord &f : frames) {
    const uint8_t code = f.command ? f.clear[0] : last_command;
    const bool clear_allowed =
        f.command ? (code == kSessionKey && f.clear[1] == 0) || (code == kLogOff && f.clear[1] == 1)
                  : last_clear_allowed;
    for (const Bytes &s : secrets) {
      EXPECT_FALSE(contains_window(f.wire.data(), f.wire.size(), s))
          << "frame " << f.seq << " (0x" << std::hex << int{code} << ") carries a secret in the clear";
    }
    if (!clear_allowed) {
      EXPECT_TRUE(f.wrapped) << "frame " << f.seq << " (0x" << std::hex << int{code} << ")";
    }
    if (!f.command && code == kSessionKey && f.wire[0] == 0x8C) {
      const Bytes wrapped = hidtest::evp_ecb("des-ede-ecb", rig().values().transport_key.data(),
                                             state.session_key.data(), 16, true);
      EXPECT_TRUE(std::equal(wrapped.begin(), wrapped.end(), f.wire.begin() + 4))
          << "the 0xA0 answer carries the session key wrapped under the transport key";
      session_key_seen = true;
    }
    if (f.command) {
      last_command = code;
      last_clear_allowed = clear_allowed;
    }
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
  qksim::Simulator sim({editor_test::matching_token(v, qksim::Model::QK210, kSerial)});
  const std::string pid = hex_text(v.pid), so = hex_text(v.so_pin), first = hex_text(v.first_user_pin),
                    fresh = hex_text(v.new_user_pin), wrong = hex_text(kWrongPin);
  std::string tdes_key = v.key;
  std::vector<int> results;
  unsigned char pub[128], priv[128], block[128] = {}, digest[16], area[120] = {}, random[16] = {};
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
    results.push_back(qk_ChangeUserPIN(h, hex_text(v.default_user_pin).c_str(), fresh.c_str()));
    results.push_back(qk_Verify(h, QK_PIN_USER, fresh.c_str()));
    results.push_back(qk_HMAC_MD5(h, 1, 5, "hello", digest));
    results.push_back(qk_RSAGenKey(h, 1024, pub, priv));
    results.push_back(qk_RSASetKey(h, 0, pub, priv));
    results.push_back(qk_RSAPrivateEncrypt(h, block, &length, 1));
    results.push_back(qk_TDesEncrypt(h, 2, block, 64));
    results.push_back(qk_LogOff(h));  // the one frame in the clear; everything after stays wrapped
    results.push_back(qk_Verify(h, QK_PIN_SO, so.c_str()));
    results.push_back(qk_SetKey(h, 3, v.hmac_key.c_str()));
    length = 16;
    results.push_back(qk_RSAPrivateEncrypt(h, block, &length, 1));
    results.push_back(qk_TDesEncrypt(h, 2, block, 64));
    results.push_back(qk_Write(h, 0, 120, block));
    results.push_back(qk_Read(h, 0, 120, area));
    results.push_back(qk_GenRandom(h, random));
    results.push_back(qk_Verify(h, 3, so.c_str()) == QK_ERR_INVALID_PARAMETER ? 0 : -1);
    results.push_back(qk_CloseToken(h));
    const std::string printed = captured.restore();
    EXPECT_EQ(printed, "") << "the library printed something";
  }
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], QK_OK) << "step " << i;

  std::vector<Bytes> secrets = secrets_of(v);
  secrets.emplace_back(priv, priv + sizeof priv);
  // What the token answered after the clear log-off: data and random bytes.
  secrets.emplace_back(area, area + sizeof area);
  secrets.emplace_back(random, random + sizeof random);
  expect_nothing_secret_on_the_wire(sim, secrets);
}

TEST(ReliabilitySecrets, EditorPrintsNoSecret) {
  const editor_test::TestValues &v = rig().values();
  qksim::Simulator sim({editor_test::matching_token(v, qksim::Model::QK210, kSerial)});
  const editor_test::ProgramResult result = rig().run_editor("\n\n");
  ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
  ASSERT_NE(result.out.find("Test END"), std::string::npos) << "the whole sequence ran";

  const std::string printed = result.out + result.err;
  std::string lower = printed;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::vector<std::string> texts = {v.hmac_key, v.key};
  for (const auto &pin : {v.so_pin, v.first_user_pin, v.default_user_pin, v.new_user_pin}) texts.push_back(hex_text(pin));
  texts.push_back(hex_text(v.transport_key));
  for (std::string t : texts) {
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(lower.find(t), std::string::npos) << "the editor printed a secret: " << t.substr(0, 4) << "...";
  }
  for (const Bytes &s : secrets_of(v)) {
    EXPECT_FALSE(contains_window(reinterpret_cast<const uint8_t *>(printed.data()), printed.size(), s));
  }
  expect_nothing_secret_on_the_wire(sim, secrets_of(v));
}

struct Area {
  uintptr_t begin, end;
};

// The library's writable segments (data and bss) in this process.
std::vector<Area> library_data() {
  std::vector<Area> areas;
  dl_iterate_phdr(
      [](dl_phdr_info *info, std::size_t, void *out) {
        if (std::strstr(info->dlpi_name, "libqktoken.so") == nullptr) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto &ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_LOAD && (ph.p_flags & PF_W)) {
            static_cast<std::vector<Area> *>(out)->push_back(
                {info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz});
          }
        }
        return 1;
      },
      &areas);
  return areas;
}

// Mappings that core dumps leave out ("dd" among the VmFlags of smaps).
std::vector<Area> not_dumped() {
  std::vector<Area> areas;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  Area current{};
  while (std::getline(smaps, line)) {
    unsigned long begin = 0, end = 0;
    if (line.rfind("VmFlags:", 0) == 0) {
      std::istringstream flags(line.substr(8));
      std::string flag;
      while (flags >> flag) {
        if (flag == "dd") areas.push_back(current);
      }
    } else if (std::sscanf(line.c_str(), "%lx-%lx ", &begin, &end) == 2) {
      current = {begin, end};
    }
  }
  return areas;
}

// Where the needle occurs in [a.begin, a.end). A plain loop, not checked by
// AddressSanitizer: the segments hold its redzones between the globals.
__attribute__((no_sanitize("address"))) std::vector<uintptr_t> occurrences(const Area &a, const Bytes &needle) {
  std::vector<uintptr_t> found;
  const auto *memory = reinterpret_cast<const uint8_t *>(a.begin);
  const std::size_t size = a.end - a.begin, n = needle.size();
  for (std::size_t at = 0; at + n <= size; ++at) {
    std::size_t i = 0;
    while (i < n && memory[at + i] == needle[i]) ++i;
    if (i == n) found.push_back(a.begin + at);
  }
  return found;
}

bool inside(uintptr_t at, std::size_t n, const std::vector<Area> &areas) {
  return std::any_of(areas.begin(), areas.end(), [&](const Area &a) { return at >= a.begin && at + n <= a.end; });
}

// Every copy of each secret in the library's static storage (the transport
// key, the default user PIN, the session key with its channel key) lies on
// pages that a core dump leaves out.
TEST(ReliabilitySecrets, SecretsStayOutOfCoreDumps) {
  const editor_test::TestValues &v = rig().values();
  qksim::Simulator sim({editor_test::matching_token(v, qksim::Model::QK210, kSerial)});
  const std::string pid = hex_text(v.pid);
  int count = 0, h = -1;
  ASSERT_EQ(qk_FindToken(pid.c_str(), &count), QK_OK);
  ASSERT_EQ(qk_OpenToken(&h, pid.c_str(), 1), QK_OK);
  const qksim::TokenState state = sim.state(0);
  const std::vector<std::pair<const char *, Bytes>> secrets = {
      {"transport key", bytes(v.transport_key)},
      {"default user PIN", bytes(v.default_user_pin)},
      {"session key", Bytes(state.session_key.begin(), state.session_key.end())},
  };
  const std::vector<Area> data = library_data(), excluded = not_dumped();
  ASSERT_FALSE(data.empty());
  for (const auto &[name, secret] : secrets) {
    int copies = 0;
    for (const Area &a : data) {
      for (uintptr_t at : occurrences(a, secret)) {
        ++copies;
        EXPECT_TRUE(inside(at, secret.size(), excluded))
            << name << " at offset " << (at - a.begin) << " of a data segment would be in a core dump";
      }
    }
    EXPECT_GT(copies, 0) << name << " is kept by the library";
  }
  EXPECT_EQ(qk_CloseToken(h), QK_OK);
}

}  // namespace
}  // namespace reliability
