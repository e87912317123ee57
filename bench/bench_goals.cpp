// The speed goals, each measured against its like:
//
//   bench_goals [--count N] [--rounds R]
//
// 1. What each server or binding adds to one write of delayA, at 115200
//    baud: the simulator runs as the ombrix-sim program (a process of its
//    own, paced at that rate on a pseudo-terminal), one for the handle
//    library and one for the front, alike. The fronts are driven as their
//    users drive them: ombrixd as a program over its SCPI socket
//    (`CHAN1:DEL t;*OPC?`, answered once the write is done), OmbrixDS as a
//    program through a Tango `write_attribute DelayA` (when Tango was
//    built), the Python package on Debian's python3 over libombrix
//    (`gen.channel["A"].delay = s`). The handle library's own write,
//    `ombrix_set(h, "delayA", us)` from this process, takes turns with the
//    front's so that the machine's load falls on both: write by write for
//    the servers (which goes first alternates), block by block for Python
//    (its process times its own loop). Added = front median - handle
//    median. Under the table, the floor for the servers: a loopback round
//    trip to a bare echo process, in turn with the same paced writes.
// 2. 4 instruments on 4 threads: writes per second of 4 handles, each on
//    an ombrix-sim of its own and driven by a thread of its own, against
//    one handle alone (measured before and after the 4, the mean), unpaced
//    and at 115200 baud; R rounds, the median ratio. The floor is the same
//    shape with nothing of ours in it: a thread per pseudo-terminal writing
//    a 9-byte request and reading 4 bytes back, answered by a process of
//    its own (paced like the simulator when the row is).
//
// N (default 1000) is the number of writes per front in 1; 2 scales with
// it.
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "ombrix_handle.h"
#ifdef OMBRIX_BENCH_TANGO
#include "bench/BenchTango.h"
#endif

namespace {

using namespace ombrix::bench;

constexpr uint32_t kPacedBaud = 115200;

// A delay in microseconds that changes with i, so every write is a change.
double DelayUs(int i) { return 1 + (i & 0x3FF) * 0.01; }

// The Python side: opens the generator, says "ready", then for each line
// "N" on its standard input makes N property writes and prints their round
// trips in microseconds on one line; "0" ends it. Its values follow
// DelayUs, in seconds.
constexpr const char* kScript = R"PY(
import sys, time
import ombrix

with ombrix.Generator(sys.argv[1]) as gen:
  channel = gen.channel["A"]
  i = 0
  print("ready", flush=True)
  for line in sys.stdin:
    n = int(line)
    if n <= 0:
      break
    times = []
    for _ in range(n):
      seconds = (100 + (i & 0x3FF)) * 1e-8
      i += 1
      t0 = time.perf_counter()
      channel.delay = seconds
      times.append(time.perf_counter() - t0)
    print(" ".join("%.3f" % (t * 1e6) for t in times), flush=True)
)PY";

// An open handle on `link` whose instrument has its FPGA configured.
ombrix_handle* OpenLoaded(const std::string& link) {
  ombrix_handle* handle = ombrix_open(link.c_str());
  if (handle == nullptr) Die(std::string("ombrix_open: ") + ombrix_error());
  const auto& image = SmallImage();
  if (ombrix_load_fpga(handle, image.data(), image.size(), nullptr, nullptr) != OMBRIX_OK)
    Die(std::string("FPGA upload: ") + ombrix_last_error(handle));
  return handle;
}

void HandleWrite(ombrix_handle* handle, int i) {
  if (ombrix_set(handle, "delayA", DelayUs(i)) != OMBRIX_OK) Die(ombrix_last_error(handle));
}

struct Pair {
  std::vector<double> front, handle;
};

// `count` writes through `front` and as many through the handle, write by
// write, which goes first alternating.
Pair Alternate(ombrix_handle* handle, int count, const std::function<void(int)>& front) {
  Pair times;
  for (int i = 0; i < count; ++i) {
    for (int k = 0; k < 2; ++k) {
      const auto t0 = Clock::now();
      if ((i + k) % 2 == 0) {
        HandleWrite(handle, i);
        times.handle.push_back(Us(Clock::now() - t0));
      } else {
        front(i);
        times.front.push_back(Us(Clock::now() - t0));
      }
    }
  }
  return times;
}

