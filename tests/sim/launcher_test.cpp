// qksim-run: a bad tokens file stops it before anything runs; a good one
// runs the command against simulated tokens and passes its status back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *run = std::getenv("QKSIM_RUN");
    ASSERT_TRUE(run) << "QKSIM_RUN names the launcher";
    launcher_ = run;
    char templ[] = "/tmp/qksim-run-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(templ));
    dir_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write_tokens(const std::string &text, mode_t mode = 0600) {
    std::string path = dir_ + "/tokens.conf";
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  }

  // Runs the launcher through the shell (behind `prefix`, a command such as
  // timeout(1)); output holds stdout and stderr.
  int run(const std::string &args, std::string &output, const std::string &prefix = "") {
    std::string cmd = prefix + "'" + launcher_ + "' " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    output.clear();
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string launcher_, dir_;
};

constexpr char kGood[] =
    "# two tokens\n"
    "[token]\n"
    "model = QK210\n"
    "pid = 0a0b0c0d\n"
    "transport_key = 00112233445566778899aabbccddeeff   # shared with the library\n"
    "\n"
    "[token]\n"
    "model = QK10\n"
    "pid = 01020304\n"
    "product_string = no\n";

struct BadFile {
  const char *text;
  const char *message;
};

TEST_F(Launcher, BadTokensFilesAreRefusedNamingTheLine) {
  const BadFile cases[] = {
      {"[token]\nmodel = QK10\ncolour = red\n", ":3:1: unknown setting; the settings are model pid serial"},
      {"[token]\nmodel = QK10\npid = 0a0b0c\n", ":3:7: 'pid' must be 8 hexadecimal digits"},
      {"[token]\nmodel = QK99\n", ":2:9: 'model' must be QK10 or QK210"},
      {"[token]\nmodel = QK210\npid = 0a0b0c0d\n", ":1: a QK210 token needs transport_key"},
      {"model = QK10\n", ":1:1: setting outside of a section; begin with [token]"},
      {"[tokens]\n", ":1:1: unknown section; the only section is [token]"},
      {"[token]\nmodel QK10\n", ":2:1: expected 'name = value'"},
      {"[token]\nproduct_string = maybe\n", ":2:18: 'product_string' must be yes or no"},
      {"[token]\nmodel = QK10\nread_only = 1\n", ":3:13: 'read_only' must be yes or no"},
      {"[token]\nmodel = QK10\ndata = 4a4\n", ":3:8: 'data' must be pairs of hexadecimal digits"},
      {"[token]\nmodel = QK10\ndata = 4x\n", ":3:8: 'data' must be pairs of hexadecimal digits"},
      {"[token]\ndata_offset = 6144\n", ":2:15: 'data_offset' must be a decimal number below 6144"},
      {"[token]\ndata_offset = 0x10\n", ":2:15: 'data_offset' must be a decimal number"},
      {"[token]\nmodel = QK10\ndata = 0102030405\ndata_offset = 6140\n",
       ":4: data from data_offset on goes beyond the 6144-byte data area"},
  };
  std::string marker = dir_ + "/ran";
  for (const BadFile &c : cases) {
    std::string out;
    EXPECT_EQ(run("-f '" + write_tokens(c.text) + "' -- touch '" + marker + "'", out), 2) << c.text;
    EXPECT_NE(out.find(c.message), std::string::npos) << "got: " << out;
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the command must not run";
  }
}

TEST_F(Launcher, TokensFileOthersMayWriteOrReadIsRefused) {
  for (mode_t mode : {0620, 0602, 0604}) {
    std::string out;
    EXPECT_EQ(run("-f '" + write_tokens(kGood, mode) + "' -- true", out), 2) << std::oct << mode;
    EXPECT_NE(out.find("chmod 600"), std::string::npos) << out;
  }
}

TEST_F(Launcher, TokensFileThatIsAFifoIsRefusedAtOnce) {
  // Without a writer, opening it used to block the launcher for ever.
  const std::string fifo = dir_ + "/tokens.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string out;
  EXPECT_EQ(run("-f '" + fifo + "' -- true", out, "timeout 30 "), 2) << out;
  EXPECT_NE(out.find(fifo + ": not a regular file"), std::string::npos) << out;
}

