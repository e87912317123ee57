// Korrin32: link frames over a serial port, one port at a time.
//
// The module state below is the library's only state. The per-byte read
// time-out and the 1000 ms write limit are the library's own (each read and
// write applies them), so "the port's time-outs" of the classic serial API
// reduce to the read time-out kept here; VMIN and VTIME travel with the
// termios, which is saved and put back whole.
#include "korrin32.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <chrono>

#include "Frame.h"
#include "TtyPort.h"

namespace {

namespace tty = ombrix::tty;
namespace link = ombrix::link;
using std::chrono::milliseconds;

constexpr milliseconds kOpenReadTimeout{1000};
// How often WaitEventCOM looks at the modem lines while it also waits for
// received bytes.
constexpr milliseconds kLineSampleInterval{20};

// Escape codes of SetModLns.
enum : uint32_t {
  kSetXoff = 1,
  kSetXon = 2,
  kSetRts = 3,
  kClrRts = 4,
  kSetDtr = 5,
  kClrDtr = 6,
  kResetDev = 7,
  kSetBreak = 8,
  kClrBreak = 9,
};

// Modem status bits of GetModLns.
enum : uint32_t { kStatusCts = 0x10, kStatusDsr = 0x20, kStatusRing = 0x40, kStatusRlsd = 0x80 };

// Event mask bits.
enum : uint32_t {
  kEvRxChar = 0x1,
  kEvCts = 0x8,
  kEvDsr = 0x10,
  kEvRlsd = 0x20,
  kEvRing = 0x100,
};
constexpr uint32_t kLineEvents = kEvCts | kEvDsr | kEvRlsd | kEvRing;

struct Port {
  int fd = -1;
  tty::LineState working;
  tty::LineState saved;
  // Whether `saved` belongs to `fd`: an OpenCOM that failed before it saved
  // anything leaves nothing to put back, and its CloseCOM only closes.
  bool savedForFd = false;
  milliseconds readTimeout{0};
  uint32_t eventMask = 0;
};

Port port;

bool IsOpen() { return port.fd >= 0; }

struct LineBit {
  int line;
  uint32_t bit;
};
constexpr LineBit kStatusBits[] = {
    {TIOCM_CTS, kStatusCts}, {TIOCM_DSR, kStatusDsr}, {TIOCM_RNG, kStatusRing}, {TIOCM_CAR, kStatusRlsd}};
constexpr LineBit kEventBits[] = {
    {TIOCM_CTS, kEvCts}, {TIOCM_DSR, kEvDsr}, {TIOCM_RNG, kEvRing}, {TIOCM_CAR, kEvRlsd}};

// The events of `mask` that a change of the modem lines from `before` to
// `after` raises.
uint32_t LineEvents(int before, int after, uint32_t mask) {
  uint32_t events = 0;
  for (const auto& b : kEventBits) {
    if (((before ^ after) & b.line) != 0) events |= b.bit;
  }
  return events & mask;
}

int LinesOf(uint32_t mask) {
  int lines = 0;
  for (const auto& b : kEventBits) {
    if ((mask & b.bit) != 0) lines |= b.line;
  }
  return lines;
}

int ModemIoctl(unsigned long request, int line) { return ioctl(port.fd, request, &line); }

struct ReadContext {
  int fd;
  milliseconds timeout;
};

bool ReadOneByte(void* context, uint8_t* byte) {
  const auto* c = static_cast<const ReadContext*>(context);
  return tty::ReadByte(c->fd, c->timeout, byte);
}

}  // namespace

