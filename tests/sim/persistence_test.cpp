// Token data survives in a state folder from one simulator to the next; the
// folder must be the user's alone, and nothing planted in it is followed.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "sim_fixture.h"

namespace simtest {
namespace {

namespace fs = std::filesystem;
using rawusb::command;

std::string make_temp_dir(const char *what) {
  std::string templ = fs::temp_directory_path().string() + "/qksim-" + what + "-test-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back(0);
  return mkdtemp(buf.data()) ? buf.data() : "";
}

std::string contents(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes data at offset 16 of the QK10 and spends one user PIN attempt.
void change_the_qk10() {
  for (auto *d : rawusb::find_tokens()) {
    rawusb::Device dev(d);
    if (dev.product() != "QK10 Token") continue;
    rawusb::Frame a;
    dev.exchange(command(0x41, {1}, kSoPin), a);
    ASSERT_EQ(dev.exchange(command(0x3D, {4, 0, 16}, {9, 8, 7, 6}), a), 64);
    ASSERT_EQ(a[0], kOk);
    ASSERT_EQ(dev.exchange(command(0x41, {0}, std::vector<uint8_t>(8, 0)), a), 64);
    ASSERT_EQ(a[0], 0xF2);
  }
}

class Persistence : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("state");
    outside_ = make_temp_dir("victim");
    ASSERT_FALSE(dir_.empty() || outside_.empty());
    opts_.state_dir = dir_;
    victim_ = outside_ + "/victim";
    std::ofstream(victim_) << "not the simulator's";
  }
  void TearDown() override {
    fs::remove_all(dir_);
    fs::remove_all(outside_);
  }
  // The message of the simulator's refusal to start, or "" when it starts.
  std::string start_error() {
    try {
      qksim::Simulator sim(two_models(), opts_);
    } catch (const std::runtime_error &e) {
      return e.what();
    }
    return "";
  }
  std::string dir_, outside_, victim_;
  qksim::Options opts_;
};

TEST_F(Persistence, DataKeysAndPinsOutliveTheSimulator) {
  {
    qksim::Simulator sim(two_models(), opts_);
    change_the_qk10();
  }
  for (const auto &e : fs::directory_iterator(dir_)) {
    struct stat st {};
    ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << e.path();
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path() << " holds PINs and keys";
    EXPECT_EQ(e.path().filename().string()[0] == '.', false) << "no file left aside: " << e.path();
  }
  qksim::Simulator sim(two_models(), opts_);
  qksim::TokenState st = sim.state(kQK10);
  EXPECT_TRUE(std::equal(st.data_area.begin() + 16, st.data_area.begin() + 20, std::vector<uint8_t>{9, 8, 7, 6}.begin()));
  EXPECT_EQ(st.user_attempts_left, 14);
  EXPECT_FALSE(st.so_verified) << "logins do not survive a power-down";
  EXPECT_EQ(sim.state(kQK210).data_area[16], 0);
}

TEST_F(Persistence, LinksPlantedInTheFolderAreNeverWrittenThrough) {
  // Where the file used to be written aside, and a fixed name one might guess.
  for (const char *name : {".token-1.state.tmp", ".token-1.state.XXXXXX"})
    fs::create_symlink(victim_, dir_ + "/" + name);
  {
    qksim::Simulator sim(two_models(), opts_);
    change_the_qk10();
  }
  EXPECT_EQ(contents(victim_), "not the simulator's");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ + "/token-1.state")));

  // A link in place of a state file is refused, not read and not replaced.
  fs::remove(dir_ + "/token-1.state");
  fs::create_symlink(victim_, dir_ + "/token-1.state");
  std::string error = start_error();
  EXPECT_NE(error.find("token-1.state: refused: a symbolic link"), std::string::npos) << error;
  EXPECT_EQ(contents(victim_), "not the simulator's");
  EXPECT_TRUE(fs::is_symlink(dir_ + "/token-1.state"));
}

struct UnsafeFolder {
  const char *name;
  std::function<void(const std::string &)> make_unsafe;
  const char *message;
};

TEST_F(Persistence, FolderOthersMayWriteOrOwnIsRefused) {
  std::vector<UnsafeFolder> cases = {
      {"group may write", [](const std::string &d) { chmod(d.c_str(), 0770); }, "group or others may write"},
      {"others may write", [](const std::string &d) { chmod(d.c_str(), 0703); }, "group or others may write"},
      {"sticky, like /tmp", [](const std::string &d) { chmod(d.c_str(), 01777); }, "group or others may write"},
  };
  if (geteuid() == 0)  // only root can give a folder away
    cases.push_back({"another user's", [](const std::string &d) { EXPECT_EQ(chown(d.c_str(), 65534, 65534), 0); },
                     "belongs to user 65534"});
  for (const UnsafeFolder &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    ASSERT_TRUE(fs::create_directory(dir_));
    chmod(dir_.c_str(), 0700);
    c.make_unsafe(dir_);
    std::string error = start_error();
    EXPECT_NE(error.find(dir_ + ": refused: "), std::string::npos) << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_TRUE(fs::is_empty(dir_)) << "nothing is written into it";
  }
}

pid_t daemon_of(const qksim::Simulator &sim) {
  std::ifstream in(sim.root() + "/qksimd.pid");
  std::string key;
  pid_t pid = -1;
  in >> key >> pid;
  return key == "pid" ? pid : -1;
}

// Two simulators on one state folder would lose each other's writes: the
// second refuses, naming the folder, while the first runs, also under
// another name of the folder; once the first ended, even killed, it starts.
TEST_F(Persistence, OneStateFolderServesOneSimulatorAtATime) {
  const std::string other_name = outside_ + "/state-link";
  fs::create_symlink(dir_, other_name);
  {
    qksim::Simulator first(two_models(), opts_);
    for (const std::string &name : {dir_, other_name}) {
      opts_.state_dir = name;
      const std::string error = start_error();
      EXPECT_NE(error.find(name + ": in use by another simulator"), std::string::npos) << error;
    }
    opts_.state_dir = dir_;
    change_the_qk10();
    EXPECT_EQ(first.state(kQK10).user_attempts_left, 14) << "the refused one changed nothing";
  }
  EXPECT_EQ(start_error(), "") << "free once the first ended";

  auto killed = std::make_unique<qksim::Simulator>(two_models(), opts_);
  const pid_t daemon = daemon_of(*killed);
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(kill(daemon, SIGKILL), 0);
  ASSERT_EQ(waitpid(daemon, nullptr, 0), daemon);  // this process started it
  EXPECT_EQ(start_error(), "") << "a killed simulator leaves the folder free";
  killed.reset();
  qksim::Simulator again(two_models(), opts_);
  EXPECT_EQ(again.state(kQK10).user_attempts_left, 14) << "the first one's writes were kept";
}

TEST_F(Persistence, DamagedOrForeignStateFilesAreRefused) {
  {
    qksim::Simulator sim(two_models(), opts_);
    change_the_qk10();
  }
  std::string file = dir_ + "/token-1.state";
  std::string good = contents(file);
  const std::string damaged[] = {"[state]\ndata_area = 00\n", good.substr(0, good.size() - 1), good + "x"};
  for (const std::string &text : damaged) {
    std::ofstream(file, std::ios::trunc) << text;
    std::string error = start_error();
    EXPECT_NE(error.find("token-1.state: not a token state file"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace simtest
