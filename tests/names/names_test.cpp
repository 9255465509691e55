// The library's own state cannot be captured by an application's names:
// programs that define objects named like the exported ones use the token
// with correct locking, and programs that read the exported objects (through
// copy relocations) see current values.
#include <gtest/gtest.h>

#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "api_test_support.h"
#include "children.h"

extern char **environ;

namespace {

constexpr int kBoundSeconds = 60;

// Starts program with args; the clashing program defines globals that the
// library (built with AddressSanitizer in sanitizer builds) also defines,
// which is the point, so ASan's one-definition check is off for it.
pid_t start(const std::string &program, const std::vector<std::string> &args) {
  std::vector<char *> argv{const_cast<char *>(program.c_str())};
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char **e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind("ASAN_OPTIONS=", 0) == 0) entry += ":detect_odr_violation=0";
    env_text.push_back(entry);
  }
  std::vector<char *> env;
  for (std::string &e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), env.data()) != 0) return -1;
  return pid;
}

int finish(pid_t pid) { return reliability::wait_child(pid, kBoundSeconds); }

class ExportedNames : public ::testing::Test {
 protected:
  void SetUp() override { apitest::write_settings(sim.root()); }
  qksim::Simulator sim{{apitest::token_spec(qksim::Model::QK210)}};
};

TEST_F(ExportedNames, ProgramsDefiningTheNamesUseTheTokenWithCorrectLocking) {
  std::vector<pid_t> programs;
  for (const char *tag : {"1", "2"}) {
    programs.push_back(start(NAMES_CLASHING, {apitest::kPidText, apitest::kUserPinText, "4", tag}));
    ASSERT_GT(programs.back(), 0);
  }
  for (pid_t pid : programs) EXPECT_EQ(finish(pid), 0) << "program " << pid;
  EXPECT_EQ(sim.violations(0), 0u) << "two programs were inside an exchange at once";
}

TEST_F(ExportedNames, ReadersOfTheObjectsSeeCurrentValues) {
  FILE *relocations = popen("readelf -rW " NAMES_READING, "r");
  ASSERT_NE(relocations, nullptr);
  std::string text;
  char line[512];
  while (fgets(line, sizeof line, relocations) != nullptr) text += line;
  pclose(relocations);
  for (const char *name : {"semid", "bInit", "g_dwThreadId"}) {
    bool copied = false;
    for (std::size_t at = 0; (at = text.find("_COPY", at)) != std::string::npos; ++at) {
      const std::size_t end = text.find('\n', at);
      if (text.substr(at, end - at).find(name) != std::string::npos) copied = true;
    }
    EXPECT_TRUE(copied) << name << " is read through a copy relocation";
  }
  EXPECT_EQ(finish(start(NAMES_READING, {apitest::kPidText})), 0);
}

}  // namespace
