// The settings file: parser and permission rules. Settings load once per
// process, so every case runs in a child of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "qktoken.h"
#include "temp_dir.h"

namespace {

// Travels through a pipe as raw bytes, so it must stay free of pointers and of members that own
// memory. No case expects line -1 or present 0xFFFF, so a child that reports nothing cannot pass
// for a good load.
struct Outcome {
  int status = -1;
  int line = -1;
  unsigned present = 0xFFFF;
};

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }

  // Replaces the settings file for the next case. The old one is unlinked first because an earlier
  // case may have left it read-only, which would stop an ordinary user from opening it for
  // writing. The mode is set with chmod at the end, since the mode given to open is cut down by
  // the umask and 0400 must not apply before the text is written.
  void write(const std::string &text, mode_t mode = 0600) {
    unlink(path_.c_str());
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    ASSERT_EQ(chmod(path_.c_str(), mode), 0);
  }

  // qk_GetSettingsStatus in a fresh child process with QKTOKEN_CONF = path.
  static Outcome load(const std::string &path) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    // The child inherits a library that has not loaded its settings yet, as long as the parent
    // process never makes a call that loads them. Each case can thus see its own file.
    const pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      alarm(10);  // a load that hangs ends the child, and the case fails
      // Set in the child only, so the parent's environment stays as it was for the next case.
      setenv("QKTOKEN_CONF", path.c_str(), 1);
      Outcome o;
      o.status = qk_GetSettingsStatus(&o.line, &o.present);
      const ssize_t n = ::write(fds[1], &o, sizeof o);
      // Ends the child without running destructors or exit handlers, which would otherwise act on
      // the test program's state a second time.
      _exit(n == sizeof o ? 0 : 1);
    }
    // The parent must drop its own write end before reading. Otherwise a child that dies without
    // writing would never produce an end of file, and the read would block for ever.
    close(fds[1]);
    Outcome o;
    const ssize_t n = read(fds[0], &o, sizeof o);
    close(fds[0]);
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    // A short or empty read means the child crashed, was ended by the alarm or could not write;
    // the defaults returned then make the case fail.
    if (n != sizeof o) return {};
    return o;
  }

  Outcome load() const { return load(path_); }

  // Must stay declared before the two strings below, which are initialised from it in order of
  // declaration.
  hidtest::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  const std::string path_ = tmp_.conf();
};

// 32 hex digits for a 16-byte key, and below 16 digits for an 8-byte PIN. The cases derive their
// bad lengths from these.
constexpr const char *kKey = "00112233445566778899aabbccddeeff";
constexpr const char *kPin = "0102030405060708";

TEST_F(SettingsFile, AcceptedFiles) {
  struct Case {
    std::string text;
    unsigned present;
  };
  const std::string key = kKey, pin = kPin;
  const Case cases[] = {
      {"transport_key = " + key + "\ndefault_user_pin = " + pin + "\n",
       QK_SETTING_TRANSPORT_KEY | QK_SETTING_DEFAULT_USER_PIN},
      {"# comment\n\n   \ttransport_key=" + key + "  \r\n", QK_SETTING_TRANSPORT_KEY},
      {"default_user_pin =\t" + pin, QK_SETTING_DEFAULT_USER_PIN},  // no final newline
      {"transport_key = 00112233445566778899AABBCCDDEEFF\n", QK_SETTING_TRANSPORT_KEY},
      {"", 0},
      {"# only comments\n#transport_key = nothing\n", 0},
      {"lock_timeout = 1\n", QK_SETTING_LOCK_TIMEOUT},
      {"\xEF\xBB\xBFtransport_key = " + key + "\n", QK_SETTING_TRANSPORT_KEY},  // UTF-8 byte-order mark
      {"lock_timeout=3600\ndefault_user_pin = " + pin + "\n", QK_SETTING_LOCK_TIMEOUT | QK_SETTING_DEFAULT_USER_PIN},
      {"lock_scope = machine\n", QK_SETTING_LOCK_SCOPE},
      {"lock_scope = token\n", QK_SETTING_LOCK_SCOPE | QK_SETTINGS_LOCK_SCOPE_TOKEN},  // the scope in effect
  };
  for (const Case &c : cases) {
    write(c.text);
    const Outcome o = load();
    EXPECT_EQ(o.status, QK_SETTINGS_LOADED) << c.text;
    EXPECT_EQ(o.line, 0) << c.text;
    EXPECT_EQ(o.present, c.present) << c.text;
  }
}

