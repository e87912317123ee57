#include "serial/TtyPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "serial/TtyRates.h"

namespace ombrix::serial {

namespace {

using Clock = std::chrono::steady_clock;

struct StandardRate {
  uint32_t rate;
  speed_t code;
};

// Every rate <termios.h> has a code for; any other goes through the kernel's
// arbitrary-rate interface.
constexpr StandardRate kStandardRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

bool FindStandardRate(uint32_t rate, speed_t* code) {
  for (const auto& r : kStandardRates) {
    if (r.rate == rate) {
      *code = r.code;
      return true;
    }
  }
  return false;
}

// Puts `rate` into `t` and applies it. A custom rate needs a second step
// after the rest of the settings are in force.
bool ApplyWithRate(int fd, termios t, uint32_t rate) {
  if (rate == 0) {
    errno = EINVAL;
    return false;
  }
  speed_t code = 0;
  const bool standard = FindStandardRate(rate, &code);
  if (standard) {
    t.c_cflag &= ~CIBAUD;  // the input runs at the output rate
    cfsetispeed(&t, code);
    cfsetospeed(&t, code);
  }
  if (tcsetattr(fd, TCSANOW, &t) != 0) return false;
  return standard || detail::SetCustomRate(fd, rate);
}

// Waits until `fd` is ready for `events` or `deadline` passes. The revents,
// 0 on time-out, -1 on an error of poll itself.
int WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const int wait = left.count() <= 0        ? 0
                     : left.count() > INT_MAX ? INT_MAX
                                              : static_cast<int>(left.count());
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, wait);
    if (r > 0) return p.revents;
    if (r < 0 && errno != EINTR) return -1;
    if (r == 0 && wait == 0) return 0;
    // Interrupted, or poll woke a little early: go round with what is left.
  }
}

bool IsModemLineRefusal(int error) { return error == ENOTTY || error == EINVAL; }

}  // namespace

std::string DevicePath(const char* name) {
  if (name == nullptr || *name == '\0') return {};

  // Only a name that can be part of a variable name is looked up.
  std::string variable = "OMBRIX_";
  bool plain = true;
  for (const char* c = name; *c != '\0'; ++c) {
    const unsigned char u = static_cast<unsigned char>(*c);
    if (!std::isalnum(u) && u != '_') {
      plain = false;
      break;
    }
    variable += static_cast<char>(std::toupper(u));
  }
  if (plain) {
    const char* value = std::getenv(variable.c_str());
    if (value != nullptr && *value != '\0') return value;
  }

  if (name[0] == '/') return name;
  if (std::toupper(static_cast<unsigned char>(name[0])) == 'C' &&
      std::toupper(static_cast<unsigned char>(name[1])) == 'O' &&
      std::toupper(static_cast<unsigned char>(name[2])) == 'M' && name[3] >= '1' && name[3] <= '4' &&
      name[4] == '\0') {
    return std::string("/dev/ttyS") + static_cast<char>(name[3] - 1);
  }
  return {};
}

int OpenExclusive(const std::string& path) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  // Non-blocking so that the open itself never waits for a carrier.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;

  auto fail = [fd](bool exclusive) {
    const int error = errno;
    if (exclusive) ioctl(fd, TIOCNXCL);
    close(fd);
    errno = error;
    return -1;
  };
  if (!isatty(fd)) return fail(false);
  // The lock is held by this open of the device: a second open, in this
  // process or by root, does not get it. TIOCEXCL alone would let root in.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(false);
  // Root gets past another program's TIOCEXCL; look at the flag so that a
  // port held that way reads as busy for root as for everyone else.
  int held = 0;
  if (ioctl(fd, TIOCGEXCL, &held) == 0 && held != 0) {
    errno = EBUSY;
    return fail(false);
  }
  if (ioctl(fd, TIOCEXCL) != 0) return fail(false);
  // The descriptor stays non-blocking: every read and write waits in poll
  // against its own deadline, so no call can hang on a stalled line, and a
  // frame costs no extra system calls to switch modes.
  return fd;
}

void Close(int fd) {
  if (fd < 0) return;
  // The exclusive flag outlives this descriptor on a pseudo-terminal whose
  // other side stays open; clear it so that the next opener gets in.
  ioctl(fd, TIOCNXCL);
  close(fd);  // releases the lock too
}

bool ReadLineState(int fd, LineState* state) {
  LineState s;
  if (tcgetattr(fd, &s.settings) != 0) return false;
  if (!detail::GetKernelRates(fd, &s.inputRate, &s.outputRate)) return false;
  s.hasModemLines = ioctl(fd, TIOCMGET, &s.modemLines) == 0;
  if (!s.hasModemLines) s.modemLines = 0;
  *state = s;
  return true;
}

