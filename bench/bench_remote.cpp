// A parameter write to an instrument that ombrixd serves, four ways in one
// run: libombrix on the instrument's own port (the reference), the same set
// as one SCPI line over a bare socket, through a libombrix handle opened by
// resource name (TCPIP::127.0.0.1::<port>::SOCKET), and through one opened
// over VXI-11 (TCPIP::127.0.0.1::inst0::INSTR) where the server and the
// library have it; unpaced and paced at 115200 baud.
//
//   bench_remote [--count N]
//
// ombrixd runs as a program (beside this one) on one simulated instrument,
// the library's handle on another alike; the requests take turns, so that
// each finds the machine as the others left it. VXI-11 clients find the
// server through the portmapper on port 111, which is not the benchmark's to
// take: run as root, the benchmark moves into a network namespace of its own
// (loopback only), where ombrixd answers the portmapper itself; otherwise the
// VXI-11 row says why it was skipped.
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/TwinSims.h"
#include "ombrix_handle.h"
#include "sim/Simulator.h"

namespace {

using namespace ombrix;
using bench::Clock;
using bench::Die;
using bench::LineClient;
using bench::SetLine;
using bench::Stats;
using bench::Summarise;
using bench::Us;

const std::vector<uint8_t>& kImage = bench::kTwinImage;

// Two simulated instruments alike, one for the library and one for the server.
struct Rig : bench::TwinSims {
  explicit Rig(uint32_t baud) : TwinSims("remote", baud) {}
};

// Whether this ombrixd can serve VXI-11 (its --help names --portmap).
bool ServesVxi11() {
  const std::string command = bench::Beside("ombrixd") + " --help";
  FILE* help = popen(command.c_str(), "r");
  if (help == nullptr) return false;
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, help)) > 0) text.append(buffer, n);
  pclose(help);
  return text.find("--portmap") != std::string::npos;
}

// ombrixd (beside this one) serving the instrument on `link` on a free
// loopback port, answering the portmapper itself when `portmapper`; ready
// once it says the instrument is online.
class Ombrixd {
 public:
  Ombrixd(const Rig& rig, const std::string& link, bool portmapper)
      : child_(Args(rig, link, portmapper),
               {{"XDG_CONFIG_HOME", rig.Dir() + "/config"}, {"XDG_STATE_HOME", rig.Dir() + "/state"}},
               rig.Dir() + "/ombrixd.log") {
    std::string line;
    while ((line = child_.ReadLine()).rfind("listening on ", 0) != 0) {
    }
    const std::size_t space = line.find(' ', 13);
    port_ = static_cast<uint16_t>(std::atoi(line.c_str() + line.rfind(':', space) + 1));
    if (port_ == 0) Die("ombrixd said " + line);
    LineClient probe(port_);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (probe.Ask("SYST:CONN?") != "1") {
      if (Clock::now() > deadline) Die("ombrixd did not bring the instrument online (see its log)");
      usleep(10000);
    }
  }
  uint16_t Port() const { return port_; }

 private:
  static std::vector<std::string> Args(const Rig& rig, const std::string& link, bool portmapper) {
    std::vector<std::string> args = {
        bench::Beside("ombrixd"), "--port",     link,        "--listen", "127.0.0.1:0", "--state",
        rig.Dir() + "/state.ini", "--cfg-file", rig.Image(), "--http",   "127.0.0.1:0"};
    if (portmapper) args.insert(args.end(), {"--portmap", "own"});
    return args;
  }
  bench::Child child_;
  uint16_t port_ = 0;
};

double Microseconds(int i) { return 1 + (i & 0x3FF) * 0.01; }

// One way of making the write, timed; null `write` when it is not
// available (`why` says so).
struct Way {
  const char* name;
  std::function<void(int)> write;
  std::string why;
  std::vector<double> times;
};

std::function<void(int)> HandleWrite(ombrix_handle* handle) {
  return [handle](int i) {
    if (ombrix_set(handle, "delayA", Microseconds(i)) != OMBRIX_OK) Die(ombrix_last_error(handle));
  };
}

