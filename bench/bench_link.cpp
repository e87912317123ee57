// Round trips through libOmbrixP32.so to the simulated instrument on a
// pseudo-terminal, against the wire time of the bytes that crossed.
//
//   bench_link [--count N] [--python SCRIPT]
//
// Unpaced, the figures are the software's own cost per request. Paced (the
// simulator holds every byte to the line rate), they show how close a
// request comes to the physical limit of the link.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "Frame.h"
#include "Simulator.h"
#include "ombrix.h"

namespace {

using Clock = std::chrono::steady_clock;
using ombrix::sim::Simulator;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Bytes a frame takes on the line, escapes included.
std::size_t LineBytes(uint8_t command, const std::vector<uint8_t>& data) {
  uint8_t out[ombrix::link::kMaxEncodedSize];
  return ombrix::link::EncodeFrame(0, command, static_cast<uint8_t>(data.size()), data.data(), out);
}

std::vector<uint8_t> TxDatPayload(int reg, uint32_t value) {
  return {static_cast<uint8_t>(reg), static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

double WireMs(std::size_t bytes, uint32_t baud) { return bytes * 10.0 * 1000.0 / baud; }

struct Stats {
  double median, p99, mean;
};

Stats Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], sum / v.size()};
}

struct Port {
  int number;       // 5 = COM1 at 115200, 1 = USB1 at 500000
  const char* env;  // where the link path goes
  uint32_t baud;
};

// Starts a simulator paced at `baud` (0: unpaced) and opens `port` on it.
class Bench {
 public:
  Bench(const Port& port, uint32_t pace) {
    char tmpl[] = "/tmp/ombrix-bench-XXXXXX";
    dir_ = mkdtemp(tmpl);
    ombrix::sim::Options options;
    options.linkPath = dir_ + "/port";
    options.baud = pace;
    sim_ = std::make_unique<Simulator>(options);
    std::string error;
    if (!sim_->Start(&error)) {
      std::fprintf(stderr, "simulator: %s\n", error.c_str());
      std::exit(1);
    }
    setenv(port.env, options.linkPath.c_str(), 1);
    if (!Ombrix_OpenPort(port.number)) {
      std::fprintf(stderr, "cannot open port %d\n", port.number);
      std::exit(1);
    }
    const auto& image = ombrix::sim::BuiltinImage();
    if (!Ombrix_ConfigFPGA(image.data(), static_cast<int32_t>(image.size()))) {
      std::fprintf(stderr, "FPGA upload failed\n");
      std::exit(1);
    }
  }
  ~Bench() {
    Ombrix_ClosePort();
    sim_->Stop();
    sim_.reset();
    rmdir(dir_.c_str());
  }
  Simulator& sim() { return *sim_; }
  std::string link() const { return dir_ + "/port"; }

 private:
  std::string dir_;
  std::unique_ptr<Simulator> sim_;
};

std::vector<double> TimeWrites(int count) {
  std::vector<double> times;
  times.reserve(count);
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    if (!Ombrix_TxDat(4, 1000 + (i & 0x3FF))) {
      std::fprintf(stderr, "write %d failed\n", i);
      std::exit(1);
    }
    times.push_back(Ms(Clock::now() - t0));
  }
  return times;
}

// The 22 writes of "Reload all parameters".
void ReloadAll() {
  Ombrix_SetPeriod(1, 10);
  Ombrix_SetPeriod(2, 10);
  Ombrix_SetDead(1, 0);
  Ombrix_SetDead(2, 0);
  for (int ch = 1; ch <= 5; ++ch) {
    Ombrix_SetDelay(ch, 1.5 * ch);
    Ombrix_SetPulse(ch, 1);
    Ombrix_SetMode(ch, 1);
  }
  Ombrix_Enable(15);
}

std::size_t ReloadAllWireBytes() {
  const std::size_t reply = LineBytes(2, {});
  std::size_t total = 0;
  const uint32_t values[] = {999, 999, 0, 0};
  for (int reg = 0; reg < 4; ++reg) total += LineBytes(6, TxDatPayload(reg, values[reg])) + reply;
  for (int ch = 1; ch <= 5; ++ch) {
    total += LineBytes(6, TxDatPayload(3 * ch + 1, static_cast<uint32_t>(150 * ch))) + reply;
    total += LineBytes(6, TxDatPayload(3 * ch + 2, 99)) + reply;
    total += LineBytes(6, TxDatPayload(3 * ch + 3, 1)) + reply;
  }
  return total + LineBytes(6, TxDatPayload(19, 15)) + reply;
}

