// The same register write (delayA) through every way into the instrument,
// in one run, then the SCPI server under many clients. The goals (what a
// front may add, several instruments at once) are judged by bench_goals,
// which compares each front with the handle library write by write.
//
//   bench_fronts [--scale K] [--rounds R] [--no-python]
//
// 1. One table: the write from the device library's exports
//    (Ombrix_SetDelay), from the handle library (ombrix_set), as a whole
//    `ombrixctl set` process, from the Python package (Debian's python3,
//    timing its own loop), as SCPI through ombrixd's classes over loopback
//    TCP, and as a Tango write_attribute to OmbrixDS in no-database mode
//    (when Tango was built); unpaced and with the simulator paced at 115200
//    and 500000 baud. Each front has a simulated instrument of its own, all
//    alike. Each front writes in a block, as a client's loop would, and the
//    fronts take turns in R rounds so that a change in the machine's load
//    during the run falls on all of them (turns write by write left every
//    write a colder machine and made them all slower). OmbrixDS runs as
//    installed, keeping its state file.
// 2. ombrixd with 16 clients, each a set then a query, in turn.
//
// --scale multiplies every count (the default run takes well under two
// minutes). --no-python leaves the Python row out: a sanitizer build's
// libombrix cannot be loaded into Debian's python3.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchServer.h"
#include "bench/BenchSupport.h"
#include "device/Registers.h"
#include "link/Frame.h"
#include "ombrix.h"
#include "ombrix_handle.h"
#include "sim/Simulator.h"
#ifdef OMBRIX_BENCH_TANGO
#include "bench/BenchTango.h"
#endif

namespace {

using namespace ombrix::bench;

// A small FPGA image, so that each paced start uploads in milliseconds.
const std::vector<uint8_t> kImage(400, 0x5A);

// The Python side: the property write, timed by the script itself, one
// round trip in microseconds a line.
constexpr const char* kScript = R"PY(
import sys, time
import ombrix

link, count = sys.argv[1], int(sys.argv[2])
times = []
with ombrix.Generator(link) as gen:
  channel = gen.channel["A"]
  for i in range(count):
    seconds = (100 + (i & 0x3FF)) * 1e-8
    t0 = time.perf_counter()
    channel.delay = seconds
    times.append(time.perf_counter() - t0)
print("\n".join("%.3f" % (t * 1e6) for t in times))
)PY";

// A delay in microseconds that changes with i, so every write is a change.
double DelayUs(int i) { return 1 + (i & 0x3FF) * 0.01; }

// Bytes one register write puts on the line, request and reply.
std::size_t WriteLineBytes() {
  const uint8_t payload[5] = {static_cast<uint8_t>(ombrix::device::DelayRegister(0)), 0xE8, 0x03, 0, 0};
  uint8_t out[ombrix::link::kMaxEncodedSize];
  return ombrix::link::EncodeFrame(0, ombrix::device::kTxData, 5, payload, out) +
         ombrix::link::EncodeFrame(0, ombrix::device::kGetEcho, 0, nullptr, out);
}