// Moves this process into a network namespace of its own with loopback up;
// the reason when it cannot.
std::string PrivateNetwork() {
  if (geteuid() != 0) return "needs root, for a network namespace where ombrixd may answer on port 111";
  if (unshare(CLONE_NEWNET) != 0)
    return std::string("cannot create a network namespace: ") + std::strerror(errno);
  if (std::system("ip link set lo up") != 0) return "cannot bring loopback up in the network namespace";
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  int count = 1000;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--count") && i + 1 < argc) count = std::max(20, std::atoi(argv[++i]));
  }
  const bool vxi11Served = ServesVxi11();
  const std::string noNamespace = vxi11Served ? PrivateNetwork() : "this ombrixd serves no VXI-11";
  std::printf("One write (delayA) through ombrixd against libombrix on the port, in turn (microseconds)\n\n");
  std::printf("| pacing | way | median | p99 | median added to libombrix's |\n|---|---|---|---|---|\n");
  for (const uint32_t baud : {0u, 115200u}) {
    const int n = baud ? std::min(count, 300) : count;
    const std::string pacing = baud ? std::to_string(baud) + " baud" : "none";
    Rig rig(baud);
    Ombrixd server(rig, rig.Link(1), noNamespace.empty());

    ombrix_handle* local = ombrix_open(rig.Link(0).c_str());
    if (!local) Die(std::string("ombrix_open: ") + ombrix_error());
    if (ombrix_load_fpga(local, kImage.data(), kImage.size(), nullptr, nullptr) != OMBRIX_OK)
      Die(std::string("upload: ") + ombrix_last_error(local));
    LineClient raw(server.Port());
    const std::string socketName = "TCPIP::127.0.0.1::" + std::to_string(server.Port()) + "::SOCKET";
    ombrix_handle* remote = ombrix_open(socketName.c_str());
    if (!remote) Die(socketName + ": " + ombrix_error());
    ombrix_handle* vxi11 = noNamespace.empty() ? ombrix_open("TCPIP::127.0.0.1::inst0::INSTR") : nullptr;
    const std::string vxi11Why = noNamespace.empty() ? ombrix_error() : noNamespace;

    std::vector<Way> ways;
    ways.push_back({"libombrix on the port: `ombrix_set`", HandleWrite(local), "", {}});
    ways.push_back({"raw socket: `CHAN1:DEL t;*OPC?`",
                    [&raw](int i) {
                      if (raw.Ask(SetLine("CHAN1:DEL", i)) != "1") Die("raw set");
                    },
                    "",
                    {}});
    ways.push_back({"libombrix by `TCPIP::...::SOCKET`", HandleWrite(remote), "", {}});
    ways.push_back({"libombrix by `TCPIP::...::inst0::INSTR` (VXI-11)",
                    vxi11 ? HandleWrite(vxi11) : nullptr,
                    vxi11 ? std::string() : vxi11Why,
                    {}});

    for (int i = 0; i < n; ++i) {
      // The order turns each round: the first request finds the machine
      // colder than the next.
      for (std::size_t k = 0; k < ways.size(); ++k) {
        Way& way = ways[(k + static_cast<std::size_t>(i)) % ways.size()];
        if (!way.write) continue;
        const auto t0 = Clock::now();
        way.write(i);
        way.times.push_back(Us(Clock::now() - t0));
      }
    }
    const Stats reference = Summarise(ways[0].times);
    for (const Way& way : ways) {
      if (!way.write) {
        std::printf("| %s | %s | skipped: %s | | |\n", pacing.c_str(), way.name, way.why.c_str());
        continue;
      }
      const Stats s = Summarise(way.times);
      std::printf("| %s | %s | %.1f | %.1f | %+.1f |\n", pacing.c_str(), way.name, s.median, s.p99,
                  s.median - reference.median);
    }
    ombrix_close(vxi11);
    ombrix_close(remote);
    ombrix_close(local);
  }
  return 0;
}
