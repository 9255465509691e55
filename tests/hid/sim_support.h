// Shared set-up of the device-layer tests that run against the simulator.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "qksim/simulator.h"

namespace hidtest {

// The transport key of the settings file that every simulator test binary
// writes before its first library call; QK210 tokens are given the same.
inline constexpr std::array<uint8_t, 16> kTransportKey = {
    0x3C, 0x91, 0x5E, 0x07, 0xA2, 0x6B, 0xD4, 0x18, 0x8F, 0x23, 0xC6, 0x7A, 0x01, 0xE9, 0x54, 0xBD};

using Pid = std::array<uint8_t, 4>;
inline constexpr Pid kPid = {0x0A, 0x0B, 0x0C, 0x0D};
inline constexpr Pid kOtherPid = {0x0A, 0x0B, 0x0C, 0x0E};

qksim::TokenSpec token(qksim::Model model, Pid pid = kPid);

// Command frames (as the token saw them after unwrapping) and answers of
// token t since the last clear_frames.
std::vector<qksim::FrameRecord> commands(const qksim::Simulator &sim, int t);
std::vector<qksim::FrameRecord> answers(const qksim::Simulator &sim, int t);

// Tokens in the order discovery probed them (libusb's bus walk, which need
// not be the constructor's), told by the first frame each one received.
std::vector<int> probe_order(const qksim::Simulator &sim, int tokens);

// A frame of 64 bytes: code, params, then data, the rest zero.
qksim::Frame64 frame(std::initializer_list<uint8_t> head, const uint8_t *data = nullptr,
                     std::size_t n = 0);

}  // namespace hidtest
