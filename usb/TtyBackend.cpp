// A bridge reached as a tty: the kernel's own driver for it (/dev/ttyUSB0),
// or the simulator's pseudo-terminal.
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <chrono>
#include <new>

#include "usb/Backend.h"

namespace ombrix::usb::detail {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Asks the tty's driver to hand on received bytes at once. The kernel's
// driver for the bridge (ftdi_sio) turns this flag into a latency timer of
// 1 ms, its minimum, and any user who may open the port may set it; the
// driver's latency_timer attribute in sysfs would do the same but is
// writable by root alone, and outlives the program. The flags as found, or
// -1 when the driver has none (a pseudo-terminal) or refuses: the bridge then
// keeps its own timer, which only slows short replies down.
int SetLowLatency(int fd) {
  serial_struct serial{};
  if (ioctl(fd, TIOCGSERIAL, &serial) != 0) return -1;
  const int found = serial.flags;
  if ((found & ASYNC_LOW_LATENCY) != 0) return found;
  serial.flags |= ASYNC_LOW_LATENCY;
  return ioctl(fd, TIOCSSERIAL, &serial) == 0 ? found : -1;
}

// Puts back the low-latency flag as SetLowLatency found it.
void RestoreLowLatency(int fd, int found) {
  if (found < 0 || (found & ASYNC_LOW_LATENCY) != 0) return;
  serial_struct serial{};
  if (ioctl(fd, TIOCGSERIAL, &serial) != 0) return;
  serial.flags &= ~ASYNC_LOW_LATENCY;
  ioctl(fd, TIOCSSERIAL, &serial);
}

class TtyDevice final : public Device {
 public:
  TtyDevice(int fd, const serial::LineState& found, int serialFlags)
      : fd_(fd), found_(found), serialFlags_(serialFlags) {}
  ~TtyDevice() override {
    // Best effort: the device may be gone.
    RestoreLowLatency(fd_, serialFlags_);
    serial::WriteLineState(fd_, found_);
    serial::Close(fd_);
  }

  Status Read(uint8_t* buffer, uint32_t size, uint32_t* got) override {
    // The time-out bounds the whole call; the link asks for one byte at a
    // time, so for it this is the wait for each next byte.
    const auto deadline = Clock::now() + milliseconds(readTimeoutMs_);
    *got = static_cast<uint32_t>(rx_.Take(buffer, size));
    while (*got < size) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      const bool filled = rx_.Fill([&](uint8_t* room, std::size_t capacity) {
        return serial::ReadAvailable(fd_, left.count() > 0 ? left : milliseconds(0), room, capacity);
      });
      if (!filled) break;
      *got += static_cast<uint32_t>(rx_.Take(buffer + *got, size - *got));
    }
    return kOk;
  }

  Status Write(const uint8_t* buffer, uint32_t size, uint32_t* written) override {
    const serial::WriteResult r = serial::Write(fd_, buffer, size, milliseconds(writeTimeoutMs_));
    *written = static_cast<uint32_t>(r.written);
    return r.failed ? kIoError : kOk;
  }

  Status SetBaudRate(uint32_t rate) override { return serial::SetRate(fd_, rate) ? kOk : kInvalidBaudRate; }

  Status SetDataCharacteristics(uint8_t wordLength, uint8_t stopBits, uint8_t parity) override {
    Framing f;
    if (!DecodeDataCharacteristics(wordLength, stopBits, parity, &f)) return kInvalidParameter;
    return serial::SetFraming(fd_, f.wordLength, f.stopBits, f.parity) ? kOk : kIoError;
  }

  Status Purge(uint32_t mask) override {
    const bool rx = (mask & kPurgeRx) != 0;
    const bool tx = (mask & kPurgeTx) != 0;
    if (!rx && !tx) return kOk;
    if (rx) rx_.Clear();
    const int which = rx && tx ? TCIOFLUSH : rx ? TCIFLUSH : TCOFLUSH;
    return tcflush(fd_, which) == 0 ? kOk : kIoError;
  }

 private:
  int fd_;
  serial::LineState found_;
  int serialFlags_;
};

}  // namespace

Status OpenTtyDevice(const std::string& path, std::unique_ptr<Device>* device) {
  const int fd = serial::OpenExclusive(path);
  if (fd < 0) return errno == ENOENT ? kDeviceNotFound : kDeviceNotOpened;
  serial::LineState found;
  if (!serial::ReadLineState(fd, &found) || !serial::ApplyRawSettings(fd, found.settings, 0)) {
    serial::Close(fd);
    return kDeviceNotOpened;
  }
  const int serialFlags = SetLowLatency(fd);  // refused: slower short replies, no failure
  try {
    *device = std::make_unique<TtyDevice>(fd, found, serialFlags);
  } catch (const std::bad_alloc&) {
    RestoreLowLatency(fd, serialFlags);
    serial::WriteLineState(fd, found);
    serial::Close(fd);
    return kIoError;
  }
  return kOk;
}

}  // namespace ombrix::usb::detail
