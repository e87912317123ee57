// The front panel polling a simulated instrument: time from program start to
// the first recognised poll, then CPU time and peak memory over a stretch
// of idle polling.
//
//   bench_panel [--seconds N]     (default 60)
//
// Runs build/bin/Ombrix offscreen with its own settings file in a temporary
// folder, so no user settings are touched.
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "sim/Simulator.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string ExeDir() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/'));
}

// User plus system CPU time of a process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoul(f);
    if (i == 15) stime = std::stoul(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string StatusField(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return line.substr(std::strlen(key));
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  for (int i = 1; i < argc; ++i)
    if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = std::atoi(argv[++i]);

  char tmpl[] = "/tmp/ombrix-panel-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string link = dir + "/COM1";
  {
    std::ofstream ini(dir + "/Ombrix.ini", std::ios::binary);
    ini << "[General]\r\nPort=COM1\r\nCfgFile=" << dir << "/Ombrix.fpga\r\n";
    const auto& image = ombrix::sim::BuiltinImage();
    std::ofstream fpga(dir + "/Ombrix.fpga", std::ios::binary);
    fpga.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  ombrix::sim::Options options;
  options.linkPath = link;
  ombrix::sim::Simulator sim(options);
  std::string error;
  if (!sim.Start(&error)) {
    std::fprintf(stderr, "simulator: %s\n", error.c_str());
    return 1;
  }

  const std::string program = ExeDir() + "/Ombrix";
  const auto started = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("OMBRIX_COM1", link.c_str(), 1);
    const std::string settings = dir + "/Ombrix.ini";
    execl(program.c_str(), program.c_str(), "--settings", settings.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }

  // The first request is the first poll; its reply follows at once.
  if (!sim.WaitForRequests(1, std::chrono::seconds(10))) {
    std::fprintf(stderr, "the front panel never polled\n");
    kill(pid, SIGKILL);
    return 1;
  }
  const double firstPollMs = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  // Recognition starts the FPGA upload and the download of every parameter.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!sim.FpgaLoaded() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const double cpu0 = CpuSeconds(pid);
  const std::size_t polls0 = sim.Log().size();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = CpuSeconds(pid) - cpu0;
  const std::size_t polls = sim.Log().size() - polls0;

  std::printf("| measure | value |\n|---|---|\n");
  std::printf("| start to first recognised poll | %.0f ms |\n", firstPollMs);
  std::printf("| FPGA loaded after recognition | %s |\n", sim.FpgaLoaded() ? "yes" : "NO");
  std::printf("| idle polling, %d s | %.3f s CPU = %.3f%% of one core |\n", seconds, cpu,
              100.0 * cpu / seconds);
  std::printf("| polls in that time | %zu (one per %.0f ms) |\n", polls,
              polls ? 1000.0 * seconds / polls : 0.0);
  std::printf("| peak resident memory | %s |\n", StatusField(pid, "VmHWM:").c_str());

  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  sim.Stop();
  std::filesystem::remove_all(dir);
  return 0;
}