// Python against the handle, blocks of kBlock writes in turn; the script
// goes in `dir`.
Pair AlternatePython(ombrix_handle* handle, const std::string& link, const std::string& dir, int count) {
  constexpr int kBlock = 25;
  const std::string script = dir + "/writes.py";
  std::ofstream(script) << kScript;
  Child python({"/usr/bin/python3", script, link}, {{"OMBRIX_LIBRARY", OMBRIX_LIBRARY_PATH},
                                                    {"PYTHONPATH", OMBRIX_PYTHON_DIR},
                                                    {"PYTHONDONTWRITEBYTECODE", "1"}});
  if (python.ReadLine() != "ready") Die("the Python side did not start");
  Pair times;
  for (int done = 0; done < count; done += kBlock) {
    const int n = std::min(kBlock, count - done);
    for (int i = done; i < done + n; ++i) {
      const auto t0 = Clock::now();
      HandleWrite(handle, i);
      times.handle.push_back(Us(Clock::now() - t0));
    }
    python.Send(std::to_string(n));
    std::istringstream line(python.ReadLine());
    for (double us; line >> us;) times.front.push_back(us);
  }
  python.Send("0");
  if (static_cast<int>(times.front.size()) != count) Die("the Python side failed");
  return times;
}

// A process of its own that answers each line on one loopback connection
// with "1", nothing parsed: the least a network hop to a server costs.
class EchoProcess {
 public:
  EchoProcess() {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      Die("echo listener");
    port_ = ntohs(address.sin_port);
    pid_ = fork();
    if (pid_ < 0) Die("fork");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int fd = accept(listener, nullptr, nullptr);
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      char buffer[256];
      ssize_t n;
      while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
        if (buffer[n - 1] == '\n' && send(fd, "1\n", 2, MSG_NOSIGNAL) != 2) break;
      }
      _exit(0);
    }
    close(listener);
  }
  ~EchoProcess() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  uint16_t Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

struct GoalRow {
  const char* front;
  double goal;  // us added at most
  Pair times;   // empty: not measured
};

void PrintGoal(const GoalRow& row) {
  if (row.times.front.empty()) {
    std::printf("| %s | skipped (not built) | - | - | %.0f | - |\n", row.front, row.goal);
    return;
  }
  const double front = Summarise(row.times.front).median;
  const double handle = Summarise(row.times.handle).median;
  const double added = front - handle;
  // Judged on the figure as printed, so that the line never contradicts itself.
  const double shown = std::round(added * 10) / 10;
  std::printf("| %s | %.1f | %.1f | %+.1f | %.0f | %s |\n", row.front, front, handle, shown, row.goal,
              shown <= row.goal ? "met" : "not met");
  std::fflush(stdout);
}

// ---- 2. Several instruments at once ----

// Writes per second of one handle per link, each driven by a thread of its
// own, `count` writes each, all started together.
double WritesPerSecond(const std::vector<std::string>& links, int count) {
  std::vector<ombrix_handle*> handles;
  for (const std::string& link : links) {
    handles.push_back(ombrix_open(link.c_str()));
    if (!handles.back()) Die(std::string("ombrix_open: ") + ombrix_error());
  }
  std::atomic<bool> go{false};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (ombrix_handle* handle : handles) {
    threads.emplace_back([&, handle] {
      ++ready;
      while (!go) std::this_thread::yield();
      for (int i = 0; i < count; ++i) HandleWrite(handle, i);
    });
  }
  while (ready < static_cast<int>(handles.size())) std::this_thread::yield();
  const auto t0 = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const double seconds = Us(Clock::now() - t0) / 1e6;
  for (ombrix_handle* handle : handles) ombrix_close(handle);
  return static_cast<double>(count) * handles.size() / seconds;
}