bool WriteLineState(int fd, const LineState& state) {
  if (tcsetattr(fd, TCSANOW, &state.settings) != 0) return false;
  // The termios alone cannot carry a custom rate; the kernel keeps it apart.
  if (detail::UsesCustomRate(state.settings.c_cflag) &&
      !detail::SetKernelRates(fd, state.inputRate, state.outputRate)) {
    return false;
  }
  if (state.hasModemLines) {
    // Best effort: the lines are put back as they were, but a device that
    // lost them (or a driver that only fakes them) does not fail the restore.
    ioctl(fd, TIOCMSET, &state.modemLines);
  }
  return true;
}

bool ApplyRawSettings(int fd, const termios& found, uint32_t rate) {
  termios t = found;
  // Software flow control off: on Linux it is on by default and would
  // swallow the bytes 0x11 and 0x13 of binary frames.
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK |
                 IUCLC | IMAXBEL);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  // 8N1, receiver on, modem status lines ignored. CRTSCTS stays as found.
  t.c_cflag &= ~(CSIZE | PARENB | CSTOPB);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  // Reads are preceded by poll, so a read returns the byte that is there.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (rate == 0) return tcsetattr(fd, TCSANOW, &t) == 0;
  return ApplyWithRate(fd, t, rate);
}

bool SetRate(int fd, uint32_t rate) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  return ApplyWithRate(fd, t, rate);
}

bool ComposeFraming(termios* t, int wordLength, int stopBits, Parity parity) {
  tcflag_t flags = 0;
  switch (wordLength) {
    case 5:
      flags = CS5;
      break;
    case 6:
      flags = CS6;
      break;
    case 7:
      flags = CS7;
      break;
    case 8:
      flags = CS8;
      break;
    default:
      errno = EINVAL;
      return false;
  }
  switch (stopBits) {
    case 1:
      break;
    case 2:
      flags |= CSTOPB;
      break;
    default:
      errno = EINVAL;
      return false;
  }
  switch (parity) {
    case Parity::kNone:
      break;
    case Parity::kOdd:
      flags |= PARENB | PARODD;
      break;
    case Parity::kEven:
      flags |= PARENB;
      break;
    case Parity::kMark:
      flags |= PARENB | CMSPAR | PARODD;
      break;
    case Parity::kSpace:
      flags |= PARENB | CMSPAR;
      break;
    default:
      errno = EINVAL;
      return false;
  }
  t->c_cflag = (t->c_cflag & ~(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR)) | flags;
  return true;
}

bool SetFraming(int fd, int wordLength, int stopBits, Parity parity) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  if (!ComposeFraming(&t, wordLength, stopBits, parity)) return false;
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

bool SetLinkModemLines(int fd) {
  const int dtr = TIOCM_DTR;
  const int rts = TIOCM_RTS;
  if (ioctl(fd, TIOCMBIC, &dtr) != 0 && !IsModemLineRefusal(errno)) return false;
  if (ioctl(fd, TIOCMBIS, &rts) != 0 && !IsModemLineRefusal(errno)) return false;
  return true;
}

bool ReadRates(int fd, uint32_t* inputRate, uint32_t* outputRate) {
  return detail::GetKernelRates(fd, inputRate, outputRate);
}

bool ReadByte(int fd, std::chrono::milliseconds timeout, uint8_t* byte) {
  return ReadAvailable(fd, timeout, byte, 1) == 1;
}

std::size_t ReadAvailable(int fd, std::chrono::milliseconds timeout, uint8_t* buffer, std::size_t capacity) {
  if (capacity == 0) return 0;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const int ready = WaitReady(fd, POLLIN, deadline);
    // Hang-up or error without data: the device is gone, not slow.
    if (ready <= 0 || (ready & POLLIN) == 0) return 0;
    const ssize_t n = read(fd, buffer, capacity);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return 0;
  }
}

WriteResult Write(int fd, const uint8_t* bytes, std::size_t size, std::chrono::milliseconds limit) {
  WriteResult result;
  const auto deadline = Clock::now() + limit;
  // The descriptor is non-blocking (OpenExclusive), so a line held up by flow
  // control cannot keep us past the limit.

  while (result.written < size) {
    const ssize_t n = write(fd, bytes + result.written, size - result.written);
    if (n > 0) {
      result.written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      result.failed = true;
      break;
    }
    // The line takes no more for now: wait for room until the deadline.
    const int ready = WaitReady(fd, POLLOUT, deadline);
    if (ready == 0) break;  // time is up
    if (ready < 0 || (ready & POLLOUT) == 0) {
      result.failed = true;
      break;
    }
  }

  return result;
}

bool Purge(int fd) { return tcflush(fd, TCIOFLUSH) == 0; }

}  // namespace ombrix::serial