TEST_F(SettingsFile, BadLineIsNumberedAndNothingIsTaken) {
  struct Case {
    std::string text;
    int line;
  };
  const std::string key = kKey, pin = kPin;
  const Case cases[] = {
      {"transport_key = " + key.substr(0, 31) + "\n", 1},          // 31 digits
      {"transport_key = " + key + "0\n", 1},                        // 33 digits
      {"# ok\ndefault_user_pin = 01020304050607zz\n", 2},           // not hex
      {"\n\ntransport_key = " + key + "\nbogus = 1\n", 4},          // unknown key
      {"transport_key " + key + "\n", 1},                           // no '='
      {"transport_key = " + key + "\ntransport_key = " + key + "\n", 2},  // given twice
      {"default_user_pin = " + pin + " # note\n", 1},               // trailing text
      {"transport_key = " + key + "\ndefault_user_pin = 01 02 03 04 05 06 07 08\n", 2},
      {"lock_timeout = 0\n", 1},                                     // below 1 second
      {"lock_timeout = 3601\n", 1},                                  // above an hour
      {"lock_timeout = -5\n", 1},
      {"lock_timeout = 1.5\n", 1},
      {"lock_timeout = 60\nlock_timeout = 60\n", 2},
      {"lock_scope = both\n", 1},
      {"lock_scope = Token\n", 1},
      {"lock_scope = token\nlock_scope = machine\n", 2},
  };
  for (const Case &c : cases) {
    write(c.text);
    const Outcome o = load();
    EXPECT_EQ(o.status, QK_SETTINGS_BAD_LINE) << c.text;
    EXPECT_EQ(o.line, c.line) << c.text;
    EXPECT_EQ(o.present, 0u) << c.text;
  }
}

// A write bit for the group or for others is enough to refuse the file, whatever its content.
TEST_F(SettingsFile, WritableByOthersIsRefused) {
  const std::string text = std::string("transport_key = ") + kKey + "\n";
  for (mode_t mode : {0620, 0602, 0666, 0660}) {
    write(text, mode);
    const Outcome o = load();
    EXPECT_EQ(o.status, QK_SETTINGS_BAD_PERMISSIONS) << std::oct << mode;
    EXPECT_EQ(o.present, 0u);
  }
  // Others may read: loaded, and said so.
  for (mode_t mode : {0600, 0400, 0644, 0640, 0604}) {
    write(text, mode);
    const Outcome o = load();
    EXPECT_EQ(o.status, QK_SETTINGS_LOADED) << std::oct << mode;
    // Only the read bit for others raises the flag: 0644 and 0604 set it, 0640 does not, although
    // the group can read that file.
    EXPECT_EQ(o.present & QK_SETTINGS_READABLE_BY_OTHERS, (mode & 04) ? QK_SETTINGS_READABLE_BY_OTHERS : 0u)
        << std::oct << mode;
    EXPECT_EQ(o.present & ~QK_SETTINGS_READABLE_BY_OTHERS, QK_SETTING_TRANSPORT_KEY);
  }
}

// Root can still read the file after giving it away, so the status comes from the ownership check
// and not from a failed open.
TEST_F(SettingsFile, ForeignOwnerIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  write(std::string("transport_key = ") + kKey + "\n");
  ASSERT_EQ(chown(path_.c_str(), 4242, 4242), 0);
  EXPECT_EQ(load().status, QK_SETTINGS_BAD_PERMISSIONS);
}

TEST_F(SettingsFile, MissingUnreadableNotAFileAndTooLarge) {
  EXPECT_EQ(load(dir_ + "/absent.conf").status, QK_SETTINGS_NOT_FOUND);
  EXPECT_EQ(load(dir_).status, QK_SETTINGS_UNREADABLE);  // a directory
  // A FIFO without a writer would block the open (and every discovery of
  // the process) for ever; it is refused at once, and never read.
  const std::string fifo = dir_ + "/fifo.conf";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // If the open did block, the alarm in load() would end the child after 10 seconds, and the
  // default status would fail this check.
  EXPECT_EQ(load(fifo).status, QK_SETTINGS_UNREADABLE);
  // Larger than the library reads in one go (8192 bytes).
  write(std::string(8191, '#') + "\n");
  // 8191 characters and the newline make exactly 8192 bytes, the largest file accepted; the next
  // case has 8193.
  EXPECT_EQ(load().status, QK_SETTINGS_LOADED);
  write(std::string(8192, '#') + "\n");
  EXPECT_EQ(load().status, QK_SETTINGS_TOO_LARGE);
  write(std::string(20000, '#') + "\n");
  EXPECT_EQ(load().status, QK_SETTINGS_TOO_LARGE);
}

// Runs its own child because load() always passes both pointers. The status comes back as the exit
// code, and WIFEXITED tells a normal return from a crash on a null pointer.
TEST_F(SettingsFile, NullOutputsAreAllowed) {
  write(std::string("transport_key = ") + kKey + "\n");
  const pid_t child = fork();
  if (child == 0) {
    setenv("QKTOKEN_CONF", path_.c_str(), 1);
    _exit(qk_GetSettingsStatus(nullptr, nullptr));
  }
  int wstatus = 0;
  waitpid(child, &wstatus, 0);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), QK_SETTINGS_LOADED);
}

}  // namespace
