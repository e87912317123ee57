// Test helpers shared by the link libraries' tests: frames as bytes, and a
// receive whose out-values start at a marker so untouched ones show.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "Frame.h"

namespace ombrix::testing {

using Clock = std::chrono::steady_clock;

inline std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// The bytes of one frame as they go on the line.
inline std::vector<uint8_t> Encode(uint8_t address, uint8_t command, const std::vector<uint8_t>& data) {
  uint8_t out[link::kMaxEncodedSize];
  const std::size_t n = link::EncodeFrame(address, command, static_cast<uint8_t>(data.size()),
                                          data.empty() ? nullptr : data.data(), out);
  return std::vector<uint8_t>(out, out + n);
}

struct Received {
  int32_t result = -1;
  uint8_t address = 0xEE, command = 0xEE, length = 0xEE;
  uint8_t data[255] = {};
  std::vector<uint8_t> payload() const { return std::vector<uint8_t>(data, data + length); }
};

// One receive through `rx` (RxFrame or RxFrameUSB).
template <typename Rx>
Received ReceiveWith(Rx rx, uint32_t timeoutMs) {
  Received r;
  r.result = rx(timeoutMs, &r.address, &r.command, &r.length, r.data);
  return r;
}

}  // namespace ombrix::testing