TEST_F(Launcher, RunsTheCommandWithTheEnvironmentSet) {
  std::string script = dir_ + "/probe.sh";
  std::ofstream(script) << "ls \"$USB_DEVFS_PATH/001\"\n"
                           "test -S \"$QKSIM_SOCKET\" && echo socket-ok\n"
                           "echo \"preload=$LD_PRELOAD\"\n"
                           "test \"$QKSIM_LD_PRELOAD\" = \"$LD_PRELOAD\" && echo kept-for-set-gid\n"
                           "test -x \"$SSH_PKCS11_HELPER\" && echo \"helper=${SSH_PKCS11_HELPER##*/}\"\n"
                           "exit 7\n";
  std::string out;
  EXPECT_EQ(run("-f '" + write_tokens(kGood) + "' -- sh '" + script + "'", out), 7);
  EXPECT_NE(out.find("002\n003\n"), std::string::npos) << out;
  EXPECT_NE(out.find("socket-ok"), std::string::npos) << out;
  EXPECT_NE(out.find("libqksim_preload.so"), std::string::npos) << out;
  EXPECT_NE(out.find("kept-for-set-gid"), std::string::npos) << out;
  EXPECT_NE(out.find("helper=qksim-ssh-pkcs11-helper\n"), std::string::npos) << out;
}

TEST_F(Launcher, DefaultTokensHaveSerialsOfTheirOwn) {
  std::string out;
  ASSERT_EQ(run("-- sh -c '\"$QKSIM_CTL\" state 0; \"$QKSIM_CTL\" state 1'", out), 0) << out;
  EXPECT_NE(out.find("model=QK210\npid=0a0b0c0d\nserial=0102030405060708\n"), std::string::npos) << out;
  EXPECT_NE(out.find("model=QK10\npid=0a0b0c0d\nserial=0102030405060709\n"), std::string::npos) << out;
}

TEST_F(Launcher, TearsTheSimulatorDown) {
  std::string out;
  ASSERT_EQ(run("-f '" + write_tokens(kGood) + "' -- sh -c 'echo \"$USB_DEVFS_PATH\"'", out), 0);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  ASSERT_FALSE(out.empty());
  EXPECT_FALSE(std::filesystem::exists(out)) << out;
}

TEST_F(Launcher, StateFolderOthersMayWriteIsRefused) {
  std::string state = dir_ + "/state";
  ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
  ASSERT_EQ(chmod(state.c_str(), 0770), 0);
  std::string out;
  EXPECT_EQ(run("--keep-state '" + state + "' -- touch '" + dir_ + "/ran'", out), 2);
  EXPECT_NE(out.find(state + ": refused: group or others may write"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/ran"));
}

TEST_F(Launcher, ProgramStartedWithStdinClosedKeepsItClosed) {
  std::string out;
  EXPECT_EQ(run("-f '" + write_tokens(kGood) + "' -- '" QKSIM_CLOSED_STDIN_PROBE "' <&-", out), 0) << out;
  EXPECT_EQ(out, "ok\n");
}

TEST_F(Launcher, ArgumentsHelpAndUsage) {
  struct Case {
    const char *args;
    int status;
    const char *message;
  };
  const Case cases[] = {
      {"--help", 0, "usage: qksim-run [-f TOKENS_FILE]"},
      {"-h", 0, "--keep-state DIR"},
      {"--version", 0, "qksim-run " QKSIM_VERSION "\n"},
      {"-f", 2, "qksim-run: -f: needs a value"},
      {"--colour red -- true", 2, "qksim-run: --colour: unknown option"},
      {"", 2, "qksim-run: no command given"},
      {"-- no-such-command-here", 127, "no-such-command-here"},
      {"sh -c 'exit 5'", 5, ""},  // the command may follow without --
  };
  for (const Case &c : cases) {
    std::string out;
    EXPECT_EQ(run(c.args, out), c.status) << c.args;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.args << ": " << out;
  }
}

}  // namespace
