#include "serial/SerialLink.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>

#include "link/Frame.h"

namespace ombrix::serial {

namespace {

using std::chrono::milliseconds;

// Escape codes of SetModemLines, the classic serial API's own.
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

// Modem status bits of GetModemLines.
enum : uint32_t { kStatusCts = 0x10, kStatusDsr = 0x20, kStatusRing = 0x40, kStatusRlsd = 0x80 };

// Event mask bits (only those WaitEvent can observe are named).
enum : uint32_t {
  kEvRxChar = 0x1,
  kEvCts = 0x8,
  kEvDsr = 0x10,
  kEvRlsd = 0x20,
  kEvRing = 0x100,
};

// How often WaitEvent looks at the modem lines while it also waits for
// received bytes.
constexpr milliseconds kLineSampleInterval{20};

constexpr uint32_t kLineEvents = kEvCts | kEvDsr | kEvRlsd | kEvRing;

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

struct ReadContext {
  int fd;
  milliseconds timeout;
  link::RxBuffer* rx;
};

// The next byte from the receive buffer; an empty buffer waits up to the
// per-byte time-out and takes whatever has arrived with one read.
bool ReadOneByte(void* context, uint8_t* byte) {
  const auto* c = static_cast<const ReadContext*>(context);
  return c->rx->Next(
      [c](uint8_t* room, std::size_t capacity) {
        return serial::ReadAvailable(c->fd, c->timeout, room, capacity);
      },
      byte);
}

}  // namespace

SerialLink::~SerialLink() {
  if (!IsOpen()) return;
  if (savedForFd_) serial::WriteLineState(fd_, saved_);  // best effort: the device may be gone
  serial::Close(fd_);
}

bool SerialLink::Access(const char* name) {
  try {
    const int fd = serial::OpenExclusive(serial::DevicePath(name));
    if (fd < 0) return false;
    serial::Close(fd);
    return true;
  } catch (...) {
    return false;
  }
}

bool SerialLink::Open(const char* name, uint32_t rate) {
  // 1. Open; the descriptor is stored whatever the outcome. A port still
  //    open is not closed here: callers close first.
  try {
    fd_ = serial::OpenExclusive(serial::DevicePath(name));
  } catch (...) {
    fd_ = -1;
  }
  savedForFd_ = false;
  eventMask_ = 0;
  rx_.Clear();
  if (!IsOpen()) return false;
  // 2-4. Read the line state and keep a copy to put back at close.
  if (!serial::ReadLineState(fd_, &working_)) return false;
  saved_ = working_;
  savedForFd_ = true;
  // 5. Raw 8N1 at the caller's rate (0 is no rate), DTR off, RTS on.
  if (rate == 0 || !serial::ApplyRawSettings(fd_, working_.settings, rate)) return false;
  if (!serial::SetLinkModemLines(fd_)) return false;
  serial::ReadLineState(fd_, &working_);
  // 6. The queue sizes are the kernel's own on Linux.
  // 7. The per-byte read time-out until the first RxFrame sets its own.
  readTimeout_ = kOpenReadTimeout;
  // 8. Drop whatever was waiting in either direction.
  return serial::Purge(fd_);
}

bool SerialLink::Close() {
  if (!IsOpen()) return false;
  bool restored = true;
  if (savedForFd_ && !serial::WriteLineState(fd_, saved_)) {
    // A failed restore keeps the port open, so that it can be tried again;
    // but a device that has gone away (hung up, unplugged) has nothing left
    // to restore, and holding on to it would only leak the descriptor.
    if (errno != EIO && errno != ENXIO && errno != ENODEV) return false;
    restored = false;
  }
  serial::Close(fd_);
  fd_ = -1;
  savedForFd_ = false;
  rx_.Clear();
  return restored;
}

bool SerialLink::TxFrame(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data) {
  if (!IsOpen() || (length != 0 && data == nullptr)) return false;
  uint8_t frame[link::kMaxEncodedSize];
  const std::size_t size = link::EncodeFrame(address, command, length, data, frame);
  const serial::WriteResult written = serial::Write(fd_, frame, size, serial::kWriteLimit);
  return !written.failed && written.written == size;
}

bool SerialLink::RxFrame(uint32_t timeoutMs, uint8_t* address, uint8_t* command, uint8_t* length,
                         uint8_t* data) {
  if (!IsOpen() || address == nullptr || command == nullptr || length == nullptr || data == nullptr) {
    return false;
  }
  readTimeout_ = milliseconds(timeoutMs);  // stays in force after the call
  ReadContext context{fd_, readTimeout_, &rx_};
  return link::DecodeFrame(&ReadOneByte, &context, address, command, length, data);
}

int SerialLink::ModemIoctl(unsigned long request, int line) { return ioctl(fd_, request, &line); }

bool SerialLink::SetModemLines(uint32_t functionCode) {
  if (!IsOpen()) return false;
  int r = -1;
  switch (functionCode) {
    case kSetXoff:
      r = tcflow(fd_, TCOOFF);
      break;  // transmit as if XOFF had come
    case kSetXon:
      r = tcflow(fd_, TCOON);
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
      r = ioctl(fd_, TIOCSBRK);
      break;
    case kClrBreak:
      r = ioctl(fd_, TIOCCBRK);
      break;
    case kResetDev:  // a printer-port reset; a serial port has none
    default:
      return false;
  }
  return r == 0;
}

bool SerialLink::GetModemLines(uint32_t* modemStatus) {
  if (!IsOpen() || modemStatus == nullptr) return false;
  int lines = 0;
  if (ioctl(fd_, TIOCMGET, &lines) != 0) return false;
  uint32_t status = 0;
  for (const auto& b : kStatusBits) {
    if ((lines & b.line) != 0) status |= b.bit;
  }
  *modemStatus = status;
  return true;
}

bool SerialLink::Purge() {
  if (!IsOpen()) return false;
  rx_.Clear();
  return serial::Purge(fd_);
}

bool SerialLink::Flush() { return IsOpen() && tcdrain(fd_) == 0; }

bool SerialLink::GetMask(uint32_t* eventMask) {
  if (!IsOpen() || eventMask == nullptr) return false;
  *eventMask = eventMask_;
  return true;
}

bool SerialLink::SetMask(uint32_t eventMask) {
  if (!IsOpen()) return false;
  eventMask_ = eventMask;
  return true;
}

// Linux lets us observe received bytes (poll) and the modem lines CTS, DSR,
// RING and carrier (TIOCMIWAIT, or sampling). The other events of the mask
// are kept but never reported; a mask with nothing observable fails at once
// instead of blocking for ever.
bool SerialLink::WaitEvent(uint32_t* events) {
  if (!IsOpen() || events == nullptr) return false;
  const uint32_t mask = eventMask_ & (kEvRxChar | kLineEvents);
  // Bytes already taken into the receive buffer count as received.
  if ((mask & kEvRxChar) != 0 && !rx_.empty()) {
    *events = kEvRxChar;
    return true;
  }
  int lines = 0;
  const bool watchLines = (mask & kLineEvents) != 0 && ioctl(fd_, TIOCMGET, &lines) == 0;

  if ((mask & kEvRxChar) == 0) {
    if (!watchLines) return false;
    // Only line changes: the kernel wakes us when one of them moves.
    for (;;) {
      if (ioctl(fd_, TIOCMIWAIT, LinesOf(mask)) != 0) {
        if (errno == EINTR) continue;
        return false;
      }
      int now = 0;
      if (ioctl(fd_, TIOCMGET, &now) != 0) return false;
      const uint32_t seen = LineEvents(lines, now, mask);
      lines = now;
      if (seen != 0) {
        *events = seen;
        return true;
      }
    }
  }

  // Received bytes, and the lines sampled between short waits when they are
  // asked for too.
  const int wait = watchLines ? static_cast<int>(kLineSampleInterval.count()) : -1;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int r = poll(&p, 1, wait);
    if (r < 0 && errno != EINTR) return false;
    uint32_t seen = 0;
    if (r > 0) {
      if ((p.revents & POLLIN) == 0) return false;  // hang-up or error
      seen |= kEvRxChar;
    }
    int now = 0;
    if (watchLines && ioctl(fd_, TIOCMGET, &now) == 0) {
      seen |= LineEvents(lines, now, mask);
      lines = now;
    }
    if (seen != 0) {
      *events = seen;
      return true;
    }
  }
}

}  // namespace ombrix::serial
