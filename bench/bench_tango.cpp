// One parameter write through the Tango device server against the same
// write through libombrix, in the same run, each to a simulated instrument
// on a pseudo-terminal served by this process.
//
//   bench_tango [--count N]
//
// The server (OmbrixDS beside this program) runs in no-database mode on a
// loopback port, once keeping its state file (the default) and once without
// one (no HOME, no XDG_STATE_HOME), so that the price of keeping every
// change on disk shows apart from the price of the control system. A read
// of Info (no instrument I/O) gives the bare Tango round trip. Last, the
// latency of a change event: from the start of one client's write to a
// second client's callback with the new value.
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchTango.h"
#include "ombrix_handle.h"
#include "sim/Simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
using ombrix::sim::Simulator;

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "bench_tango: %s\n", why.c_str());
  std::exit(1);
}

struct Stats {
  double median, p99;
};

// Times `count` calls of f in microseconds.
Stats Time(int count, const std::function<void(int)>& f) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    f(i);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// A distinct valid delay for each write, so that every one changes the
// register (and the state file): microseconds for the handle, seconds for
// the attribute.
double DelayOf(int i) { return 1.0 + 0.01 * (i % 1000); }
double DelaySeconds(int i) { return DelayOf(i) / 1e6; }

// A second client's subscription to DelayA's change events: the last value
// that arrived.
class EventClock : public Tango::CallBack {
 public:
  void push_event(Tango::EventData* event) override {
    if (event->err || event->attr_value == nullptr) return;
    double value = 0;
    *event->attr_value >> value;
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = value;
    arrived_.notify_all();
  }
  // Waits until `value` arrived; fails after a generous wait.
  void Await(double value) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return std::abs(last_ - value) < 1e-12; }))
      Fail("no change event for a write");
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  double last_ = -1;
};

std::unique_ptr<Simulator> StartSimulator(const std::string& link) {
  ombrix::sim::Options options;
  options.linkPath = link;
  auto sim = std::make_unique<Simulator>(options);
  std::string error;
  if (!sim->Start(&error)) Fail("simulator: " + error);
  return sim;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 500;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--count") && i + 1 < argc) count = std::max(1, std::atoi(argv[++i]));
  }
  char tmpl[] = "/tmp/ombrix-bench-tango-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) Fail("mkdtemp");
  const std::string dir = tmpl;
  const std::string image = dir + "/Ombrix.fpga";
  {
    const auto& bytes = ombrix::sim::BuiltinImage();
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  std::printf("delayA written %d times, microseconds per write\n\n", count);
  std::printf("| path | median us | p99 us |\n|---|---|---|\n");
  {
    auto sim = StartSimulator(dir + "/direct");
    ombrix_handle* handle = ombrix_open((dir + "/direct").c_str());
    if (handle == nullptr) Fail(std::string("ombrix_open: ") + ombrix_error());
    const auto& bytes = ombrix::sim::BuiltinImage();
    if (ombrix_load_fpga(handle, bytes.data(), bytes.size(), nullptr, nullptr) != OMBRIX_OK)
      Fail(ombrix_last_error(handle));
    const Stats s = Time(count, [&](int i) {
      if (ombrix_set(handle, "delayA", DelayOf(i)) != OMBRIX_OK) Fail(ombrix_last_error(handle));
    });
    std::printf("| libombrix: ombrix_set | %.1f | %.1f |\n", s.median, s.p99);
    ombrix_close(handle);
  }
  for (const bool keepState : {true, false}) {
    const std::string link = dir + (keepState ? "/served" : "/served-nostate");
    auto sim = StartSimulator(link);
    ombrix::bench::TangoServer server(dir, link, image, keepState);
    Tango::DeviceProxy& proxy = server.proxy();
    const char* how = keepState ? "state file kept" : "no state file";
    const Stats w = Time(count, [&](int i) {
      Tango::DeviceAttribute value("DelayA", DelaySeconds(i));
      proxy.write_attribute(value);
    });
    std::printf("| OmbrixDS: write_attribute DelayA, %s | %.1f | %.1f |\n", how, w.median, w.p99);
    if (!keepState) {
      const Stats r = Time(count, [&](int) {
        Tango::DeviceAttribute value = proxy.read_attribute("Info");
        (void)value;
      });
      std::printf("| OmbrixDS: read_attribute Info (no instrument I/O) | %.1f | %.1f |\n", r.median, r.p99);

      // The second client: a proxy of its own, its events through the
      // server's event channel.
      Tango::DeviceProxy second(proxy);
      EventClock clock;
      const int id = second.subscribe_event("DelayA", Tango::CHANGE_EVENT, &clock);
      // Values the subscription's first event cannot hold: each write's own.
      const Stats e = Time(count, [&](int i) {
        const double seconds = DelaySeconds(i) + 5e-6;
        Tango::DeviceAttribute value("DelayA", seconds);
        proxy.write_attribute(value);
        clock.Await(seconds);
      });
      second.unsubscribe_event(id);
      std::printf("| OmbrixDS: write_attribute DelayA until a second client's change event | %.1f | %.1f |\n",
                  e.median, e.p99);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
