#include "sim/Simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "link/Frame.h"
#include "sim/Instrument.h"

namespace ombrix::sim {

using device::kCauseBusy;
using device::kCauseInvalidPacket;
using device::kCauseNotReady;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A request whose bytes stop coming for this long is dropped unanswered, as
// the instrument's receiver starts over after a quiet line.
constexpr auto kRequestByteTimeout = 100ms;
// While no client has the slave side open, the master only reports a
// hang-up (reads fail with EIO); look again this often.
constexpr auto kNoClientRetry = 10ms;
// Waits longer than this watch the wake-up fd; the last stretch of every
// wait is a precise sleep against the absolute deadline.
constexpr auto kPreciseSleep = 2ms;
// How long before a byte is due the simulator stops sleeping and spins.
constexpr auto kSpinBeforeDeadline = 60us;
// Requests kept in the log.
constexpr std::size_t kLogLimit = 1 << 16;
// Line bits per byte: start bit, eight data bits, stop bit.
constexpr int64_t kBitsPerByte = 10;

// Fault numbers used when a fault is switched on without one, and the most
// noise one reply gets.
constexpr int kDefaultGarbageBytes = 32;
constexpr int kMaxGarbageBytes = 1 << 20;
constexpr auto kDefaultSlowGap = 20ms;
constexpr auto kDefaultLateDelay = 150ms;

struct FaultEntry {
  Fault fault;
  const char* name;
};
constexpr FaultEntry kFaultNames[] = {
    {Fault::kSilent, "silent"},  {Fault::kBusy, "busy"},           {Fault::kNotReady, "not-ready"},
    {Fault::kBadCrc, "bad-crc"}, {Fault::kTruncated, "truncated"}, {Fault::kGarbage, "garbage"},
    {Fault::kSlow, "slow"},      {Fault::kLate, "late"},           {Fault::kLong, "long"},
};

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

int ToPollTimeout(Clock::duration d) {
  if (d <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

timespec ToTimespec(Clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return ts;
}

// Time `bytes` take on the line at `baud`, rounded up to the nanosecond.
Clock::duration WireTime(std::size_t bytes, uint32_t baud) {
  const int64_t bits = static_cast<int64_t>(bytes) * kBitsPerByte;
  return std::chrono::nanoseconds((bits * 1000000000 + baud - 1) / baud);
}

// Creates the missing folders above `path`.
bool MakeParents(const std::string& path, std::string* error) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
      *error = ErrnoText("cannot create " + folder);
      return false;
    }
  }
  return true;
}

