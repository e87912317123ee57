// One property write from the Python package against the same write from C,
// both through libombrix to the simulated instrument, unpaced and paced at
// 115200 and 500000 baud, in one run.
//
//   bench_python [--count N] [--rounds R]
//
// Paced runs take a fifth of N writes (a write then lasts a millisecond or
// so) and at most 3 rounds.
//
// The simulator runs as the ombrix-sim program, so that both clients reach
// it across processes alike. The C side times ombrix_set(handle, "delayA",
// us) in this process. The Python side runs Debian's python3 on the package
// in the source tree, with OMBRIX_LIBRARY pointing at this build's libombrix,
// and times gen.channel["A"].delay = seconds, and the bare ctypes call under
// it, on the same simulator and port. What Python adds per call is its
// median round trip above the C side's; the CPU time per write is shown too.
// The pseudo-terminal and the simulator's wake-ups cost both sides the same,
// but they make single runs vary by a few microseconds, hence the rounds.
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "ombrix_handle.h"

namespace {

using Clock = std::chrono::steady_clock;

// The Python side: prints one line per client, "<median us> <CPU us per
// write>" over three alternated runs, property first, bare ctypes call
// second.
constexpr const char* kScript = R"PY(
import statistics, sys, time
import ombrix
from ombrix import _core

link, count = sys.argv[1], int(sys.argv[2])


def timed(loop):
  times = []
  cpu = time.thread_time()
  loop(times)
  return statistics.median(times) * 1e6, (time.thread_time() - cpu) * 1e6 / count


with ombrix.Generator(link) as gen:
  channel = gen.channel["A"]
  set_, handle = _core.lib.ombrix_set, gen._instrument.handle

  def prop(times):
    for i in range(count):
      seconds = (1000 + (i & 0x3FF)) * 1e-8
      t0 = time.perf_counter()
      channel.delay = seconds
      times.append(time.perf_counter() - t0)

  def bare(times):
    for i in range(count):
      microseconds = (1000 + (i & 0x3FF)) * 0.01
      t0 = time.perf_counter()
      if set_(handle, b"delayA", microseconds):
        sys.exit("write %d failed" % i)
      times.append(time.perf_counter() - t0)

  # Alternated, so that both see the same moments of the machine's load.
  runs = [(timed(prop), timed(bare)) for _ in range(3)]
  for k in range(2):
    print("%.3f %.3f" % (statistics.median(r[k][0] for r in runs), statistics.median(r[k][1] for r in runs)))
)PY";

struct Result {
  double medianMicros = -1;
  double cpuMicros = -1;  // per write
};

double ThreadCpuMicros() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec +
         usage.ru_stime.tv_usec;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

