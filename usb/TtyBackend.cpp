// A bridge reached as a tty: the kernel's own driver for it (/dev/ttyUSB0),
// or the simulator's pseudo-terminal.
#include <termios.h>

#include <cerrno>
#include <chrono>
#include <new>

#include "Backend.h"

namespace ombrix::usb::detail {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class TtyDevice final : public Device {
 public:
  TtyDevice(int fd, const tty::LineState& found) : fd_(fd), found_(found) {}
  ~TtyDevice() override {
    tty::WriteLineState(fd_, found_);  // best effort: the device may be gone
    tty::Close(fd_);
  }

  Status Read(uint8_t* buffer, uint32_t size, uint32_t* got) override {
    // Each byte is one poll and one read; the time-out bounds the whole call.
    const auto deadline = Clock::now() + milliseconds(readTimeoutMs_);
    *got = 0;
    while (*got < size) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (!tty::ReadByte(fd_, left.count() > 0 ? left : milliseconds(0), buffer + *got)) break;
      ++*got;
    }
    return kOk;
  }

  Status Write(const uint8_t* buffer, uint32_t size, uint32_t* written) override {
    const tty::WriteResult r = tty::Write(fd_, buffer, size, milliseconds(writeTimeoutMs_));
    *written = static_cast<uint32_t>(r.written);
    return r.failed ? kIoError : kOk;
  }

  Status SetBaudRate(uint32_t rate) override { return tty::SetRate(fd_, rate) ? kOk : kInvalidBaudRate; }

  Status SetDataCharacteristics(uint8_t wordLength, uint8_t stopBits, uint8_t parity) override {
    Framing f;
    if (!DecodeDataCharacteristics(wordLength, stopBits, parity, &f)) return kInvalidParameter;
    return tty::SetFraming(fd_, f.wordLength, f.stopBits, f.parity) ? kOk : kIoError;
  }

  Status Purge(uint32_t mask) override {
    const bool rx = (mask & kPurgeRx) != 0;
    const bool tx = (mask & kPurgeTx) != 0;
    if (!rx && !tx) return kOk;
    const int which = rx && tx ? TCIOFLUSH : rx ? TCIFLUSH : TCOFLUSH;
    return tcflush(fd_, which) == 0 ? kOk : kIoError;
  }

 private:
  int fd_;
  tty::LineState found_;
};

}  // namespace

Status OpenTtyDevice(const std::string& path, std::unique_ptr<Device>* device) {
  const int fd = tty::OpenExclusive(path);
  if (fd < 0) return errno == ENOENT ? kDeviceNotFound : kDeviceNotOpened;
  tty::LineState found;
  if (!tty::ReadLineState(fd, &found) || !tty::ApplyRawSettings(fd, found.settings, 0)) {
    tty::Close(fd);
    return kDeviceNotOpened;
  }
  try {
    *device = std::make_unique<TtyDevice>(fd, found);
  } catch (const std::bad_alloc&) {
    tty::WriteLineState(fd, found);
    tty::Close(fd);
    return kIoError;
  }
  return kOk;
}

}  // namespace ombrix::usb::detail