// Points the symbolic link `link` at `target`. An old link there is replaced
// in one step (a new link renamed over it), so a client never finds the path
// missing; anything else at that path is left alone and refused.
bool PointLink(const std::string& link, const std::string& target, std::string* error) {
  struct stat st {};
  if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    *error = link + " exists and is not a symbolic link";
    return false;
  }
  if (!MakeParents(link, error)) return false;
  static std::atomic<unsigned> serial{0};
  const std::string temp = link + ".new" + std::to_string(getpid()) + "." + std::to_string(serial++);
  unlink(temp.c_str());
  if (symlink(target.c_str(), temp.c_str()) != 0) {
    *error = ErrnoText("cannot create the link " + temp);
    return false;
  }
  if (rename(temp.c_str(), link.c_str()) != 0) {
    *error = ErrnoText("cannot move the link to " + link);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

// The number of line bytes that carry a frame's last value (its CRC): two
// when it was escaped. An escape byte occurs only as the first of such a
// pair, so one just before the last byte means the CRC was escaped.
std::size_t CrcBytes(const std::vector<uint8_t>& line) {
  return line.size() >= 2 && line[line.size() - 2] == link::kEscapeByte ? 2 : 1;
}

uint8_t LastValue(const std::vector<uint8_t>& line) {
  if (CrcBytes(line) == 1) return line.back();
  return line.back() == link::kEscapedStart ? link::kStartByte : link::kEscapeByte;
}

// Replaces the CRC by another value that needs no escape.
void SpoilCrc(std::vector<uint8_t>& line) {
  const uint8_t crc = LastValue(line);
  uint8_t bad = static_cast<uint8_t>(crc ^ 0x01);
  if (bad == link::kStartByte || bad == link::kEscapeByte) bad = static_cast<uint8_t>(crc ^ 0x02);
  line.resize(line.size() - CrcBytes(line));
  line.push_back(bad);
}

std::vector<uint8_t> Encode(const Reply& reply) {
  uint8_t out[link::kMaxEncodedSize];
  const auto length = static_cast<uint8_t>(reply.data.size());
  const std::size_t n = link::EncodeFrame(0, reply.command, length, reply.data.data(), out);
  return std::vector<uint8_t>(out, out + n);
}

struct ActiveFault {
  Fault fault = Fault::kSilent;
  int arg = 0;
};

// What goes on the line for one answered request and how it is timed.
struct Plan {
  bool send = true;
  std::vector<uint8_t> line;
  Clock::duration delay{};  // before the first byte
  Clock::duration gap{};    // between bytes
};

Plan Shape(Reply reply, const std::optional<ActiveFault>& fault, uint32_t* noise) {
  Plan plan;
  if (!fault) {
    plan.line = Encode(reply);
    return plan;
  }
  const int arg = fault->arg;
  switch (fault->fault) {
    case Fault::kSilent:
      plan.send = false;
      break;
    case Fault::kBusy:
    case Fault::kNotReady:  // the error reply was made in place of the answer
      plan.line = Encode(reply);
      break;
    case Fault::kBadCrc:
      plan.line = Encode(reply);
      SpoilCrc(plan.line);
      break;
    case Fault::kTruncated:
      plan.line = Encode(reply);
      plan.line.resize(plan.line.size() - CrcBytes(plan.line));
      break;
    case Fault::kGarbage: {
      const int count = arg > 0 ? std::min(arg, kMaxGarbageBytes) : kDefaultGarbageBytes;
      for (int i = 0; i < count; ++i) {
        *noise ^= *noise << 13;
        *noise ^= *noise >> 17;
        *noise ^= *noise << 5;
        const auto byte = static_cast<uint8_t>(*noise >> 24);
        plan.line.push_back(byte == link::kStartByte ? uint8_t{0x3F} : byte);
      }
      const std::vector<uint8_t> frame = Encode(reply);
      plan.line.insert(plan.line.end(), frame.begin(), frame.end());
      break;
    }
    case Fault::kSlow:
      plan.line = Encode(reply);
      plan.gap = arg > 0 ? Clock::duration(std::chrono::milliseconds(arg)) : Clock::duration(kDefaultSlowGap);
      break;
    case Fault::kLate:
      plan.line = Encode(reply);
      plan.delay =
          arg > 0 ? Clock::duration(std::chrono::milliseconds(arg)) : Clock::duration(kDefaultLateDelay);
      break;
    case Fault::kLong:
      // The true answer first, then filler up to the longest data a frame holds.
      for (std::size_t i = reply.data.size(); i < link::kMaxData; ++i)
        reply.data.push_back(static_cast<uint8_t>('a' + i % 26));
      plan.line = Encode(reply);
      break;
  }
  return plan;
}

std::string Hex(const uint8_t* data, std::size_t size) {
  constexpr std::size_t kShown = 24;
  std::string text;
  char piece[4];
  for (std::size_t i = 0; i < size && i < kShown; ++i) {
    std::snprintf(piece, sizeof piece, " %02X", data[i]);
    text += piece;
  }
  if (size > kShown) text += " ...";
  return text;
}

}  // namespace

bool ParseFault(const std::string& name, Fault* fault) {
  for (const auto& entry : kFaultNames) {
    if (name == entry.name) {
      *fault = entry.fault;
      return true;
    }
  }
  return false;
}

const char* FaultName(Fault fault) {
  for (const auto& entry : kFaultNames)
    if (entry.fault == fault) return entry.name;
  return "?";
}

struct Simulator::Impl {
  explicit Impl(Options o) : options(std::move(o)), instrument(options.info, options.image) {}

  Options options;

  // Shared state, guarded by `mutex`.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // the log grew, a control took effect, serving ended
  Instrument instrument;
  std::vector<Request> log;
  bool faultOn = false;
  ActiveFault fault;
  int faultCount = -1;
  std::string slavePath;
  bool plugged = false;
  bool running = false;
  bool stopRequested = false;
  bool wantPlugged = true;
  uint64_t controlSeq = 0;  // raised by Plug/Unplug
  uint64_t appliedSeq = 0;  // the last one the serving thread carried out

