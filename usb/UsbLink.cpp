/*
 * Drives one bridge device through the DriverOps table held by reference. Open or Adopt puts a
 * handle in handle_ and SetUp configures it. TxFrame and RxFrame move encoded link frames through
 * that handle, and Close clears it. Purge, TxFrame, RxFrame and Close return false without any
 * driver call while handle_ is null.
 */
#include "usb/UsbLink.h"

#include "link/Frame.h"

namespace ombrix::usb {

namespace {

// The driver takes time-outs as whole milliseconds in 32 bits, so 1000 ms becomes 1000.
constexpr uint32_t Ms(std::chrono::milliseconds t) { return static_cast<uint32_t>(t.count()); }

}  // namespace

bool UsbLink::Access(int32_t index) const {
  Handle local = nullptr;
  if (driver_.open(index, &local) != kOk) return false;
  driver_.close(local);  // its status does not matter: the device could be opened
  return true;
}

bool UsbLink::Open(int32_t index, uint32_t rate) {
  // The handle goes straight into the state, and stays there when a later
  // step fails: the device is held until Close.
  if (driver_.open(index, &handle_) != kOk) return false;
  return SetUp(rate);
}

bool UsbLink::Adopt(Handle handle, uint32_t rate) {
  handle_ = handle;
  return SetUp(rate);
}

bool UsbLink::SetUp(uint32_t rate) {
  if (driver_.setBaudRate(handle_, rate) != kOk) return false;
  if (driver_.setDataCharacteristics(handle_, 8, kStopBits1, kParityNone) != kOk) return false;
  // Reads start with the 1000 ms open time-out, and RxFrame replaces the read time-out with its
  // own on each call.
  if (driver_.setTimeouts(handle_, Ms(kOpenReadTimeout), Ms(kWriteTimeout)) != kOk) return false;
  // The set-up succeeds only if the last step, a purge of both directions with kPurgeBoth, also
  // succeeds.
  return driver_.purge(handle_, kPurgeBoth) == kOk;
}

bool UsbLink::Close() {
  // A closed handle is never handed to the driver again.
  if (handle_ == nullptr) return false;
  if (driver_.close(handle_) != kOk) return false;
  handle_ = nullptr;
  return true;
}

bool UsbLink::Purge() { return handle_ != nullptr && driver_.purge(handle_, kPurgeBoth) == kOk; }

bool UsbLink::TxFrame(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data) {
  // A frame with no payload may pass null data, but any non-zero length needs a buffer.
  if (handle_ == nullptr || (length != 0 && data == nullptr)) return false;
  uint8_t frame[link::kMaxEncodedSize];
  const auto size = static_cast<uint32_t>(link::EncodeFrame(address, command, length, data, frame));
  uint32_t written = 0;
  // A partial write counts as a failure because written must equal the full encoded size, and the
  // write is not retried.
  return driver_.write(handle_, frame, size, &written) == kOk && written == size;
}

bool UsbLink::RxFrame(uint32_t timeoutMs, uint8_t* address, uint8_t* command, uint8_t* length,
                      uint8_t* data) {
  if (handle_ == nullptr || address == nullptr || command == nullptr || length == nullptr ||
      data == nullptr) {
    return false;
  }
  // The time-out is set before any byte is read, so if setting it fails nothing is read and the
  // outputs stay untouched.
  if (driver_.setTimeouts(handle_, timeoutMs, Ms(kWriteTimeout)) != kOk) return false;
  // DecodeFrame pulls each byte through ReadOneByte, with this object as the context pointer.
  return link::DecodeFrame(&UsbLink::ReadOneByte, this, address, command, length, data);
}

bool UsbLink::ReadOneByte(void* self, uint8_t* byte) {
  const auto* link = static_cast<const UsbLink*>(self);
  uint32_t got = 0;
  // A byte counts only when the status is kOk and exactly one byte is reported, so a read that
  // times out with nothing ends the decode.
  return link->driver_.read(link->handle_, byte, 1, &got) == kOk && got == 1;
}

}  // namespace ombrix::usb
