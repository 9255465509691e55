#include "api_test_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "qktoken.h"

namespace apitest {

namespace {

std::string hex(const uint8_t *bytes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    char digits[2];
    i2aHex(bytes[i], digits);
    out.append(digits, 2);
  }
  return out;
}

}  // namespace

void write_settings(const std::string &dir, bool with_default_pin, const std::string &extra,
                    bool with_transport_key) {
  const std::string path = dir + "/qktoken.conf";
  std::string text = "# test settings\n";
  if (with_transport_key) text += "transport_key = " + hex(kTransportKey.data(), 16) + "\n";
  if (with_default_pin) text += "default_user_pin = " + hex(kDefaultUserPin.data(), 8) + "\n";
  text += extra;
  // A second run of a test binary in another setting, e.g. the lock scope.
  if (const char *more = getenv("QK_TEST_SETTINGS_EXTRA")) text += std::string(more) + "\n";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  setenv("QKTOKEN_CONF", path.c_str(), 1);
}

qksim::TokenSpec token_spec(qksim::Model model) {
  qksim::TokenSpec desc;
  desc.model = model;
  desc.transport_key = kTransportKey;
  return desc;
}

std::vector<qksim::Frame64> commands(const qksim::Simulator &sim, int t) {
  std::vector<qksim::Frame64> out;
  for (const auto &record : sim.frames(t)) {
    if (record.command) out.push_back(record.clear);
  }
  return out;
}

std::vector<uint8_t> bytes_of(const qksim::Frame64 &frame, size_t first, size_t n) {
  return {frame.begin() + static_cast<long>(first), frame.begin() + static_cast<long>(first + n)};
}

void TokenTest::SetUp() {
  sim = std::make_unique<qksim::Simulator>(std::vector<qksim::TokenSpec>{desc()});
  write_settings(sim->root(), with_default_pin());
  int count = 0;
  ASSERT_EQ(qk_FindToken(kPidText, &count), QK_OK);
  ASSERT_EQ(count, 1);
  ASSERT_EQ(qk_OpenToken(&handle, kPidText, 1), QK_OK);
  ASSERT_EQ(handle, 0);
  sim->clear_frames(0);
}

void TokenTest::TearDown() {
  if (handle >= 0) qk_CloseToken(handle);
}

void TokenTest::verify_so() {
  ASSERT_EQ(qk_Verify(handle, QK_PIN_SO, kSoPinText), QK_OK);
  sim->clear_frames(0);
}

}  // namespace apitest
