// The bridge driver Udrel32 talks to: eight operations by role, each
// returning a status where 0 is success. The real driver (RealDriver.h)
// reaches the bridge through libftdi1 or a tty; tests put in a recording
// fake.
#pragma once

#include <cstdint>

namespace ombrix::usb {

// An open device, as the driver's open hands it out. Null is no device.
using Handle = void*;

using Status = uint32_t;
enum : Status {
  kOk = 0,
  kInvalidHandle = 1,
  kDeviceNotFound = 2,
  kDeviceNotOpened = 3,
  kIoError = 4,
  kInvalidParameter = 6,
  kInvalidBaudRate = 7,
};

// Purge mask bits.
enum : uint32_t { kPurgeRx = 1, kPurgeTx = 2 };

// Data characteristics codes.
enum : uint8_t { kStopBits1 = 0, kStopBits2 = 2 };
enum : uint8_t { kParityNone = 0, kParityOdd = 1, kParityEven = 2, kParityMark = 3, kParitySpace = 4 };

struct DriverOps {
  // Opens the device with this index and stores its handle in *handle; on
  // failure *handle is left as it was.
  Status (*open)(int32_t index, Handle* handle);
  // Lets go of the device; the handle is invalid afterwards.
  Status (*close)(Handle handle);
  // Waits up to the read time-out for `size` bytes; *got says how many came.
  Status (*read)(Handle handle, uint8_t* buffer, uint32_t size, uint32_t* got);
  // Writes within the write time-out; *written says how many went out.
  Status (*write)(Handle handle, const uint8_t* buffer, uint32_t size, uint32_t* written);
  Status (*setBaudRate)(Handle handle, uint32_t rate);
  // Word length 7 or 8, stop bits code, parity code.
  Status (*setDataCharacteristics)(Handle handle, uint8_t wordLength, uint8_t stopBits, uint8_t parity);
  // Empties the receive (kPurgeRx) and/or transmit (kPurgeTx) buffers.
  Status (*purge)(Handle handle, uint32_t mask);
  Status (*setTimeouts)(Handle handle, uint32_t readMs, uint32_t writeMs);
};

}  // namespace ombrix::usb
