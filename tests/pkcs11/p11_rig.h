// What the PKCS#11 module's tests share: a private folder with the
// library's and the module's settings files, simulated tokens that match
// them, the module loaded into the test process, OpenSSL checks of what it
// returns, and the real clients run as child processes.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <p11-kit/pkcs11.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "program_runner.h"
#include "qksim/simulator.h"

namespace p11test {

using Bytes = std::vector<uint8_t>;

inline constexpr char kPid[] = "0A0B0C0D";
inline constexpr char kUserPin[] = "2222222222222222";
inline constexpr char kSoPin[] = "1111111111111111";
inline constexpr std::array<uint8_t, 16> kTransportKey = {0x5A, 0x17, 0xC3, 0x08, 0x9E, 0x21,
                                                          0x64, 0xB0, 0x3D, 0xF2, 0x4B, 0x86,
                                                          0x11, 0xD7, 0x6C, 0xA9};

qksim::TokenSpec token(qksim::Model model, uint8_t serial_tail = 8);

// The module as built, loaded once into this process.
CK_FUNCTION_LIST *module();
const std::string &module_path();

std::string hex(const Bytes &bytes);
Bytes bytes_of(const std::string &text);

// An RSA public key with exponent 65537 from its modulus.
class RsaKey {
 public:
  explicit RsaKey(const Bytes &modulus);
  ~RsaKey();
  RsaKey(const RsaKey &) = delete;
  RsaKey &operator=(const RsaKey &) = delete;
  bool verify_sha256(const Bytes &message, const Bytes &signature) const;
  std::string pem() const;

 private:
  void *pkey_;
};

// A folder of its own for one test, with the library's settings (the
// transport key of the simulated QK210 tokens) and the module's (the PID),
// named by QKTOKEN_CONF and QKTOKEN_PKCS11_CONF for this process and the
// programs it starts.
class Folder {
 public:
  Folder();
  ~Folder();
  Folder(const Folder &) = delete;
  Folder &operator=(const Folder &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  std::string write(const std::string &name, const std::string &text, unsigned mode = 0600) const;
  std::string read(const std::string &name) const;
  // The module's settings file; extra lines follow the PID.
  void module_settings(const std::string &extra = "") const;
  // The library's settings file; extra lines follow the transport key.
  void library_settings(const std::string &extra = "") const;

 private:
  std::string path_;
};

// Runs a client with arguments in the folder; the environment carries the
// simulator and the settings (and LD_PRELOAD of the test).
editor_test::ProgramResult run(const Folder &folder, std::vector<std::string> argv,
                               const std::string &input = "",
                               const editor_test::EnvChanges &env = {});

// The commands token t saw.
std::size_t command_count(const qksim::Simulator &sim, int t);

// Takes the machine semaphore and keeps it, as another user's program can
// (the set is mode 0666) or a long transaction does.
class HeldSemaphore {
 public:
  HeldSemaphore();
  ~HeldSemaphore();
  HeldSemaphore(const HeldSemaphore &) = delete;
  HeldSemaphore &operator=(const HeldSemaphore &) = delete;
  bool held() const { return held_; }

 private:
  int set_ = -1;
  bool held_ = false;
};

// Printed output of a failed client, for assertion messages.
std::string transcript(const editor_test::ProgramResult &r);

// ssh-agent in the folder, allowed to load the module, with what ssh-add and
// ssh-keygen need to reach it and to be given pin. The agent is set-gid: the
// loader drops LD_PRELOAD for it and its helper, so the helper is the
// simulator's wrapper that puts it back. Stopped when the object goes.
class SshAgent {
 public:
  SshAgent(const Folder &folder, const std::string &pin);
  ~SshAgent();
  SshAgent(const SshAgent &) = delete;
  SshAgent &operator=(const SshAgent &) = delete;
  const editor_test::EnvChanges &env() const { return env_; }

 private:
  pid_t pid_ = -1;
  editor_test::EnvChanges env_;
};

// One simulated QK210 token (or the tokens given) and the settings to reach
// it; the module is finalized after each test.
class ModuleRig : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  virtual std::vector<qksim::TokenSpec> tokens() const { return {token(qksim::Model::QK210)}; }

  CK_FUNCTION_LIST *p11 = nullptr;
  std::unique_ptr<Folder> folder;
  std::unique_ptr<qksim::Simulator> sim;

  // C_Initialize and the first slot with a token.
  CK_SLOT_ID init_and_slot();
  CK_SESSION_HANDLE open_session(CK_SLOT_ID slot, bool rw = true);
  void login(CK_SESSION_HANDLE session, CK_USER_TYPE who, const char *pin);
  // A new key pair made by the token through the module (as the security
  // officer, logged out again afterwards).
  void generate_key(CK_SESSION_HANDLE session, const std::string &label = "test key");
  std::vector<CK_OBJECT_HANDLE> find_all(CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls);
  CK_OBJECT_HANDLE find_one(CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls);
  // A data object on the token with this label (and "value of " label as
  // its value).
  CK_RV try_create_data(CK_SESSION_HANDLE session, const std::string &label,
                        CK_OBJECT_HANDLE *out = nullptr);
  CK_OBJECT_HANDLE create_data(CK_SESSION_HANDLE session, const std::string &label);
  // Labels of the data objects the session sees, sorted.
  std::vector<std::string> data_labels(CK_SESSION_HANDLE session);
  // A session of a fresh start of the module, and the labels it finds.
  CK_SESSION_HANDLE restart();
  std::vector<std::string> labels_after_restart();
  CK_RV sign(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism, const Bytes &data,
             Bytes &signature);
  Bytes modulus() const { return qksim::most_significant_first(sim->state(0).rsa_n); }
};

}  // namespace p11test
