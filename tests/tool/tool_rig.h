// What the tests of qktool share: simulated tokens, a private folder with
// the library's settings and qktool's configuration home, and running
// qktool and outside programs (openssl, ssh-keygen, jq) in that folder.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "program_runner.h"
#include "qksim/simulator.h"

namespace tooltest {

using editor_test::EnvChanges;
using editor_test::ProgramResult;

inline constexpr std::array<uint8_t, 16> kTransportKey{0x6A, 0x17, 0xC2, 0x9E, 0x30, 0x5B, 0xF4, 0x81,
                                                       0x0D, 0xA6, 0x3F, 0x72, 0xE8, 0x15, 0x9C, 0x44};
inline constexpr char kSoPin[] = "1111111111111111";
inline constexpr char kUserPin[] = "2222222222222222";
inline constexpr char kDefaultUserPin[] = "3333333333333333";

std::string hex(const uint8_t *p, std::size_t n);
template <std::size_t N>
std::string hex(const std::array<uint8_t, N> &a) {
  return hex(a.data(), N);
}

// A token with the test transport key and PINs.
qksim::TokenSpec token(qksim::Model model, std::array<uint8_t, 4> pid, std::array<uint8_t, 8> serial,
                       uint16_t version = 0x0210);

class ToolRig {
 public:
  explicit ToolRig(std::vector<qksim::TokenSpec> tokens);
  ~ToolRig();
  ToolRig(const ToolRig &) = delete;
  ToolRig &operator=(const ToolRig &) = delete;

  qksim::Simulator &sim() { return *sim_; }
  const std::string &dir() const { return dir_; }

  // Writes dir/name with the mode given; returns its path.
  std::string write_file(const std::string &name, const std::string &content, mode_t mode = 0600) const;
  std::string read_file(const std::string &name) const;

  // qktool with the test folder as working folder, the library settings of
  // library_conf (default: with transport key and default user PIN), no
  // PIN in the environment unless env sets one, and no terminal.
  ProgramResult qktool(const std::vector<std::string> &args, const std::string &input = "",
                       const EnvChanges &env = {}) const;
  // qktool started by a shell script that runs "$@" (qktool and args) in
  // the end, e.g. "ulimit -f 0; exec \"$@\"", with the environment of qktool.
  ProgramResult qktool_by_script(const std::string &script, const std::vector<std::string> &args,
                                 const std::string &input = "", const EnvChanges &env = {}) const;
  // The environment qktool runs with (see qktool above).
  EnvChanges environment(const EnvChanges &env) const;
  // An outside program, in the test folder, without the interposer.
  ProgramResult run(const std::vector<std::string> &argv, const std::string &input = "") const;

  std::string library_conf;  // path of the library settings given to qktool

 private:
  std::unique_ptr<qksim::Simulator> sim_;
  std::string dir_;
};

// qktool started in the background, for tests that act while it runs. Its
// standard input is the text given, its standard output and error go to
// files of the test folder; with closed_output its standard output is a pipe
// that nobody reads any more (as in "qktool ... | true"). It runs in a
// session of its own, without a controlling terminal.
class Started {
 public:
  Started(const ToolRig &rig, const std::vector<std::string> &args, const std::string &input,
          const EnvChanges &env, bool closed_output = false);
  ~Started();  // kills it when it still runs
  Started(const Started &) = delete;
  Started &operator=(const Started &) = delete;

  void signal(int signal_number) const;
  // Waits for its end: status or signal, and what it wrote.
  ProgramResult wait();

 private:
  const ToolRig &rig_;
  std::string tag_;
  pid_t pid_ = -1;
};

}  // namespace tooltest
