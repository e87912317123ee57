// Round trips through libOmbrixP32.so to the simulated instrument on a
// pseudo-terminal, against the wire time of the bytes that crossed.
//
//   bench_link [--count N] [--rounds R] [--python SCRIPT] [--clients-only]
//   bench_link --client PORT LINK COUNT   (one client process, see below)
//   bench_link --floor LINK COUNT [purge] (the bare floor client, see below)
//
// Unpaced, the figures are the software's own cost per request. Paced (the
// simulator holds every byte to the line rate), they show how close a
// request comes to the physical limit of the link.
//
// CPU per request is counted for a whole client process (user and system
// time of all its threads): ours runs as a child of this program with
// --client, the bare floor with --floor, the pyserial script as a process of
// its own, all against the same simulator, which stays in this process and
// is counted for none.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "link/Frame.h"
#include "model/Setup.h"
#include "ombrix.h"
#include "sim/Simulator.h"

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

// CPU time (user and system) this thread has used, in microseconds.
double ThreadCpuMicros() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec +
         usage.ru_stime.tv_usec;
}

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

// "Reload all parameters" as the front panel sends it: the send-all writes
// of the panel's default setup (model::AllWrites), each through the export
// that carries it. Returns each request's round trip in ms.
std::vector<double> ReloadAll(const std::vector<ombrix::model::Write>& writes) {
  using ombrix::model::Setter;
  std::vector<double> times;
  for (const ombrix::model::Write& w : writes) {
    const auto t0 = Clock::now();
    bool ok = false;
    switch (w.setter) {
      case Setter::kPeriod:
        ok = Ombrix_SetPeriod(w.unit, w.value);
        break;
      case Setter::kDead:
        ok = Ombrix_SetDead(w.unit, w.value);
        break;
      case Setter::kDelay:
        ok = Ombrix_SetDelay(w.unit, w.value);
        break;
      case Setter::kPulse:
        ok = Ombrix_SetPulse(w.unit, w.value);
        break;
      case Setter::kMode:
        ok = Ombrix_SetMode(w.unit, static_cast<int32_t>(w.value));
        break;
      case Setter::kEnable:
        ok = Ombrix_Enable(static_cast<int32_t>(w.raw));
        break;
    }
    times.push_back(Ms(Clock::now() - t0));
    if (!ok) {
      std::fprintf(stderr, "reload all: the write of register %d failed\n", w.reg);
      std::exit(1);
    }
  }
  return times;
}

// Bytes the writes put on the line, each request and its reply.
std::size_t WireBytes(const std::vector<ombrix::model::Write>& writes) {
  const std::size_t reply = LineBytes(2, {});
  std::size_t total = 0;
  for (const ombrix::model::Write& w : writes) total += LineBytes(6, TxDatPayload(w.reg, w.raw)) + reply;
  return total;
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

struct ClientResult {
  double medianMs = -1;
  double cpuMicrosPerRequest = -1;
};

// The least any client can do for the same exchange: the prebuilt request in
// one write, then a poll and one read of whatever has arrived until the
// reply's bytes are in (one round, unless the reply comes in pieces),
// nothing decoded or checked. With `purge`, both queues are emptied before
// each request first, as our exchange does so that a late reply is never
// taken for the next one's. What a client costs above this is its own.
ClientResult RawWrites(const std::string& path, int count, bool purge = false) {
  ClientResult result;
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return result;
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  uint8_t frame[ombrix::link::kMaxEncodedSize];
  const auto payload = TxDatPayload(4, 1000);
  const std::size_t size = ombrix::link::EncodeFrame(0, 6, 5, payload.data(), frame);
  const std::size_t replyBytes = LineBytes(2, {});
  std::vector<double> times;
  const double cpu0 = ThreadCpuMicros();
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    if (purge && tcflush(fd, TCIOFLUSH) != 0) break;
    if (write(fd, frame, size) != static_cast<ssize_t>(size)) break;
    std::size_t got = 0;
    while (got < replyBytes) {
      pollfd p{fd, POLLIN, 0};
      uint8_t bytes[64];
      if (poll(&p, 1, 100) != 1) break;
      const ssize_t n = read(fd, bytes, sizeof bytes);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    times.push_back(Ms(Clock::now() - t0));
  }
  result.cpuMicrosPerRequest = (ThreadCpuMicros() - cpu0) / count;
  close(fd);
  if (!times.empty()) result.medianMs = Summarise(times).median;
  return result;
}

// CPU time (user and system) of the whole process, in microseconds.
double ProcessCpuMicros() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec +
         usage.ru_stime.tv_usec;
}

// The child's side of --client: opens `port` (its link path already in the
// environment), writes `count` registers, prints the median round trip in ms
// and the process's CPU per request in microseconds, as the script does.
int RunClient(int port, int count) {
  if (!Ombrix_OpenPort(port)) {
    std::fprintf(stderr, "client: cannot open port %d\n", port);
    return 1;
  }
  const double cpu0 = ProcessCpuMicros();
  const std::vector<double> times = TimeWrites(count);
  const double cpu = (ProcessCpuMicros() - cpu0) / count;
  Ombrix_ClosePort();
  std::printf("%.4f %.1f\n", Summarise(times).median, cpu);
  return 0;
}

