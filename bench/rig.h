// Shared set-up of the benchmarks that run against simulated tokens: the
// library settings, the simulated tokens, the frames a token saw on the
// wire, and a direct libusb 0.1 link that makes the same exchanges without
// the library (the floor every library figure is compared with).
#pragma once

#include <usb.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "qksim/simulator.h"

namespace qkbench {

using Frame = std::array<uint8_t, 64>;

// PID, PIN texts and transport key every simulated token of the benchmarks
// carries. The transport key is drawn at random per process and written to
// a private settings file that the library reads before its first discovery.
inline constexpr char kPidText[] = "0A0B0C0D";
inline constexpr char kUserPinText[] = "2222222222222222";
inline constexpr char kSoPinText[] = "1111111111111111";
void prepare_settings();
qksim::TokenSpec simulated_token(qksim::Model model);

// Command frames token t received, as they were on the wire, oldest first.
std::vector<Frame> wire_commands(const qksim::Simulator &sim, int t);

// An open libusb 0.1 handle on one simulated device, exchanging frames the
// way the library's transport does: claim interface 0, SET_REPORT,
// GET_REPORT, release. Aborts the program on a failed transfer: a floor that
// silently skipped work would flatter the library.
class RawDevice {
 public:
  explicit RawDevice(struct usb_device *dev);
  ~RawDevice();
  RawDevice(RawDevice &&other) noexcept;
  RawDevice(const RawDevice &) = delete;
  RawDevice &operator=(const RawDevice &) = delete;
  RawDevice &operator=(RawDevice &&) = delete;

  void exchange(const Frame &command, Frame &answer);
  const std::string &name() const { return name_; }

 private:
  usb_dev_handle *handle_;
  std::string name_;   // bus and device file, unique per simulator
};

// Bus-and-device name of a libusb device record.
std::string device_name(const struct usb_bus *bus, const struct usb_device *dev);

// Rescans the buses and opens every device with the token's USB identifiers.
std::vector<RawDevice> open_raw_devices();

// Device name -> simulator token index, found by sending each device a clear
// session key request and looking which token logged it.
std::map<std::string, int> map_devices(qksim::Simulator &sim, int tokens,
                                       std::vector<RawDevice> &devices);

// Sends `commands` through `dev` one by one (the floor of an operation whose
// frames were captured from the library).
void replay(RawDevice &dev, const std::vector<Frame> &commands);

// Finds the tokens with the benchmark PID and opens the first `open` of them
// through the Application API; aborts on failure. Returns the handles.
std::vector<int> find_and_open(int expected, int open);
void close_all(const std::vector<int> &handles);

[[noreturn]] void fail(const std::string &what);

}  // namespace qkbench
