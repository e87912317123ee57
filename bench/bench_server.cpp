// What the SCPI server adds to a request: a query answered from the setup
// and a set that reaches the instrument, through ombrixd's code over TCP
// loopback, against the same set and a register read from libombrix in the
// same run; unpaced and paced at 115200 baud; then 8 clients at once.
//
//   bench_server [--count N]
//
// The server runs in this process (the same classes ombrixd runs) on the
// simulated instrument; its client is a bare socket that sends one line
// and reads one reply line, so the figures are the server's and the
// loopback's, not a client library's.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchServer.h"
#include "bench/TwinSims.h"
#include "ombrix_handle.h"
#include "sim/Simulator.h"

namespace {

using namespace ombrix;
using bench::Clock;
using bench::Crowd;
using bench::CrowdFigures;
using bench::Die;
using bench::SetLine;
using bench::Stats;
using bench::Summarise;
using bench::Us;
using Client = bench::LineClient;

const std::vector<uint8_t>& kImage = bench::kTwinImage;

// Two simulated instruments alike, one for the library and one for the server.
struct Rig : bench::TwinSims {
  explicit Rig(uint32_t baud) : TwinSims("server", baud) {}
};

// The least any network server costs here: a thread that answers each
// line with "1" over a blocking loopback socket, nothing parsed.
class EchoFloor {
 public:
  EchoFloor() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 1) != 0)
      Die("echo floor");
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      const int fd = accept(listener_, nullptr, nullptr);
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      char buffer[256];
      ssize_t n;
      while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
        if (buffer[n - 1] == '\n' && send(fd, "1\n", 2, MSG_NOSIGNAL) != 2) break;
      }
      close(fd);
    });
  }
  ~EchoFloor() {
    thread_.join();
    close(listener_);
  }
  uint16_t Port() const { return port_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

struct Figures {
  Stats librarySet, libraryGet, serverSet, serverQuery, opc, floor;
  Stats setAdds;  // the server's set minus the library's set just before it
};

// The same set from libombrix (on one instrument) and through the server
// (on the other), one after the other, then a read of each, a bare loopback round trip
// and *OPC? alone. Each network request follows an instrument request, as
// a client's would, so that every one finds the machine as idle as the
// line's pace leaves it.
Figures Measure(const Rig& rig, uint16_t port, int count) {
  EchoFloor echo;
  Client bare(echo.Port());
  ombrix_handle* handle = ombrix_open(rig.Link(0).c_str());
  if (!handle) Die(std::string("ombrix_open: ") + ombrix_error());
  if (ombrix_load_fpga(handle, kImage.data(), kImage.size(), nullptr, nullptr) != OMBRIX_OK)
    Die(std::string("upload: ") + ombrix_last_error(handle));
  Client client(port);
  std::vector<double> librarySets, libraryGets, serverSets, serverQueries, opcs, floors, adds;
  for (int i = 0; i < count; ++i) {
    const double us = 1 + (i & 0x3FF) * 0.01;
    const std::string line = SetLine("CHAN1:DEL", i);
    // Which goes first alternates: the second of two requests finds the
    // machine a little warmer.
    for (int k = 0; k < 2; ++k) {
      const auto t0 = Clock::now();
      if ((k + i) % 2 == 0) {
        if (ombrix_set(handle, "delayA", us) != OMBRIX_OK) Die(ombrix_last_error(handle));
        librarySets.push_back(Us(Clock::now() - t0));
      } else {
        if (client.Ask(line) != "1") Die("set");
        serverSets.push_back(Us(Clock::now() - t0));
      }
    }
    adds.push_back(serverSets.back() - librarySets.back());

    double value = 0;
    auto t0 = Clock::now();
    if (ombrix_get(handle, "delayA", &value) != OMBRIX_OK) Die(ombrix_last_error(handle));
    libraryGets.push_back(Us(Clock::now() - t0));

    t0 = Clock::now();
    if (bare.Ask("*OPC?") != "1") Die("echo");
    floors.push_back(Us(Clock::now() - t0));

    if (ombrix_get(handle, "delayA", &value) != OMBRIX_OK) Die(ombrix_last_error(handle));
    t0 = Clock::now();
    if (client.Ask("CHAN1:DEL?").empty()) Die("no reply");
    serverQueries.push_back(Us(Clock::now() - t0));

    if (ombrix_get(handle, "delayA", &value) != OMBRIX_OK) Die(ombrix_last_error(handle));
    t0 = Clock::now();
    if (client.Ask("*OPC?") != "1") Die("*OPC?");
    opcs.push_back(Us(Clock::now() - t0));
  }
  if (client.Ask("SYST:ERR?") != "0,\"No error\"") Die("the server reported an error");
  ombrix_close(handle);
  return {Summarise(librarySets), Summarise(libraryGets), Summarise(serverSets), Summarise(serverQueries),
          Summarise(opcs),        Summarise(floors),      Summarise(adds)};
}

}  // namespace