// Reads "median cpu" from the first line a client process prints.
ClientResult RunProcess(const std::string& cmd) {
  ClientResult result;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return result;
  char line[256] = {};
  if (std::fgets(line, sizeof line, pipe))
    std::sscanf(line, "%lf %lf", &result.medianMs, &result.cpuMicrosPerRequest);
  pclose(pipe);
  return result;
}

std::string Self() {
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
}

// This program again as a client of `port`, the link at `link`.
ClientResult RunOurClient(const Port& port, const std::string& link, int count) {
  return RunProcess(Self() + " --client " + std::to_string(port.number) + " " + link + " " +
                    std::to_string(count));
}

// This program again as the bare floor client of the link at `link`: a
// process of its own like every other client, since a wake-up across
// processes costs more than one between threads of one process.
ClientResult RunFloorClient(const std::string& link, int count, bool purge) {
  return RunProcess(Self() + " --floor " + link + " " + std::to_string(count) + (purge ? " purge" : ""));
}

using PythonResult = ClientResult;

// Debian's python3 with python3-serial (not whatever python3 is first on PATH).
PythonResult RunPython(const std::string& script, const std::string& link, int count) {
  return RunProcess("/usr/bin/python3 " + script + " " + link + " " + std::to_string(count));
}

// The median of each figure over several results.
ClientResult MedianOf(const std::vector<ClientResult>& results) {
  std::vector<double> ms, cpu;
  for (const ClientResult& r : results) {
    ms.push_back(r.medianMs);
    cpu.push_back(r.cpuMicrosPerRequest);
  }
  return {Summarise(ms).median, Summarise(cpu).median};
}

