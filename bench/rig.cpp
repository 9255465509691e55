/*
 * Gives a benchmark two ways to the same simulated tokens: library handles, and raw libusb links
 * that resend frames captured from the library. simulated_token() first makes the settings, so the
 * library's file and the tokens hold the same random transport key. With the simulator up,
 * open_raw_devices() opens the links, map_devices() finds the token behind each, and
 * wire_commands() takes the frames that replay() sends again. The key and the settings directory
 * are shared by the whole process and made once.
 */
#include "rig.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "qktoken.h"

namespace qkbench {
namespace {

// SET_REPORT / GET_REPORT of one 64-byte feature report, report ID 0.
constexpr int kSetReportType = 0x21, kSetReport = 0x09;
constexpr int kGetReportType = 0xA1, kGetReport = 0x01;
constexpr int kFeatureReport0 = 0x0300;
constexpr int kTransferTimeoutMs = 20000;
constexpr uint8_t kSessionKeyCommand = 0xA0;

std::array<uint8_t, 16> g_transport_key{};
std::filesystem::path g_settings_dir;

// Runs from atexit, before g_settings_dir is destroyed. File-system errors go into ec, as an
// exception here would end in std::terminate. A forked child that leaves with _exit skips this and
// so keeps the parent's directory.
void remove_settings() {
  std::error_code ec;
  std::filesystem::remove_all(g_settings_dir, ec);
}

std::string hex(const uint8_t *p, size_t n) {
  std::string s;
  // Two digits and the terminating zero: byte 10 gives "0A".
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02X", p[i]);
    s += two;
  }
  return s;
}

}  // namespace

[[noreturn]] void fail(const std::string &what) {
  std::fprintf(stderr, "benchmark set-up failed: %s\n", what.c_str());
  // std::exit runs the atexit handlers, so the settings directory is removed on failure too; abort
  // would leave it behind.
  std::exit(2);
}

void prepare_settings() {
  // Later calls keep the first key and file; a new key would no longer match tokens already made.
  if (!g_settings_dir.empty()) return;
  if (RAND_bytes(g_transport_key.data(), static_cast<int>(g_transport_key.size())) != 1)
    fail("no random transport key");
  // mkdtemp replaces the X's in place, so it needs a writable string, which then holds the real
  // path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "qkbench.XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
  g_settings_dir = tmpl;
  std::atexit(remove_settings);

  const auto conf = g_settings_dir / "qktoken.conf";
  {
    // The block ends the stream's life, so the text is flushed and the file closed before its mode
    // is changed.
    std::ofstream out(conf);
    out << "transport_key = " << hex(g_transport_key.data(), g_transport_key.size()) << "\n"
        << "default_user_pin = " << kUserPinText << "\n";
    // The scope of the lock for a run of its own (bench/run.sh).
    if (const char *scope = getenv("QK_BENCH_LOCK_SCOPE")) out << "lock_scope = " << scope << "\n";
  }
  // The library refuses a settings file others could change.
  if (chmod(conf.c_str(), 0600) != 0) fail("chmod settings");
  setenv("QKTOKEN_CONF", conf.c_str(), 1);
}

qksim::TokenSpec simulated_token(qksim::Model model) {
  prepare_settings();
  qksim::TokenSpec token;
  token.model = model;
  token.transport_key = g_transport_key;
  return token;
}

std::vector<Frame> wire_commands(const qksim::Simulator &sim, int t) {
  std::vector<Frame> out;
  // Answers are logged too; only the commands are kept, as replay() fetches fresh answers itself.
  for (const auto &rec : sim.frames(t))
    if (rec.command) out.push_back(rec.wire);
  return out;
}

std::string device_name(const struct usb_bus *bus, const struct usb_device *dev) {
  return std::string(bus->dirname) + "/" + dev->filename;
}

RawDevice::RawDevice(struct usb_device *dev) : handle_(usb_open(dev)) {
  if (handle_ == nullptr) fail("usb_open");
  name_ = device_name(dev->bus, dev);
  // The result is ignored because the call also reports an error when no kernel driver is bound.
  usb_detach_kernel_driver_np(handle_, 0);
}