  // Owned by the serving thread while it runs, else by Start/Stop.
  int master = -1;
  int wakeFd = -1;
  std::string linkTarget;  // what we last pointed the link at
  std::thread thread;
  uint8_t in[1024];
  std::size_t inPos = 0;
  std::size_t inLen = 0;
  Clock::time_point inTime;  // when the bytes in `in` were read
  uint32_t noise = 0x2545F491u;

  enum class Input { kData, kTimeout, kWoken, kNoClient };

  void Wake() {
    const uint64_t one = 1;
    if (wakeFd >= 0) (void)!write(wakeFd, &one, sizeof one);
  }

  void DrainWake() {
    uint64_t count;
    while (read(wakeFd, &count, sizeof count) > 0) {
    }
  }

  // True when the wake-up fd became readable within `timeout`.
  bool WaitWake(Clock::duration timeout) {
    pollfd fd{wakeFd, POLLIN, 0};
    const timespec ts = ToTimespec(timeout);
    return ppoll(&fd, 1, &ts, nullptr) > 0;
  }

  // Sleeps until `deadline`; false when woken for a control or stop first.
  bool SleepUntil(Clock::time_point deadline) {
    for (;;) {
      const auto now = Clock::now();
      if (now >= deadline) return true;
      if (deadline - now > kPreciseSleep) {
        if (WaitWake(deadline - now - kPreciseSleep / 2)) return false;
        continue;
      }
      if (deadline - now > kSpinBeforeDeadline) {
        const timespec ts = ToTimespec((deadline - kSpinBeforeDeadline).time_since_epoch());
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        continue;
      }
      // The kernel wakes a sleeper tens of microseconds late; a real line
      // is not late, so the last stretch is spent watching the clock.
      while (Clock::now() < deadline) {
      }
      return true;
    }
  }

  void Note(const std::string& text) {
    if (options.log) std::fprintf(stderr, "ombrix-sim: %s\n", text.c_str());
  }