// The floor: `lines` bare exchanges at once, each a thread here writing a
// request of 9 bytes and reading the 4 of the reply, on a pseudo-terminal
// whose other side a child process answers (after the wire time of both
// when paced, waiting as the simulator does), nothing encoded or checked;
// exchanges per second of all.
double BareExchangesPerSecond(int lines, int count, uint32_t baud) {
  constexpr std::size_t kRequest = 9, kReply = 4;
  std::vector<int> masters, slaves;
  std::vector<pid_t> answerers;
  for (int k = 0; k < lines; ++k) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) Die("posix_openpt");
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (slave < 0 || tcgetattr(slave, &t) != 0) Die("pseudo-terminal");
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    masters.push_back(master);
    slaves.push_back(slave);
  }
  const auto wire = baud ? std::chrono::microseconds((kRequest + kReply) * 10 * 1000000 / baud)
                         : std::chrono::microseconds(0);
  // Reads until `want` bytes have come; false when the other side is gone.
  const auto readAll = [](int fd, std::size_t want) {
    uint8_t bytes[64];
    for (std::size_t got = 0; got < want;) {
      const ssize_t n = read(fd, bytes, sizeof bytes);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  };
  const uint8_t request[kRequest] = {0xC0, 6, 5, 4, 1, 2, 3, 4, 5};
  // The answering processes, forked before any thread of this function runs.
  for (int k = 0; k < lines; ++k) {
    const pid_t pid = fork();
    if (pid < 0) Die("fork");
    if (pid == 0) {
      for (int i = 0; i < count; ++i) {
        if (!readAll(masters[k], kRequest)) _exit(1);
        if (baud) {
          // As the simulator waits: asleep until shortly before the reply
          // is due, then spinning, so that the kernel's late wake-ups do
          // not count.
          const auto due = Clock::now() + wire;
          std::this_thread::sleep_until(due - std::chrono::microseconds(60));
          while (Clock::now() < due) {
          }
        }
        if (write(masters[k], request, kReply) != kReply) _exit(1);
      }
      _exit(0);
    }
    answerers.push_back(pid);
  }
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int k = 0; k < lines; ++k) {
    threads.emplace_back([&, k] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < count; ++i)
        if (write(slaves[k], request, kRequest) != kRequest || !readAll(slaves[k], kReply))
          Die("bare exchange");
    });
  }
  const auto t0 = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const double seconds = Us(Clock::now() - t0) / 1e6;
  for (const pid_t pid : answerers) waitpid(pid, nullptr, 0);
  for (int k = 0; k < lines; ++k) {
    close(slaves[k]);
    close(masters[k]);
  }
  return static_cast<double>(count) * lines / seconds;
}

// Four at once against one alone (the mean of one before and one after).
double FourOverOne(const std::function<double(int)>& perSecond) {
  const double before = perSecond(1);
  const double four = perSecond(4);
  const double after = perSecond(1);
  return four / ((before + after) / 2);
}