Result TimeC(const std::string& link, int count) {
  Result result;
  ombrix_handle* handle = ombrix_open(link.c_str());
  if (handle == nullptr) {
    std::fprintf(stderr, "open: %s\n", ombrix_error());
    std::exit(1);
  }
  std::vector<double> times;
  times.reserve(count);
  const double cpu0 = ThreadCpuMicros();
  for (int i = 0; i < count; ++i) {
    const double microseconds = (1000 + (i & 0x3FF)) * 0.01;
    const auto t0 = Clock::now();
    if (ombrix_set(handle, "delayA", microseconds) != OMBRIX_OK) {
      std::fprintf(stderr, "write %d: %s\n", i, ombrix_last_error(handle));
      std::exit(1);
    }
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  result.cpuMicros = (ThreadCpuMicros() - cpu0) / count;
  result.medianMicros = Median(times);
  ombrix_close(handle);
  return result;
}

// Runs the script; the property result first, the bare call second.
std::vector<Result> TimePython(const std::string& link, int count) {
  std::vector<Result> results;
  for (const std::string& line : ombrix::bench::RunPython(kScript, {link, std::to_string(count)},
                                                          OMBRIX_LIBRARY_PATH, OMBRIX_PYTHON_DIR)) {
    Result r;
    if (std::sscanf(line.c_str(), "%lf %lf", &r.medianMicros, &r.cpuMicros) == 2) results.push_back(r);
  }
  if (results.size() != 2) {
    std::fprintf(stderr, "the Python side failed (see above)\n");
    std::exit(1);
  }
  return results;
}

struct Figures {
  double cTrip, cCpu, callTrip, callTripAbove, callCpu, callCpuAbove, propTrip, propTripAbove, propCpu,
      propCpuAbove;
};

// `rounds` rounds of C, Python, C again on a simulator paced at `baud` (0:
// unpaced); Python's figures are taken against the mean of the two C runs
// around them, so that a change in the machine's load during the run weighs
// on both sides. Medians over the rounds.
Figures Measure(uint32_t baud, int count, int rounds) {
  // The ombrix-sim program, expecting a small image so that the paced
  // upload takes milliseconds.
  const ombrix::bench::Scratch scratch("python");
  const std::string link = scratch.Dir() + "/port";
  const ombrix::bench::SimProgram sim(link, scratch.Write("image.fpga", ombrix::bench::SmallImage()), baud);
  {
    ombrix_handle* handle = ombrix_open(link.c_str());
    const auto& image = ombrix::bench::SmallImage();
    if (handle == nullptr ||
        ombrix_load_fpga(handle, image.data(), image.size(), nullptr, nullptr) != OMBRIX_OK) {
      std::fprintf(stderr, "FPGA upload failed\n");
      std::exit(1);
    }
    ombrix_close(handle);
  }
  std::vector<double> cTrip, cCpu, propTrip, propCpu, callTrip, callCpu;
  std::vector<double> propTripAbove, propCpuAbove, callTripAbove, callCpuAbove;
  for (int round = 0; round < rounds; ++round) {
    const Result before = TimeC(link, count);
    const std::vector<Result> py = TimePython(link, count);
    const Result after = TimeC(link, count);
    const double trip = (before.medianMicros + after.medianMicros) / 2;
    const double cpu = (before.cpuMicros + after.cpuMicros) / 2;
    cTrip.push_back(trip);
    cCpu.push_back(cpu);
    propTrip.push_back(py[0].medianMicros);
    propCpu.push_back(py[0].cpuMicros);
    callTrip.push_back(py[1].medianMicros);
    callCpu.push_back(py[1].cpuMicros);
    propTripAbove.push_back(py[0].medianMicros - trip);
    propCpuAbove.push_back(py[0].cpuMicros - cpu);
    callTripAbove.push_back(py[1].medianMicros - trip);
    callCpuAbove.push_back(py[1].cpuMicros - cpu);
  }
  return {Median(cTrip),   Median(cCpu),         Median(callTrip), Median(callTripAbove),
          Median(callCpu), Median(callCpuAbove), Median(propTrip), Median(propTripAbove),
          Median(propCpu), Median(propCpuAbove)};
}

}  // namespace

int main(int argc, char** argv) {
  int count = 3000;
  int rounds = 7;
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--count"))
      count = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--rounds"))
      rounds = std::max(1, std::atoi(argv[++i]));
  }

  std::printf(
      "One write of delayA through libombrix to ombrix-sim, %d writes per run unpaced (%d paced), %d rounds "
      "(%d paced)\n\n",
      count, std::max(1, count / 5), rounds, std::min(rounds, 3));
  std::printf(
      "| pacing | client | median round trip us | above C us | CPU per write us | above C us |\n"
      "|---|---|---|---|---|---|\n");
  std::vector<std::pair<uint32_t, double>> added;
  for (const uint32_t baud : {0u, 115200u, 500000u}) {
    const Figures f =
        baud ? Measure(baud, std::max(1, count / 5), std::min(rounds, 3)) : Measure(0, count, rounds);
    const std::string pacing = baud ? std::to_string(baud) + " baud" : "none";
    std::printf("| %s | C: ombrix_set(h, \"delayA\", us) | %.1f | 0 | %.1f | 0 |\n", pacing.c_str(), f.cTrip,
                f.cCpu);
    std::printf("| %s | Python: the bare ctypes call | %.1f | %.1f | %.1f | %.1f |\n", pacing.c_str(),
                f.callTrip, f.callTripAbove, f.callCpu, f.callCpuAbove);
    std::printf("| %s | Python: gen.channel[\"A\"].delay = seconds | %.1f | %.1f | %.1f | %.1f |\n",
                pacing.c_str(), f.propTrip, f.propTripAbove, f.propCpu, f.propCpuAbove);
    std::fflush(stdout);
    added.emplace_back(baud, f.propTripAbove);
  }
  std::printf("\n(The goal is judged by bench_goals, write blocks in turn with the C side.)\n");
  for (const auto& [baud, above] : added) {
    std::printf("Python adds %.1f us to a property write's round trip, %s\n", above,
                baud ? (std::to_string(baud) + " baud").c_str() : "unpaced");
  }
  return 0;
}