  bool OpenPty(std::string* error) {
    const int fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      *error = ErrnoText("cannot open a pseudo-terminal");
      return false;
    }
    char name[128];
    termios tio{};
    if (grantpt(fd) != 0 || unlockpt(fd) != 0 || ptsname_r(fd, name, sizeof name) != 0) {
      *error = ErrnoText("cannot unlock the pseudo-terminal");
      close(fd);
      return false;
    }
    // On Linux the termios of the master is that of the slave side: raw, so
    // that no byte is translated before a client sets its own mode.
    if (tcgetattr(fd, &tio) == 0) {
      cfmakeraw(&tio);
      tcsetattr(fd, TCSANOW, &tio);
    }
    if (!options.linkPath.empty() && !PointLink(options.linkPath, name, error)) {
      close(fd);
      return false;
    }
    master = fd;
    inPos = inLen = 0;
    linkTarget = name;
    std::lock_guard<std::mutex> lock(mutex);
    slavePath = name;
    plugged = true;
    return true;
  }

  void ClosePty() {
    if (master >= 0) close(master);
    master = -1;
    inPos = inLen = 0;
    std::lock_guard<std::mutex> lock(mutex);
    plugged = false;
  }

  // Removes the link unless somebody has pointed it elsewhere meanwhile.
  void RemoveLink() {
    if (options.linkPath.empty() || linkTarget.empty()) return;
    char target[PATH_MAX];
    const ssize_t n = readlink(options.linkPath.c_str(), target, sizeof target - 1);
    if (n >= 0 && std::string(target, static_cast<std::size_t>(n)) == linkTarget)
      unlink(options.linkPath.c_str());
    linkTarget.clear();
  }

  // Carries out a pending Plug/Unplug. False when serving must end.
  bool ApplyControl() {
    DrainWake();
    bool want;
    uint64_t seq;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopRequested) return false;
      if (controlSeq == appliedSeq) return true;
      want = wantPlugged;
      seq = controlSeq;
    }
    if (want && master < 0) {
      std::string error;
      if (!OpenPty(&error)) Note(error);
    } else if (!want && master >= 0) {
      // The device node goes with the device, as a USB bridge's does, and
      // before it: the kernel hands out the lowest free /dev/pts/N next,
      // often at once to another process. A client that reconnects as soon
      // as it sees the hang-up must find no link, never one that reaches
      // somebody else's pseudo-terminal.
      RemoveLink();
      ClosePty();
    }
    std::lock_guard<std::mutex> lock(mutex);
    appliedSeq = seq;
    changed.notify_all();
    return true;
  }

  // Reads what the master has into `in`, waiting at most `timeout` (negative:
  // for ever).
  Input Fill(Clock::duration timeout) {
    const bool forever = timeout < Clock::duration::zero();
    const auto deadline = Clock::now() + (forever ? Clock::duration::zero() : timeout);
    for (;;) {
      pollfd fds[2] = {{master, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      const int r = poll(fds, 2, forever ? -1 : ToPollTimeout(deadline - Clock::now()));
      if (r < 0 && errno != EINTR) return Input::kNoClient;
      if (r > 0 && (fds[1].revents & POLLIN)) return Input::kWoken;
      if (r > 0 && fds[0].revents) {
        const ssize_t n = read(master, in, sizeof in);
        if (n > 0) {
          inPos = 0;
          inLen = static_cast<std::size_t>(n);
          inTime = Clock::now();
          return Input::kData;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        return Input::kNoClient;  // EIO: nobody has the slave side open
      }
      if (!forever && Clock::now() >= deadline) return Input::kTimeout;
    }
  }

  // Waits until a byte is there. False when woken for a control or stop.
  bool WaitForInput() {
    if (inPos < inLen) return true;
    for (;;) {
      switch (Fill(Clock::duration(-1))) {
        case Input::kData:
          return true;
        case Input::kWoken:
          return false;
        case Input::kTimeout:
        case Input::kNoClient:
          if (WaitWake(kNoClientRetry)) return false;
          break;
      }
    }
  }

  // The decoder's byte source for one request: tells a frame that stopped
  // coming (failed) from one that came whole but was rejected, and notes
  // when its start byte arrived and how many line bytes it had.
  struct FrameReader {
    Impl* impl = nullptr;
    bool started = false;
    bool failed = false;
    std::size_t bytes = 0;
    Clock::time_point startTime;

    static bool Read(void* self, uint8_t* byte) {
      auto* r = static_cast<FrameReader*>(self);
      Impl& s = *r->impl;
      if (s.inPos >= s.inLen && s.Fill(kRequestByteTimeout) != Input::kData) {
        r->failed = true;
        return false;
      }
      *byte = s.in[s.inPos++];
      if (r->started) {
        ++r->bytes;
      } else if (*byte == link::kStartByte) {
        r->started = true;
        r->bytes = 1;
        r->startTime = s.inTime;
      }
      return true;
    }
  };

  std::optional<ActiveFault> TakeFault() {
    if (!faultOn) return std::nullopt;
    if (faultCount > 0 && --faultCount == 0) faultOn = false;
    return fault;
  }

  void ServeFrame() {
    FrameReader reader;
    reader.impl = this;
    uint8_t address = 0, command = 0, length = 0;
    uint8_t data[link::kMaxData];
    const bool whole = link::DecodeFrame(&FrameReader::Read, &reader, &address, &command, &length, data);
    if (!whole && (reader.failed || !reader.started)) {
      if (reader.started) Note("incomplete request dropped");
      return;
    }
    std::optional<ActiveFault> active;
    Reply reply;
    {
      std::lock_guard<std::mutex> lock(mutex);
      active = TakeFault();
      const uint8_t errorCommand = whole ? command : 0;
      if (active && active->fault == Fault::kBusy) {
        reply = ErrorReply(errorCommand, kCauseBusy);
      } else if (active && active->fault == Fault::kNotReady) {
        reply = ErrorReply(errorCommand, kCauseNotReady);
      } else if (!whole) {
        reply = ErrorReply(0, kCauseInvalidPacket);
      } else if (!(active && active->fault == Fault::kSilent)) {
        // Busy, not ready and silent refuse or ignore the request; every
        // other fault only spoils the reply of a request carried out.
        reply = instrument.Handle(Request{command, std::vector<uint8_t>(data, data + length)});
      }
      if (whole) {
        // A simulator left running for days keeps only the newest requests.
        if (log.size() >= kLogLimit) log.erase(log.begin(), log.begin() + kLogLimit / 2);
        log.push_back(Request{command, std::vector<uint8_t>(data, data + length)});
        changed.notify_all();
      }
    }
    const Plan plan = Shape(reply, active, &noise);
    if (options.log) {
      const std::string faultText = active ? std::string(" [fault ") + FaultName(active->fault) + "]" : "";
      if (whole)
        Note("request " + std::to_string(command) + " len " + std::to_string(length) + ":" +
             Hex(data, length));
      else
        Note("damaged request");
      if (plan.send)
        Note("reply " + std::to_string(reply.command) + " len " + std::to_string(reply.data.size()) + ":" +
             Hex(reply.data.data(), reply.data.size()) + faultText);
      else
        Note("no reply" + faultText);
    }
    if (plan.send && !Send(plan, reader.startTime, reader.bytes)) Note("reply abandoned");
  }

  // Sends the reply bytes on their schedule. At `baud` the first byte goes
  // once the request would have crossed the line and each byte once it would
  // have crossed in turn; the bytes due together go in one write.
  bool Send(const Plan& plan, Clock::time_point requestStart, std::size_t requestBytes) {
    const uint32_t baud = options.baud;
    const Clock::time_point start =
        (baud ? requestStart + WireTime(requestBytes, baud) : Clock::now()) + plan.delay;
    const auto due = [&](std::size_t i) {
      Clock::time_point t = start + plan.gap * static_cast<Clock::rep>(i);
      if (baud) t += WireTime(i + 1, baud);
      return t;
    };
    const std::size_t size = plan.line.size();
    std::size_t sent = 0;
    while (sent < size) {
      if (!SleepUntil(due(sent))) return false;
      const auto now = Clock::now();
      std::size_t end = sent + 1;
      while (end < size && due(end) <= now) ++end;
      if (!WriteAll(plan.line.data() + sent, end - sent)) return false;
      sent = end;
    }
    return true;
  }

  bool WriteAll(const uint8_t* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = write(master, data, size);
      if (n > 0) {
        data += n;
        size -= static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return false;  // the client went away
      pollfd fds[2] = {{master, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return false;
      if (fds[1].revents & POLLIN) return false;
    }
    return true;
  }

  void Serve() {
    // Precise pacing needs the kernel to wake us close to each deadline.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    while (ApplyControl()) {
      if (master < 0) {
        WaitWake(Clock::duration(24h));
        continue;
      }
      if (WaitForInput()) ServeFrame();
    }
    std::lock_guard<std::mutex> lock(mutex);
    running = false;
    changed.notify_all();
  }

  // Asks the serving thread to plug or unplug and waits until it has.
  void Control(bool plug) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!running) return;
    wantPlugged = plug;
    const uint64_t seq = ++controlSeq;
    Wake();
    changed.wait(lock, [&] { return appliedSeq >= seq || !running; });
  }
};

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Simulator::~Simulator() { Stop(); }

bool Simulator::Start(std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  Impl& s = *impl_;
  if (s.thread.joinable()) {
    *error = "the simulator is already running";
    return false;
  }
  s.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.wakeFd < 0) {
    *error = ErrnoText("cannot create an eventfd");
    return false;
  }
  if (!s.OpenPty(error)) {
    close(s.wakeFd);
    s.wakeFd = -1;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.running = true;
    s.stopRequested = false;
    s.wantPlugged = true;
    s.appliedSeq = s.controlSeq;
  }
  s.thread = std::thread([&s] { s.Serve(); });
  return true;
}

