// Test helpers shared by the link libraries' tests: frames as bytes, and a
// receive whose out-values start at a marker so untouched ones show.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "link/Frame.h"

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

// A reply whose bytes stop after the third: taken whole when the rest comes
// within the per-byte time-out, refused after about one time-out otherwise
// (the time-out is for each byte, not for the whole frame). `split(pause)`
// sends the frame with that pause and returns its writer thread;
// `receive(timeoutMs)` and `purge()` reach the link under test.
template <typename Split, typename Receive, typename Purge>
void ExpectPerByteTimeOut(const std::vector<uint8_t>& data, Split split, Receive receive, Purge purge) {
  using std::chrono::milliseconds;
  const struct {
    milliseconds pause;
    uint32_t timeoutMs;
    bool accepted;
  } cases[] = {
      {milliseconds(30), 300, true},    // the rest comes within the time-out
      {milliseconds(600), 100, false},  // the line falls silent after 3 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "pause " << c.pause.count() << " ms");
    const auto start = Clock::now();
    std::thread writer = split(c.pause);
    const Received r = receive(c.timeoutMs);
    const milliseconds took = Since(start);
    writer.join();
    EXPECT_EQ(r.result, c.accepted ? 1 : 0);
    if (c.accepted) {
      EXPECT_EQ(r.payload(), data);
    } else {
      EXPECT_GE(took, milliseconds(c.timeoutMs - 10));
      EXPECT_LT(took, c.pause) << "the time-out is for each byte, not for the frame";
    }
    EXPECT_TRUE(purge());
  }
}

}  // namespace ombrix::testing