double MedianOf(const std::function<double()>& f, int rounds) {
  std::vector<double> v;
  for (int r = 0; r < rounds; ++r) v.push_back(f());
  return Summarise(v).median;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 1000;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    if (i + 1 < argc && !std::strcmp(argv[i], "--count"))
      count = std::max(20, std::atoi(argv[++i]));
    else if (i + 1 < argc && !std::strcmp(argv[i], "--rounds"))
      rounds = std::max(1, std::atoi(argv[++i]));
    else
      Die(std::string("unknown or incomplete option ") + argv[i]);
  }
  const auto started = Clock::now();
  Scratch scratch("goals");
  const std::string image = scratch.Write("image.fpga", SmallImage());

  // ---- 1. What each front adds at 115200 baud ----
  std::printf(
      "## What a front adds to the handle library's write of delayA, %u baud, each on an ombrix-sim "
      "of its own (%d writes each, microseconds)\n\n",
      kPacedBaud, count);
  std::printf(
      "| front | front median | handle median | added | goal: at most | |\n|---|---|---|---|---|---|\n");
  const std::string handleLink = scratch.Dir() + "/handle";
  SimProgram handleSim(handleLink, image, kPacedBaud);
  ombrix_handle* handle = OpenLoaded(handleLink);
  {
    const std::string dir = scratch.Dir() + "/scpi";
    std::filesystem::create_directory(dir);
    SimProgram sim(dir + "/port", image, kPacedBaud);
    OmbrixdProgram server(dir, dir + "/port", image);
    LineClient client(server.Port());
    GoalRow row{"SCPI: ombrixd, `CHAN1:DEL t;*OPC?`", 60, {}};
    row.times = Alternate(handle, count, [&](int i) {
      if (client.Ask(SetLine("CHAN1:DEL", i)) != "1") Die("SCPI set failed");
    });
    if (client.Ask("SYST:ERR?") != "0,\"No error\"") Die("ombrixd reported an error");
    PrintGoal(row);
  }
  {
    GoalRow row{"Tango: OmbrixDS, `write_attribute DelayA`", 100, {}};
#ifdef OMBRIX_BENCH_TANGO
    const std::string dir = scratch.Dir() + "/tango";
    std::filesystem::create_directory(dir);
    SimProgram sim(dir + "/port", image, kPacedBaud);
    TangoServer server(dir, dir + "/port", image, true);
    row.times = Alternate(handle, count, [&](int i) {
      Tango::DeviceAttribute value("DelayA", DelayUs(i) / 1e6);
      server.proxy().write_attribute(value);
    });
#endif
    PrintGoal(row);
  }
  {
    const std::string link = scratch.Dir() + "/python";
    SimProgram sim(link, image, kPacedBaud);
    ombrix_close(OpenLoaded(link));
    GoalRow row{"Python: `gen.channel[\"A\"].delay = s`", 10,
                AlternatePython(handle, link, scratch.Dir(), count)};
    PrintGoal(row);
  }
  {
    // What any server as a process pays here for the hop alone, measured
    // as the servers were: each round trip follows a paced write.
    EchoProcess echo;
    LineClient bare(echo.Port());
    const Pair floor = Alternate(handle, count, [&](int) {
      if (bare.Ask("*OPC?") != "1") Die("echo");
    });
    std::printf(
        "\nFloor for the servers: a bare loopback round trip to a process that answers each line, nothing "
        "parsed, in turn with the same paced writes: %.1f us at the median.\n",
        Summarise(floor.front).median);
  }
  ombrix_close(handle);

  // ---- 2. Four instruments on four threads ----
  std::printf(
      "\n## 4 instruments on 4 threads against one alone, writes per second (median ratio of %d rounds)\n\n",
      rounds);
  std::printf(
      "| pacing | 4 at once / one alone | goal: at least | | floor: bare pseudo-terminal exchanges, 4 at "
      "once / one alone |\n");
  std::printf("|---|---|---|---|---|\n");
  for (const uint32_t baud : {0u, kPacedBaud}) {
    std::vector<std::unique_ptr<SimProgram>> sims;
    std::vector<std::string> links;
    for (int k = 0; k < 4; ++k) {
      links.push_back(scratch.Dir() + "/multi" + std::to_string(baud) + "-" + std::to_string(k));
      sims.push_back(std::make_unique<SimProgram>(links.back(), image, baud));
      ombrix_close(OpenLoaded(links.back()));
    }
    const int n = baud ? std::max(100, count / 2) : 4 * count;
    const double ratio = MedianOf(
        [&] {
          return FourOverOne(
              [&](int k) { return WritesPerSecond(k == 1 ? std::vector<std::string>{links[0]} : links, n); });
        },
        rounds);
    const double floor = MedianOf(
        [&] { return FourOverOne([&](int k) { return BareExchangesPerSecond(k, n, baud); }); }, rounds);
    const double goal = baud ? 3.8 : 3.0;
    std::printf("| %s | %.3f | %.1f | %s | %.3f |\n", baud ? "115200 baud" : "none", ratio, goal,
                ratio >= goal ? "met" : "not met", floor);
    std::fflush(stdout);
  }
  std::printf("\nbench_goals took %.0f s\n", Us(Clock::now() - started) / 1e6);
  return 0;
}