extern "C" {

bool AccessCOM(const char* name) {
  try {
    const int fd = tty::OpenExclusive(tty::DevicePath(name));
    if (fd < 0) return false;
    tty::Close(fd);
    return true;
  } catch (...) {
    return false;
  }
}

bool OpenCOM(const char* name, uint32_t rate) {
  // 1. Open; the descriptor is stored whatever the outcome. A port still
  //    open is not closed here: callers close first.
  try {
    port.fd = tty::OpenExclusive(tty::DevicePath(name));
  } catch (...) {
    port.fd = -1;
  }
  port.savedForFd = false;
  port.eventMask = 0;
  if (!IsOpen()) return false;
  // 2-4. Read the line state and keep a copy to put back at close.
  if (!tty::ReadLineState(port.fd, &port.working)) return false;
  port.saved = port.working;
  port.savedForFd = true;
  // 5. Raw 8N1 at the caller's rate (0 is no rate), DTR off, RTS on.
  if (rate == 0 || !tty::ApplyRawSettings(port.fd, port.working.settings, rate)) return false;
  if (!tty::SetLinkModemLines(port.fd)) return false;
  tty::ReadLineState(port.fd, &port.working);
  // 6. The queue sizes are the kernel's own on Linux.
  // 7. The per-byte read time-out until the first RxFrame sets its own.
  port.readTimeout = kOpenReadTimeout;
  // 8. Drop whatever was waiting in either direction.
  return tty::Purge(port.fd);
}

bool CloseCOM(void) {
  if (!IsOpen()) return false;
  bool restored = true;
  if (port.savedForFd && !tty::WriteLineState(port.fd, port.saved)) {
    // A failed restore keeps the port open, so that it can be tried again;
    // but a device that has gone away (hung up, unplugged) has nothing left
    // to restore, and holding on to it would only leak the descriptor.
    if (errno != EIO && errno != ENXIO && errno != ENODEV) return false;
    restored = false;
  }
  tty::Close(port.fd);
  port.fd = -1;
  port.savedForFd = false;
  return restored;
}

int32_t TxFrame(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data) {
  if (!IsOpen() || (length != 0 && data == nullptr)) return 0;
  uint8_t frame[link::kMaxEncodedSize];
  const std::size_t size = link::EncodeFrame(address, command, length, data, frame);
  const tty::WriteResult written = tty::Write(port.fd, frame, size, tty::kWriteLimit);
  return !written.failed && written.written == size ? 1 : 0;
}

int32_t RxFrame(uint32_t timeout_ms, uint8_t* address, uint8_t* command, uint8_t* length, uint8_t* data) {
  if (!IsOpen() || address == nullptr || command == nullptr || length == nullptr || data == nullptr) return 0;
  port.readTimeout = milliseconds(timeout_ms);  // stays in force after the call
  ReadContext context{port.fd, port.readTimeout};
  return link::DecodeFrame(&ReadOneByte, &context, address, command, length, data) ? 1 : 0;
}

int32_t SetModLns(uint32_t function_code) {
  if (!IsOpen()) return 0;
  int r = -1;
  switch (function_code) {
    case kSetXoff:
      r = tcflow(port.fd, TCOOFF);
      break;  // transmit as if XOFF had come
    case kSetXon:
      r = tcflow(port.fd, TCOON);
      break;
    case kSetRts:
      r = ModemIoctl(TIOCMBIS, TIOCM_RTS);
      break;
    case kClrRts:
      r = ModemIoctl(TIOCMBIC, TIOCM_RTS);
      break;
    case kSetDtr:
      r = ModemIoctl(TIOCMBIS, TIOCM_DTR);
      break;
    case kClrDtr:
      r = ModemIoctl(TIOCMBIC, TIOCM_DTR);
      break;
    case kSetBreak:
      r = ioctl(port.fd, TIOCSBRK);
      break;
    case kClrBreak:
      r = ioctl(port.fd, TIOCCBRK);
      break;
    case kResetDev:  // a printer-port reset; a serial port has none
    default:
      return 0;
  }
  return r == 0 ? 1 : 0;
}

int32_t GetModLns(uint32_t* modem_status) {
  if (!IsOpen() || modem_status == nullptr) return 0;
  int lines = 0;
  if (ioctl(port.fd, TIOCMGET, &lines) != 0) return 0;
  uint32_t status = 0;
  for (const auto& b : kStatusBits) {
    if ((lines & b.line) != 0) status |= b.bit;
  }
  *modem_status = status;
  return 1;
}

int32_t PurgeCOM(void) { return IsOpen() && tty::Purge(port.fd) ? 1 : 0; }

int32_t FlushCOM(void) { return IsOpen() && tcdrain(port.fd) == 0 ? 1 : 0; }

int32_t GetMaskCOM(uint32_t* event_mask) {
  if (!IsOpen() || event_mask == nullptr) return 0;
  *event_mask = port.eventMask;
  return 1;
}

int32_t SetMaskCOM(uint32_t event_mask) {
  if (!IsOpen()) return 0;
  port.eventMask = event_mask;
  return 1;
}

// Linux lets us observe received bytes (poll) and the modem lines CTS, DSR,
// RING and carrier (TIOCMIWAIT, or sampling). The other events of the mask
// are kept but never reported; a mask with nothing observable fails at once
// instead of blocking for ever. Fails too when the device goes away.
int32_t WaitEventCOM(uint32_t* events) {
  if (!IsOpen() || events == nullptr) return 0;
  const uint32_t mask = port.eventMask & (kEvRxChar | kLineEvents);
  int lines = 0;
  const bool watchLines = (mask & kLineEvents) != 0 && ioctl(port.fd, TIOCMGET, &lines) == 0;

  if ((mask & kEvRxChar) == 0) {
    if (!watchLines) return 0;
    // Only line changes: the kernel wakes us when one of them moves.
    for (;;) {
      if (ioctl(port.fd, TIOCMIWAIT, LinesOf(mask)) != 0) {
        if (errno == EINTR) continue;
        return 0;
      }
      int now = 0;
      if (ioctl(port.fd, TIOCMGET, &now) != 0) return 0;
      const uint32_t seen = LineEvents(lines, now, mask);
      lines = now;
      if (seen != 0) {
        *events = seen;
        return 1;
      }
    }
  }

  // Received bytes, and the lines sampled between short waits when they are
  // asked for too.
  const int wait = watchLines ? static_cast<int>(kLineSampleInterval.count()) : -1;
  for (;;) {
    pollfd p{port.fd, POLLIN, 0};
    const int r = poll(&p, 1, wait);
    if (r < 0 && errno != EINTR) return 0;
    uint32_t seen = 0;
    if (r > 0) {
      if ((p.revents & POLLIN) == 0) return 0;  // hang-up or error
      seen |= kEvRxChar;
    }
    int now = 0;
    if (watchLines && ioctl(port.fd, TIOCMGET, &now) == 0) {
      seen |= LineEvents(lines, now, mask);
      lines = now;
    }
    if (seen != 0) {
      *events = seen;
      return 1;
    }
  }
}

}  // extern "C"