RawDevice::RawDevice(RawDevice &&other) noexcept
    : handle_(other.handle_), name_(std::move(other.name_)) {
  // Leaves the source nothing to close. The vector in open_raw_devices() moves its elements when
  // it grows, and their destructors would otherwise close handles still in use.
  other.handle_ = nullptr;
}

RawDevice::~RawDevice() {
  if (handle_ != nullptr) usb_close(handle_);
}

void RawDevice::exchange(const Frame &command, Frame &answer) {
  char out[64], in[64] = {};
  std::memcpy(out, command.data(), sizeof out);
  usb_claim_interface(handle_, 0);
  int sent = usb_control_msg(handle_, kSetReportType, kSetReport, kFeatureReport0, 0, out,
                             sizeof out, kTransferTimeoutMs);
  // The answer is asked for only after all 64 bytes went out. Either failure is reported after the
  // interface is released, and bytes that a shorter answer does not fill stay zero.
  int got = sent == 64 ? usb_control_msg(handle_, kGetReportType, kGetReport, kFeatureReport0,
                                         0, in, sizeof in, kTransferTimeoutMs)
                       : -1;
  usb_release_interface(handle_, 0);
  if (sent != 64 || got < 0) fail("raw exchange on " + name_);
  std::memcpy(answer.data(), in, sizeof in);
}

std::vector<RawDevice> open_raw_devices() {
  usb_init();
  // Buses must be scanned before devices, since usb_find_devices() looks only on the buses already
  // found.
  usb_find_busses();
  usb_find_devices();
  std::vector<RawDevice> out;
  for (struct usb_bus *bus = usb_get_busses(); bus != nullptr; bus = bus->next)
    for (struct usb_device *dev = bus->devices; dev != nullptr; dev = dev->next)
      if (dev->descriptor.idVendor == QK_VendorID && dev->descriptor.idProduct == QK_ProductID)
        out.emplace_back(dev);
  return out;
}

std::map<std::string, int> map_devices(qksim::Simulator &sim, int tokens,
                                       std::vector<RawDevice> &devices) {
  std::map<std::string, int> out;
  Frame probe{}, answer{};
  probe[0] = kSessionKeyCommand;
  for (auto &dev : devices) {
    // With every log emptied before the probe, the one that has frames afterwards belongs to the
    // token this device reaches.
    for (int t = 0; t < tokens; ++t) sim.clear_frames(t);
    dev.exchange(probe, answer);
    for (int t = 0; t < tokens; ++t)
      if (!sim.frames(t).empty()) out[dev.name()] = t;
  }
  for (int t = 0; t < tokens; ++t) sim.clear_frames(t);
  // With 4 tokens there must be 4 named devices; one that reached no token leaves 3 entries and
  // stops the run.
  if (out.size() != static_cast<size_t>(tokens)) fail("devices do not map onto the tokens");
  return out;
}

void replay(RawDevice &dev, const std::vector<Frame> &commands) {
  Frame answer{};
  for (const auto &c : commands) dev.exchange(c, answer);
}

// Exactly `expected` tokens must be found, though fewer may be opened. Token numbers start at 1,
// so handles[0] is token number 1.
std::vector<int> find_and_open(int expected, int open) {
  int count = 0;
  int rc = qk_FindToken(kPidText, &count);
  if (rc != QK_OK || count != expected)
    fail("qk_FindToken gave " + std::to_string(rc) + ", count " + std::to_string(count));
  std::vector<int> handles;
  for (int i = 1; i <= open; ++i) {
    int h = -1;
    rc = qk_OpenToken(&h, kPidText, i);
    if (rc != QK_OK) fail("qk_OpenToken gave " + std::to_string(rc));
    handles.push_back(h);
  }
  return handles;
}

void close_all(const std::vector<int> &handles) {
  for (int h : handles) qk_CloseToken(h);
}

}  // namespace qkbench