int main(int argc, char** argv) {
  int count = 2000;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--count") && i + 1 < argc) count = std::max(20, std::atoi(argv[++i]));
  }
  std::printf("SCPI server against libombrix, requests in turn, %d each (microseconds)\n\n", count);
  std::printf(
      "| pacing | request | libombrix median | p99 | server median | p99 |\n|---|---|---|---|---|---|\n");
  std::vector<std::pair<std::string, Figures>> figures;
  std::vector<std::pair<std::string, CrowdFigures>> crowds;
  for (const uint32_t baud : {0u, 115200u}) {
    const int n = baud ? std::min(count, 300) : count;
    const std::string pacing = baud ? std::to_string(baud) + " baud" : "none";
    Rig rig(baud);
    bench::InProcessServer server(rig.Link(1), rig.Image(), rig.Dir());
    const Figures f = Measure(rig, server.Port(), n);
    std::printf("| %s | set: `ombrix_set` / `CHAN1:DEL t;*OPC?` | %.1f | %.1f | %.1f | %.1f |\n",
                pacing.c_str(), f.librarySet.median, f.librarySet.p99, f.serverSet.median, f.serverSet.p99);
    std::printf("| %s | read: `ombrix_get` (register) / `CHAN1:DEL?` (setup) | %.1f | %.1f | %.1f | %.1f |\n",
                pacing.c_str(), f.libraryGet.median, f.libraryGet.p99, f.serverQuery.median,
                f.serverQuery.p99);
    std::printf("| %s | `*OPC?` alone: loopback and parsing | - | - | %.1f | %.1f |\n", pacing.c_str(),
                f.opc.median, f.opc.p99);
    std::printf(
        "| %s | floor: bare loopback round trip, one thread, nothing parsed | - | - | %.1f | %.1f |\n",
        pacing.c_str(), f.floor.median, f.floor.p99);
    figures.emplace_back(pacing, f);
    crowds.emplace_back(pacing, Crowd(server.Port(), 8, std::max(10, n / 4)));
  }
  std::printf(
      "\nWhat the server's classes add to a set, each server set against the library's next to it (the goal "
      "is judged by bench_goals, on ombrixd as a program):\n\n");
  std::printf("| pacing | median | p99 | of which the bare round trip (median) |\n|---|---|---|---|\n");
  for (const auto& [pacing, f] : figures) {
    std::printf("| %s | %+.1f | %+.1f | %.1f |\n", pacing.c_str(), f.setAdds.median, f.setAdds.p99,
                f.floor.median);
  }
  std::printf("\n8 clients at once, each `set;*OPC?` then a query, in turn:\n\n");
  std::printf(
      "| pacing | set median | set p99 | query median | query p99 | sets per second, all clients |\n"
      "|---|---|---|---|---|---|\n");
  for (const auto& [pacing, crowd] : crowds) {
    std::printf("| %s | %.1f | %.1f | %.1f | %.1f | %.0f |\n", pacing.c_str(), crowd.set.median,
                crowd.set.p99, crowd.query.median, crowd.query.p99, crowd.setsPerSecond);
  }
  return 0;
}