void Simulator::Stop() {
  Impl& s = *impl_;
  if (!s.thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.stopRequested = true;
  }
  s.Wake();
  s.thread.join();
  s.RemoveLink();  // first, for the reason Unplug removes it first
  s.ClosePty();
  close(s.wakeFd);
  s.wakeFd = -1;
}

std::string Simulator::SlavePath() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->slavePath;
}

void Simulator::SetFault(Fault fault, int count, int arg) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->faultOn = count != 0;
  impl_->fault = ActiveFault{fault, arg};
  impl_->faultCount = count;
}

void Simulator::Clear() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->faultOn = false;
}

void Simulator::Unplug() { impl_->Control(false); }

void Simulator::Plug() { impl_->Control(true); }

bool Simulator::Plugged() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->plugged;
}

void Simulator::Reset() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->instrument.Reset();
}

bool Simulator::FpgaLoaded() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->instrument.FpgaLoaded();
}

uint32_t Simulator::Register(int index) const {
  if (index < 0 || index >= kRegisterCount) return 0;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->instrument.Registers()[static_cast<std::size_t>(index)];
}

std::array<uint32_t, kRegisterCount> Simulator::Registers() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->instrument.Registers();
}

std::vector<Request> Simulator::Log() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->log;
}

void Simulator::ClearLog() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->log.clear();
}

bool Simulator::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->log.size() >= count; });
}

}  // namespace ombrix::sim
