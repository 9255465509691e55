// What a well-behaved token does with each command, as far as a harness needs
// it to get the library past discovery and opening: it answers the PID query
// with the PID asked for, gives out a session key wrapped under the transport
// key, and keeps the channel of each device as a QK210 does (wrapped after a
// successful 0xA0, in the clear after a log-off with flag 1, wrapped again
// once the library reopens the device).
#pragma once

#include <cstddef>
#include <vector>

#include "fake_system.h"

namespace qkfuzz {

// The token's model of the encrypted channel, as a QK210 keeps it.
struct Channel {
  bool on = false;
  unsigned char key[24] = {};   // session key bytes 0-7, 8-15, 0-7
};

class TokenModel {
 public:
  explicit TokenModel(const unsigned char pid[4]);

  // Forget every device; devices 0..n-1 start without a session key.
  void reset(std::size_t n);

  void opened(int dev);
  // A command as it came over the wire; keeps it in the clear.
  void received(int dev, const unsigned char wire[kFrame]);
  // The last command of dev, in the clear.
  const unsigned char *last(int dev) const;
  bool channel_on(int dev) const;

  // Fills bytes 4..63 as a well-behaved token answers the last command.
  void fill_data(int dev, unsigned char frame[kFrame]) const;
  // Turns a clear answer of `count` bytes into what goes on the wire: an
  // 0xA0 answer with status 0x8C goes in the clear and switches the channel
  // on with the session key the library will unwrap from it; any other answer
  // is wrapped when the channel is on and `wrap` is true.
  void seal(int dev, unsigned char frame[kFrame], int count, bool wrap);

 private:
  struct Device {
    bool have_session = false;
    bool fresh = true;            // no command since the last usb_open
    Channel channel;
    unsigned char last[kFrame] = {};
    bool last_wrapped = false;    // the last command came wrapped: answer wrapped
  };
  Device &at(int dev);
  const Device &at(int dev) const;

  unsigned char pid_[4];
  std::vector<Device> devices_;
};

}  // namespace qkfuzz