// A scratch folder, the image as a file, and simulators made on demand.
class Rig {
 public:
  explicit Rig(uint32_t baud) : baud_(baud) {
    char tmpl[] = "/tmp/ombrix-bench-fronts-XXXXXX";
    if (!mkdtemp(tmpl)) Die("mkdtemp");
    dir_ = tmpl;
    std::ofstream(Image(), std::ios::binary)
        .write(reinterpret_cast<const char*>(kImage.data()), static_cast<std::streamsize>(kImage.size()));
  }
  ~Rig() {
    for (auto& sim : sims_) sim->Stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // A new simulated instrument; returns its link. With `loaded` its FPGA
  // is configured already, for clients that do not upload one. With
  // `keeper` an idle opener holds its slave side from the start: while no
  // one has it open the simulator looks for a new client only every 10 ms,
  // which a real port does not do, and which would count against every
  // process that opens the port anew.
  std::string AddSimulator(const std::string& name, bool loaded, int* keeper = nullptr) {
    ombrix::sim::Options options;
    options.linkPath = dir_ + "/" + name;
    options.baud = baud_;
    options.image = kImage;
    sims_.push_back(std::make_unique<ombrix::sim::Simulator>(options));
    std::string error;
    if (!sims_.back()->Start(&error)) Die("simulator: " + error);
    if (keeper != nullptr) {
      *keeper = open(sims_.back()->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (*keeper < 0) Die("cannot hold the slave side open");
    }
    if (loaded) {
      ombrix_handle* handle = ombrix_open(options.linkPath.c_str());
      if (!handle || ombrix_load_fpga(handle, kImage.data(), kImage.size(), nullptr, nullptr) != OMBRIX_OK)
        Die("FPGA upload on " + name);
      ombrix_close(handle);
    }
    return options.linkPath;
  }
  std::string Image() const { return dir_ + "/image.fpga"; }
  std::string Dir() const { return dir_; }

 private:
  uint32_t baud_;
  std::string dir_;
  std::vector<std::unique_ptr<ombrix::sim::Simulator>> sims_;
};

// Appends the round trip of each of `count` calls of f, in microseconds.
void TimeInto(std::vector<double>& times, int count, const std::function<void(int)>& f) {
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    f(i);
    times.push_back(Us(Clock::now() - t0));
  }
}

enum Front { kDevice, kHandle, kCli, kPython, kScpi, kTango, kFronts };
const char* const kFrontNames[kFronts] = {"C device library: `Ombrix_SetDelay(1, us)`",
                                          "handle library: `ombrix_set(h, \"delayA\", us)`",
                                          "`ombrixctl --device PORT set delayA=...` process",
                                          "Python: `gen.channel[\"A\"].delay = s`",
                                          "SCPI via ombrixd: `CHAN1:DEL t;*OPC?`",
                                          "Tango via OmbrixDS: `write_attribute DelayA`"};

struct Counts {
  int inProcess, processes, tango;
  bool python;
};

// Every front's round trips at one pacing; an empty vector: not measured.
std::vector<std::vector<double>> MeasureFronts(uint32_t baud, const Counts& counts, int rounds) {
  std::vector<std::vector<double>> times(kFronts);
  Rig rig(baud);

  const std::string deviceLink = rig.AddSimulator("device", false);
  setenv("OMBRIX_COM1", deviceLink.c_str(), 1);
  if (!Ombrix_OpenPort(5) || !Ombrix_ConfigFPGA(kImage.data(), static_cast<int32_t>(kImage.size())))
    Die("the device library cannot reach its instrument");

  const std::string handleLink = rig.AddSimulator("handle", false);
  ombrix_handle* handle = ombrix_open(handleLink.c_str());
  if (!handle || ombrix_load_fpga(handle, kImage.data(), kImage.size(), nullptr, nullptr) != OMBRIX_OK)
    Die("the handle library cannot reach its instrument");

  int keeper = -1;
  const std::string cliLink = rig.AddSimulator("cli", true, &keeper);
  const std::string ombrixctl = Beside("ombrixctl");

  const std::string pythonLink = rig.AddSimulator("python", true);

  const std::string scpiLink = rig.AddSimulator("scpi", false);
  InProcessServer server(scpiLink, rig.Image(), rig.Dir());
  LineClient client(server.Port());

#ifdef OMBRIX_BENCH_TANGO
  int tangoKeeper = -1;
  const std::string tangoLink = rig.AddSimulator("tango", false, &tangoKeeper);
  std::filesystem::create_directory(rig.Dir() + "/tango-server");
  TangoServer tango(rig.Dir() + "/tango-server", tangoLink, rig.Image(), true);
#endif

  for (int round = 0; round < rounds; ++round) {
    const int n = std::max(1, counts.inProcess / rounds);
    TimeInto(times[kDevice], n, [](int i) {
      if (!Ombrix_SetDelay(1, DelayUs(i))) Die("Ombrix_SetDelay failed");
    });
    TimeInto(times[kHandle], n, [&](int i) {
      if (ombrix_set(handle, "delayA", DelayUs(i)) != OMBRIX_OK) Die(ombrix_last_error(handle));
    });
    TimeInto(times[kScpi], n, [&](int i) {
      if (client.Ask(SetLine("CHAN1:DEL", i)) != "1") Die("SCPI set failed");
    });
#ifdef OMBRIX_BENCH_TANGO
    TimeInto(times[kTango], std::max(1, counts.tango / rounds), [&](int i) {
      Tango::DeviceAttribute value("DelayA", DelayUs(i));
      tango.proxy().write_attribute(value);
    });
#endif
    TimeInto(times[kCli], std::max(1, counts.processes / rounds), [&](int i) {
      char value[48];
      std::snprintf(value, sizeof value, "delayA=%.2fus", DelayUs(i));
      if (!RunProcess({ombrixctl, "--device", cliLink, "set", value})) Die("ombrixctl set failed");
    });
    if (counts.python) {
      const std::vector<std::string> lines =
          RunPython(kScript, {pythonLink, std::to_string(n)}, OMBRIX_LIBRARY_PATH, OMBRIX_PYTHON_DIR);
      if (static_cast<int>(lines.size()) != n) Die("the Python side failed (see above)");
      for (const std::string& line : lines) times[kPython].push_back(std::strtod(line.c_str(), nullptr));
    }
  }
  if (client.Ask("SYST:ERR?") != "0,\"No error\"") Die("the SCPI server reported an error");
  close(keeper);
#ifdef OMBRIX_BENCH_TANGO
  close(tangoKeeper);
#endif
  ombrix_close(handle);
  Ombrix_ClosePort();
  return times;
}

std::string Pacing(uint32_t baud) { return baud ? std::to_string(baud) + " baud" : "none"; }

std::string Ratio(double a, double b) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", a / b);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  double scale = 1;
  int rounds = 5;
  bool python = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--no-python"))
      python = false;
    else if (i + 1 == argc)
      Die(std::string("unknown or incomplete option ") + argv[i]);
    else if (!std::strcmp(argv[i], "--scale"))
      scale = std::max(0.05, std::atof(argv[++i]));
    else if (!std::strcmp(argv[i], "--rounds"))
      rounds = std::max(1, std::atoi(argv[++i]));
    else
      Die(std::string("unknown option ") + argv[i]);
  }
  const auto scaled = [&](int n) { return std::max(rounds, static_cast<int>(n * scale)); };
  const std::size_t wireBytes = WriteLineBytes();
  const uint32_t kBauds[] = {0, 115200, 500000};

  // ---- 1. One write through every front ----
  std::printf("## One delayA write through every way in (%zu bytes on the line per write, %d rounds)\n\n",
              wireBytes, rounds);
  std::printf(
      "| front | pacing | writes | median us | p99 us | median / C call | median / wire | above handle "
      "library us |\n|---|---|---|---|---|---|---|---|\n");
  struct Added {
    std::string pacing;
    double server, python, tango;
  };
  std::vector<Added> added;
  for (const uint32_t baud : kBauds) {
    const Counts counts = baud ? Counts{scaled(1000), scaled(40), scaled(500), python}
                               : Counts{scaled(5000), scaled(60), scaled(1500), python};
    const auto times = MeasureFronts(baud, counts, rounds);
    const double wireUs = baud ? wireBytes * 10.0 * 1e6 / baud : 0;
    const Stats c = Summarise(times[kDevice]);
    const Stats library = Summarise(times[kHandle]);
    for (int f = 0; f < kFronts; ++f) {
      if (times[f].empty()) {
        std::printf("| %s | %s | - | skipped | - | - | - | - |\n", kFrontNames[f], Pacing(baud).c_str());
        continue;
      }
      const Stats s = Summarise(times[f]);
      std::printf("| %s | %s | %zu | %.1f | %.1f | %s | %s | %+.1f |\n", kFrontNames[f], Pacing(baud).c_str(),
                  times[f].size(), s.median, s.p99, Ratio(s.median, c.median).c_str(),
                  baud ? Ratio(s.median, wireUs).c_str() : "-", s.median - library.median);
    }
    const auto above = [&](Front f) {
      return times[f].empty() ? std::nan("") : Summarise(times[f]).median - library.median;
    };
    added.push_back({Pacing(baud), above(kScpi), above(kPython), above(kTango)});
    std::fflush(stdout);
  }
  std::printf(
      "\nWhat each front adds to the handle library's write, block against block, at the median (us):\n\n");
  std::printf("| pacing | SCPI server | Python | Tango |\n|---|---|---|---|\n");
  const auto text = [](double value) {
    if (std::isnan(value)) return std::string("skipped");
    char out[32];
    std::snprintf(out, sizeof out, "%+.1f", value);
    return std::string(out);
  };
  for (const Added& a : added) {
    std::printf("| %s | %s | %s | %s |\n", a.pacing.c_str(), text(a.server).c_str(), text(a.python).c_str(),
                text(a.tango).c_str());
  }

  // ---- 2. ombrixd with 16 clients ----
  std::printf("\n## ombrixd with 16 clients at once, each `set;*OPC?` then a query, in turn\n\n");
  std::printf(
      "| pacing | requests per client | requests/s, all clients | of which sets/s | set median us | set p99 "
      "us | "
      "query median us | query p99 us |\n|---|---|---|---|---|---|---|---|\n");
  for (const uint32_t baud : {0u, 115200u}) {
    Rig rig(baud);
    const std::string link = rig.AddSimulator("crowd", false);
    InProcessServer server(link, rig.Image(), rig.Dir());
    const int count = baud ? scaled(60) : scaled(400);
    const CrowdFigures crowd = Crowd(server.Port(), 16, count);
    std::printf("| %s | %d | %.0f | %.0f | %.1f | %.1f | %.1f | %.1f |\n", Pacing(baud).c_str(), 2 * count,
                2 * crowd.setsPerSecond, crowd.setsPerSecond, crowd.set.median, crowd.set.p99,
                crowd.query.median, crowd.query.p99);
    std::fflush(stdout);
  }
  return 0;
}