// Whole CPU per request of client processes on the same unpaced simulator:
// ours on both links, the pyserial script and the bare floors. The clients
// take turns for `rounds` rounds and each figure is the median of its
// rounds, so that a burst of load elsewhere on the machine weighs on one
// round of every client rather than on one client.
void CompareClients(const std::string& python, int count, int rounds, const Port& com1, const Port& usb1) {
  Bench bench(com1, 0);
  Ombrix_ClosePort();  // each client opens the port itself
  Bench usbBench(usb1, 0);
  Ombrix_ClosePort();
  std::vector<ClientResult> py, ours, oursUsb, floor, purgedFloor;
  for (int round = 0; round < rounds; ++round) {
    py.push_back(RunPython(python, bench.link(), count));
    ours.push_back(RunOurClient(com1, bench.link(), count));
    oursUsb.push_back(RunOurClient(usb1, usbBench.link(), count));
    floor.push_back(RunFloorClient(bench.link(), count, false));
    purgedFloor.push_back(RunFloorClient(bench.link(), count, true));
  }
  const ClientResult pyMedian = MedianOf(py);
  const ClientResult oursMedian = MedianOf(ours);
  std::printf(
      "\nThe same writes from client processes, unpaced, same simulator (not counted in any\n"
      "client's CPU); CPU is the user and system time of the whole client process; each figure\n"
      "the median of %d rounds of %d writes, the clients taking turns:\n\n",
      rounds, count);
  std::printf(
      "| client | median round trip ms | CPU per request us | pyserial CPU / this |\n"
      "|---|---|---|---|\n");
  auto row = [&](const char* name, const ClientResult& r) {
    std::printf("| %s | %.4f | %.1f | %.1f |\n", name, r.medianMs, r.cpuMicrosPerRequest,
                r.cpuMicrosPerRequest > 0 ? pyMedian.cpuMicrosPerRequest / r.cpuMicrosPerRequest : 0.0);
  };
  row("libOmbrixP32, COM1 (serial library)", oursMedian);
  row("libOmbrixP32, USB1 (USB library, tty)", MedianOf(oursUsb));
  row("Python + pyserial, COM1", pyMedian);
  row("floor: bare write, poll and read, nothing checked", MedianOf(floor));
  row("floor with the purge before each request", MedianOf(purgedFloor));
  std::printf("\nWhole CPU per unpaced request, pyserial / ours (COM1): %.1f x (goal: at least 5 x)\n",
              oursMedian.cpuMicrosPerRequest > 0
                  ? pyMedian.cpuMicrosPerRequest / oursMedian.cpuMicrosPerRequest
                  : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  int count = 2000;
  int rounds = 5;
  std::string python;
  bool clientsOnly = false;
  if (argc == 5 && !std::strcmp(argv[1], "--client")) {
    const int port = std::atoi(argv[2]);
    setenv(port == 5 ? "OMBRIX_COM1" : "OMBRIX_USB1", argv[3], 1);
    return RunClient(port, std::atoi(argv[4]));
  }
  if ((argc == 4 || argc == 5) && !std::strcmp(argv[1], "--floor")) {
    const ClientResult floor = RawWrites(argv[2], std::atoi(argv[3]), argc == 5);
    std::printf("%.4f %.1f\n", floor.medianMs, floor.cpuMicrosPerRequest);
    return floor.medianMs < 0 ? 1 : 0;
  }
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--count") && i + 1 < argc) count = std::atoi(argv[++i]);
    if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    if (!std::strcmp(argv[i], "--python") && i + 1 < argc) python = argv[++i];
    if (!std::strcmp(argv[i], "--clients-only")) clientsOnly = true;
  }
  const std::size_t writeBytes = LineBytes(6, TxDatPayload(4, 1000)) + LineBytes(2, {});
  const Port com1{5, "OMBRIX_COM1", 115200};
  const Port usb1{1, "OMBRIX_USB1", 500000};
  if (clientsOnly) {
    CompareClients(python, count, rounds, com1, usb1);
    return 0;
  }

  std::printf("Register write round trip (%zu bytes on the line), %d writes each\n\n", writeBytes, count);
  std::printf(
      "| link | pacing | median ms | p99 ms | wire ms | median / wire |\n|---|---|---|---|---|---|\n");
  for (const Port* port : {&com1, &usb1}) {
    const char* name = port->number == 5 ? "COM1 (serial library)" : "USB1 (USB library, tty)";
    {
      Bench bench(*port, 0);
      const Stats s = Summarise(TimeWrites(count));
      std::printf("| %s | none | %.4f | %.4f | - | - |\n", name, s.median, s.p99);
    }
    for (const uint32_t pace : {115200u, 500000u}) {
      Bench bench(*port, pace);
      const Stats s = Summarise(TimeWrites(std::min(count, 500)));
      const double wire = WireMs(writeBytes, pace);
      std::printf("| %s | %u baud | %.4f | %.4f | %.4f | %.3f |\n", name, pace, s.median, s.p99, wire,
                  s.median / wire);
      if (port == &com1) {
        Ombrix_ClosePort();
        const ClientResult floor = RawWrites(bench.link(), std::min(count, 500));
        std::printf("| floor: bare write, poll and read | %u baud | %.4f | - | %.4f | %.3f |\n", pace,
                    floor.medianMs, wire, floor.medianMs / wire);
        Ombrix_OpenPort(port->number);
      }
    }
  }

  if (!python.empty()) CompareClients(python, count, rounds, com1, usb1);

  // A median of whole reloads turns a few stalls of the machine (a request
  // that waits for a core) into a large ratio: the per-request median of
  // the same reloads, and how many reloads held a slow request, tell the
  // two apart.
  constexpr int kReloads = 21;
  constexpr double kSlow = 3;
  const std::vector<ombrix::model::Write> writes = ombrix::model::AllWrites(ombrix::model::PanelDefaults());
  const std::size_t reloadBytes = WireBytes(writes);
  std::printf(
      "\nReload all (%zu writes, the panel's send-all), %d reloads per port, ms; a slow request takes over "
      "%.0f "
      "times the request median of the same reloads:\n\n",
      writes.size(), kReloads, kSlow);
  std::printf(
      "| link | pacing | reload median | reload wire | reload median / wire | request median | request wire "
      "(mean) | request median / wire | reloads holding a slow request "
      "|\n|---|---|---|---|---|---|---|---|---|\n");
  std::vector<std::string> uploads;
  const auto& image = ombrix::sim::BuiltinImage();
  for (const Port* port : {&com1, &usb1}) {
    Bench bench(*port, port->baud);
    std::vector<double> reloads, requests;
    std::vector<std::vector<double>> perReload;
    for (int i = 0; i < kReloads; ++i) {
      const auto t0 = Clock::now();
      perReload.push_back(ReloadAll(writes));
      reloads.push_back(Ms(Clock::now() - t0));
      requests.insert(requests.end(), perReload.back().begin(), perReload.back().end());
    }
    const double reload = Summarise(reloads).median;
    const double request = Summarise(requests).median;
    int slow = 0;
    for (const std::vector<double>& r : perReload)
      slow += std::any_of(r.begin(), r.end(), [&](double ms) { return ms > kSlow * request; }) ? 1 : 0;
    const double reloadWire = WireMs(reloadBytes, port->baud);
    const double requestWire = reloadWire / static_cast<double>(writes.size());
    std::printf("| %s | %u baud | %.3f | %.3f | %.4f | %.4f | %.4f | %.4f | %d of %d |\n",
                port->number == 5 ? "COM1" : "USB1", port->baud, reload, reloadWire, reload / reloadWire,
                request, requestWire, request / requestWire, slow, kReloads);
    const auto t1 = Clock::now();
    const bool ok = Ombrix_ConfigFPGA(image.data(), static_cast<int32_t>(image.size()));
    const double upload = Ms(Clock::now() - t1);
    const double uploadWire = WireMs(UploadWireBytes(image), port->baud);
    char row[160];
    std::snprintf(row, sizeof row, "| FPGA upload 64 KiB%s | %u baud | %.1f | %.1f | %.4f |\n",
                  ok ? "" : " (FAILED)", port->baud, upload, uploadWire, upload / uploadWire);
    uploads.push_back(row);
  }
  std::printf("\n| operation | pacing | measured ms | wire ms | measured / wire |\n|---|---|---|---|---|\n");
  for (const std::string& row : uploads) std::printf("%s", row.c_str());
  return 0;
}
