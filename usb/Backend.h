// The two ways the real driver reaches a bridge: libftdi1 on the USB bus, or
// a tty (the kernel's own driver for the bridge, or the simulator). Internal
// to the driver.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "link/RxBuffer.h"
#include "serial/TtyPort.h"
#include "usb/Driver.h"

namespace ombrix::usb::detail {

// One open device. The time-outs are kept here and applied by each read and
// write; 1000 ms each until someone sets them. A read serves bytes from the
// device's receive buffer and refills it, when it is empty, with one read
// of whatever has arrived: the link reads a frame one byte per call, and
// only the first byte of a burst costs a system call or a USB transfer.
class Device {
 public:
  virtual ~Device() = default;
  virtual Status Read(uint8_t* buffer, uint32_t size, uint32_t* got) = 0;
  virtual Status Write(const uint8_t* buffer, uint32_t size, uint32_t* written) = 0;
  virtual Status SetBaudRate(uint32_t rate) = 0;
  virtual Status SetDataCharacteristics(uint8_t wordLength, uint8_t stopBits, uint8_t parity) = 0;
  virtual Status Purge(uint32_t mask) = 0;
  virtual Status SetTimeouts(uint32_t readMs, uint32_t writeMs) {
    readTimeoutMs_ = readMs;
    writeTimeoutMs_ = writeMs;
    return kOk;
  }

 protected:
  // Received and not yet read; a purge of the receive side empties it.
  link::RxBuffer rx_;
  uint32_t readTimeoutMs_ = 1000;
  uint32_t writeTimeoutMs_ = 1000;
};

// The framing that data characteristics codes stand for: word length 7 or
// 8, stop bits code 0 (one) or 2 (two), parity code 0..4 (none, odd, even,
// mark, space). False for any other code.
struct Framing {
  int wordLength = 8;
  int stopBits = 1;
  serial::Parity parity = serial::Parity::kNone;
};
bool DecodeDataCharacteristics(uint8_t wordLength, uint8_t stopBits, uint8_t parity, Framing* framing);

// Opens the tty at `path` exclusively and raw; its line settings are put back
// when the device is destroyed.
Status OpenTtyDevice(const std::string& path, std::unique_ptr<Device>* device);

// Opens the index-th bridge on the USB bus (kDeviceNotFound without libftdi1).
Status OpenUsbDevice(int32_t index, std::unique_ptr<Device>* device);

}  // namespace ombrix::usb::detail
