// Udrel32's logic: link frames over a bridge reached through a driver table.
// One device at a time; the handle is the whole state, so each instance is a
// link of its own (Udrel32 holds one, each instrument handle its own). Each
// operation makes exactly the driver calls, in the order, that the library
// promises.
#pragma once

#include <chrono>
#include <cstdint>

#include "usb/Driver.h"

namespace ombrix::usb {

inline constexpr std::chrono::milliseconds kOpenReadTimeout{1000};
inline constexpr std::chrono::milliseconds kWriteTimeout{1000};
inline constexpr uint32_t kPurgeBoth = kPurgeRx | kPurgeTx;

class UsbLink {
 public:
  explicit constexpr UsbLink(const DriverOps& driver) : driver_(driver) {}

  // Opens the device into a handle of its own and closes it again.
  bool Access(int32_t index) const;
  // Open, baud rate, 8N1, time-outs 1000/1000, purge; false at the first
  // step that fails, keeping a handle that did open.
  bool Open(int32_t index, uint32_t rate);
  // The same set-up for a device opened outside the driver's numbering (a
  // bridge named by its path); the link owns `handle` from now on.
  bool Adopt(Handle handle, uint32_t rate);
  // False when no device is open or the driver fails.
  bool Close();
  bool Purge();
  bool TxFrame(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data);
  // Sets the read time-out to `timeoutMs` (write 1000) and decodes one frame
  // with one one-byte driver read per byte.
  bool RxFrame(uint32_t timeoutMs, uint8_t* address, uint8_t* command, uint8_t* length, uint8_t* data);

  Handle handle() const { return handle_; }

 private:
  static bool ReadOneByte(void* self, uint8_t* byte);
  // Baud rate, 8N1, time-outs 1000/1000, purge on the handle just opened.
  bool SetUp(uint32_t rate);

  const DriverOps& driver_;
  Handle handle_ = nullptr;
};

}  // namespace ombrix::usb
