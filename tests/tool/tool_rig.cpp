#include "tool_rig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace tooltest {

std::string hex(const uint8_t *p, std::size_t n) {
  std::ostringstream s;
  s << std::hex << std::setfill('0');
  for (const uint8_t *end = p + n; p != end; ++p) s << std::setw(2) << static_cast<unsigned>(*p);
  return s.str();
}

qksim::TokenSpec token(qksim::Model model, std::array<uint8_t, 4> pid, std::array<uint8_t, 8> serial,
                       uint16_t version) {
  qksim::TokenSpec t;
  t.model = model;
  t.pid = pid;
  t.serial = serial;
  t.version = version;
  t.transport_key = kTransportKey;
  for (auto &b : t.so_pin) b = 0x11;
  for (auto &b : t.user_pin) b = 0x22;
  return t;
}

ToolRig::ToolRig(std::vector<qksim::TokenSpec> tokens)
    : sim_(std::make_unique<qksim::Simulator>(std::move(tokens))) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qktool-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  std::filesystem::create_directory(dir_ + "/config");
  library_conf = write_file("qktoken.conf", "transport_key = " + hex(kTransportKey) +
                                                "\ndefault_user_pin = " + kDefaultUserPin + "\n");
}

ToolRig::~ToolRig() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string ToolRig::write_file(const std::string &name, const std::string &content, mode_t mode) const {
  const std::string path = dir_ + "/" + name;
  unlink(path.c_str());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  const bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  close(fd);
  if (!ok || chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot write " + path);
  return path;
}

std::string ToolRig::read_file(const std::string &name) const {
  std::ifstream in(dir_ + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The working folder is the test folder: the runner starts programs there.
ProgramResult ToolRig::qktool(const std::vector<std::string> &args, const std::string &input,
                              const EnvChanges &env) const {
  std::vector<std::string> argv{QKTOOL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  EnvChanges all{{"QKTOKEN_CONF", library_conf},
                 {"XDG_CONFIG_HOME", dir_ + "/config"},
                 {"HOME", dir_},
                 {"QKTOOL_PIN", std::nullopt},
                 {"QKTOOL_SO_PIN", std::nullopt},
                 {"QKTOOL_NEW_PIN", std::nullopt}};
  for (const auto &change : env) {
    std::erase_if(all, [&](const auto &c) { return c.first == change.first; });
    all.push_back(change);
  }
  const std::string here = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  ProgramResult r = editor_test::run_command(argv, input, all);
  std::filesystem::current_path(here);
  EXPECT_FALSE(r.timed_out) << "qktool did not end";
  return r;
}

ProgramResult ToolRig::run(const std::vector<std::string> &argv, const std::string &input) const {
  const std::string here = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  ProgramResult r = editor_test::run_command(argv, input, {{"LD_PRELOAD", std::nullopt}});
  std::filesystem::current_path(here);
  EXPECT_FALSE(r.timed_out) << argv.front() << " did not end";
  return r;
}

}  // namespace tooltest
