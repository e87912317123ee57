// What a shell script pays per call: one `ombrixctl set delayA=1.5` as a
// whole process (start to exit) against the same register write from C
// through libombrix, on a simulated instrument paced at 115200 baud.
//
//   bench_cli [--count N]
//
// Rows: the write on a handle kept open (what a C program pays per write);
// open, write and close (what a C program pays when it opens per write);
// /bin/true (what any process costs on this machine); `ombrixctl --version`
// (our process started and ended, no port); and the whole `ombrixctl set`.
// The program is the one built beside this benchmark.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "ombrix_handle.h"
#include "sim/Simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
using ombrix::bench::RunProcess;

constexpr uint32_t kBaud = 115200;
// One register write on the line: 9 bytes out, 4 back, 10 bits a byte.
constexpr double kWireMs = 13 * 10 * 1000.0 / kBaud;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double median, p90;
};

Stats Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)]};
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_cli: %s\n", what.c_str());
  std::exit(1);
}

template <typename F>
Stats Time(int count, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    if (!f()) Die("run " + std::to_string(i) + " failed");
    times.push_back(Ms(Clock::now() - t0));
  }
  return Summarise(times);
}

}  // namespace

int main(int argc, char** argv) {
  int count = 200;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--count") && i + 1 < argc) count = std::max(1, std::atoi(argv[++i]));
  }
  const std::string program =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ombrixctl").string();
  if (access(program.c_str(), X_OK) != 0) Die("no " + program);

  char dir[] = "/tmp/ombrix-bench-cli-XXXXXX";
  if (mkdtemp(dir) == nullptr) Die("no scratch folder");
  ombrix::sim::Options options;
  options.linkPath = std::string(dir) + "/port";
  options.baud = kBaud;
  // A small image keeps the paced upload short; its content does not matter.
  options.image.assign(256, 0x5A);
  ombrix::sim::Simulator sim(options);
  std::string error;
  if (!sim.Start(&error)) Die("simulator: " + error);
  const char* link = options.linkPath.c_str();
  // While no one has the slave side open the simulator looks for a new
  // client only every 10 ms, which a real port does not do: an idle opener
  // (no lock, never reading) keeps it from counting against each open.
  const int keeper = open(sim.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (keeper < 0) Die("cannot hold the slave side open");

  ombrix_handle* handle = ombrix_open(link);
  if (handle == nullptr) Die(std::string("open: ") + ombrix_error());
  if (ombrix_load_fpga(handle, options.image.data(), options.image.size(), nullptr, nullptr) != OMBRIX_OK)
    Die(std::string("FPGA: ") + ombrix_last_error(handle));
  const Stats kept = Time(count, [&] { return ombrix_set(handle, "delayA", 1.5) == OMBRIX_OK; });
  ombrix_close(handle);

  const Stats reopened = Time(count, [&] {
    ombrix_handle* h = ombrix_open(link);
    const bool ok = h != nullptr && ombrix_set(h, "delayA", 1.5) == OMBRIX_OK;
    ombrix_close(h);
    return ok;
  });
  const int processes = std::max(1, count / 2);
  const Stats floor = Time(processes, [&] { return RunProcess({"/bin/true"}); });
  const Stats version = Time(processes, [&] { return RunProcess({program, "--version"}); });
  const Stats whole = Time(processes, [&] {
    return RunProcess({program, "--device", link, "set", "delayA=1.5"});
  });
  close(keeper);
  sim.Stop();
  std::filesystem::remove_all(dir);

  std::printf("One delayA write at %u baud (wire time %.4f ms), %d writes, %d processes\n\n", kBaud, kWireMs,
              count, processes);
  std::printf("| how | median ms | p90 ms | median above the C write ms |\n|---|---|---|---|\n");
  const auto row = [&](const char* what, const Stats& s) {
    std::printf("| %s | %.3f | %.3f | %.3f |\n", what, s.median, s.p90, s.median - kept.median);
  };
  row("C, libombrix: ombrix_set on an open handle", kept);
  row("C, libombrix: ombrix_open, ombrix_set, ombrix_close", reopened);
  row("process: /bin/true (any process)", floor);
  row("process: ombrixctl --version (no port)", version);
  row("process: ombrixctl --device PORT set delayA=1.5", whole);
  std::printf(
      "\nA shell script pays %.1f ms per `ombrixctl set` above the write itself (%.1f times the C write).\n",
      whole.median - kept.median, whole.median / kept.median);
  return 0;
}