std::size_t UploadWireBytes(const std::vector<uint8_t>& image) {
  std::size_t total = LineBytes(4, {}) + LineBytes(2, {});
  for (std::size_t at = 0; at < image.size(); at += 200) {
    const std::size_t n = std::min<std::size_t>(200, image.size() - at);
    total += LineBytes(5, std::vector<uint8_t>(image.begin() + at, image.begin() + at + n));
    total += LineBytes(2, {0, at + n == image.size() ? uint8_t{1} : uint8_t{0}});
  }
  return total;
}

double RunPython(const std::string& script, const std::string& link, int count) {
  const std::string cmd = "/usr/bin/python3 " + script + " " + link + " " + std::to_string(count);
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return -1;
  char line[256] = {};
  double median = -1;
  if (std::fgets(line, sizeof line, pipe)) median = std::atof(line);
  pclose(pipe);
  return median;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 2000;
  std::string python;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--count") && i + 1 < argc) count = std::atoi(argv[++i]);
    if (!std::strcmp(argv[i], "--python") && i + 1 < argc) python = argv[++i];
  }
  const std::size_t writeBytes = LineBytes(6, TxDatPayload(4, 1000)) + LineBytes(2, {});
  const Port com1{5, "OMBRIX_COM1", 115200};
  const Port usb1{1, "OMBRIX_USB1", 500000};

  std::printf("Register write round trip (%zu bytes on the line), %d writes each\n\n", writeBytes, count);
  std::printf("| link | pacing | median ms | p99 ms | wire ms | median / wire |\n|---|---|---|---|---|---|\n");
  double unpacedMedian = 0;
  for (const Port* port : {&com1, &usb1}) {
    const char* name = port->number == 5 ? "COM1 (serial library)" : "USB1 (USB library, tty)";
    {
      Bench bench(*port, 0);
      const Stats s = Summarise(TimeWrites(count));
      if (port == &com1) unpacedMedian = s.median;
      std::printf("| %s | none | %.4f | %.4f | - | - |\n", name, s.median, s.p99);
    }
    for (const uint32_t pace : {115200u, 500000u}) {
      Bench bench(*port, pace);
      const Stats s = Summarise(TimeWrites(std::min(count, 500)));
      const double wire = WireMs(writeBytes, pace);
      std::printf("| %s | %u baud | %.4f | %.4f | %.4f | %.3f |\n", name, pace, s.median, s.p99, wire,
                  s.median / wire);
    }
  }

  if (!python.empty()) {
    Bench bench(com1, 0);
    Ombrix_ClosePort();  // the script opens the port itself
    const double py = RunPython(python, bench.link(), count);
    std::printf("\nSame writes from Python (pyserial), unpaced: median %.4f ms; ours %.4f ms; ratio %.1f\n", py,
                unpacedMedian, py / unpacedMedian);
  }

  std::printf("\n| operation | pacing | measured ms | wire ms | measured / wire |\n|---|---|---|---|---|\n");
  const auto& image = ombrix::sim::BuiltinImage();
  for (const Port* port : {&com1, &usb1}) {
    Bench bench(*port, port->baud);
    const auto t0 = Clock::now();
    ReloadAll();
    const double reload = Ms(Clock::now() - t0);
    const double reloadWire = WireMs(ReloadAllWireBytes(), port->baud);
    std::printf("| reload all (22 writes) | %u baud | %.3f | %.3f | %.4f |\n", port->baud, reload, reloadWire,
                reload / reloadWire);
    const auto t1 = Clock::now();
    const bool ok = Ombrix_ConfigFPGA(image.data(), static_cast<int32_t>(image.size()));
    const double upload = Ms(Clock::now() - t1);
    const double uploadWire = WireMs(UploadWireBytes(image), port->baud);
    std::printf("| FPGA upload 64 KiB%s | %u baud | %.1f | %.1f | %.4f |\n", ok ? "" : " (FAILED)", port->baud, upload,
                uploadWire, upload / uploadWire);
  }
  return 0;
}
