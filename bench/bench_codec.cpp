// Codec throughput: encode and decode of 200-byte frames (the size of an
// FPGA upload chunk) and the CRC step on its own.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "link/Frame.h"

namespace {

using namespace ombrix::link;

// Fills n bytes from a fixed-seed linear congruential generator, taking bits 16 to 23 of each
// state, so every run sees the same payload.
std::vector<uint8_t> Payload(std::size_t n) {
  std::vector<uint8_t> data(n);
  uint32_t x = 12345;
  for (auto& b : data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);  // about 1 in 128 bytes needs an escape
  }
  return data;
}

void BM_Encode200(benchmark::State& state) {
  const auto data = Payload(200);
  uint8_t out[kMaxEncodedSize];
  for (auto _ : state) {
    // DoNotOptimize keeps the encode's result live, and ClobberMemory makes the writes into out
    // count, so the call cannot be dropped.
    benchmark::DoNotOptimize(EncodeFrame(0, 5, 200, data.data(), out));
    benchmark::ClobberMemory();
  }
  // Counts payload bytes only, not the escaped frame length.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 200);
}
BENCHMARK(BM_Encode200);

struct Reader {
  const uint8_t* data;
  std::size_t next;
  // A plain function taking a context pointer, so it can serve as DecodeFrame's byte source; each
  // call returns the next byte and true.
  static bool Read(void* self, uint8_t* out) {
    auto* r = static_cast<Reader*>(self);
    *out = r->data[r->next++];
    return true;
  }
};

void BM_Decode200(benchmark::State& state) {
  const auto data = Payload(200);
  uint8_t line[kMaxEncodedSize];
  // Encoded once, outside the loop, so only decoding is timed.
  EncodeFrame(0, 5, 200, data.data(), line);
  uint8_t a, c, l, buf[kMaxData];
  for (auto _ : state) {
    // Rewound on each iteration so every decode starts at the frame's first byte.
    Reader r{line, 0};
    benchmark::DoNotOptimize(DecodeFrame(&Reader::Read, &r, &a, &c, &l, buf));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 200);
}
BENCHMARK(BM_Decode200);

void BM_Crc(benchmark::State& state) {
  const auto data = Payload(4096);
  for (auto _ : state) {
    // Folds all 4096 bytes through Crc8Step, starting from kCrcInit.
    uint8_t crc = kCrcInit;
    for (uint8_t b : data) crc = Crc8Step(crc, b);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_Crc);

}  // namespace
