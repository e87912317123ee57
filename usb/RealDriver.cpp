/*
 * Carries the driver table's eight operations onto Device objects: a handle is the raw pointer to
 * a Device that Open or OpenTtyBridge released from its unique_ptr, each operation checks it for
 * null and forwards the call, and Close deletes it. Open chooses the backend by index: for indexes
 * 0 to 3 serial::DevicePath is asked for the name "USB<index+1>", and a non-empty path opens that
 * tty; otherwise the index goes to the USB bus. Builds without libftdi get an OpenUsbDevice that
 * finds nothing.
 */
#include "usb/RealDriver.h"

#include <memory>
#include <new>
#include <string>

#include "usb/Backend.h"

namespace ombrix::usb {

namespace detail {

// Decodes into a local Framing and stores it only on success, so a false return leaves *framing as
// it was. Example: (7, 2, 2) gives 7 bits, 2 stop bits and even parity; (8, 1, 0) fails at the
// stop bits, because code 1 is neither kStopBits1 nor kStopBits2.
bool DecodeDataCharacteristics(uint8_t wordLength, uint8_t stopBits, uint8_t parity, Framing* framing) {
  Framing f;
  if (wordLength != 7 && wordLength != 8) return false;
  f.wordLength = wordLength;
  switch (stopBits) {
    case kStopBits1:
      f.stopBits = 1;
      break;
    case kStopBits2:
      f.stopBits = 2;
      break;
    default:
      return false;  // one and a half included: a tty has no such thing
  }
  switch (parity) {
    case kParityNone:
      f.parity = serial::Parity::kNone;
      break;
    case kParityOdd:
      f.parity = serial::Parity::kOdd;
      break;
    case kParityEven:
      f.parity = serial::Parity::kEven;
      break;
    case kParityMark:
      f.parity = serial::Parity::kMark;
      break;
    case kParitySpace:
      f.parity = serial::Parity::kSpace;
      break;
    default:
      return false;
  }
  *framing = f;
  return true;
}

#ifndef OMBRIX_HAVE_LIBFTDI
// With no libftdi, every index that does not name a tty fails as kDeviceNotFound.
Status OpenUsbDevice(int32_t, std::unique_ptr<Device>*) { return kDeviceNotFound; }
#endif

}  // namespace detail

namespace {

using detail::Device;

// Indexes 0 to 3 are tried as tty names first; every other index goes straight to the USB bus.
constexpr int32_t kTtyIndexes = 4;  // OMBRIX_USB1..OMBRIX_USB4

Device* DeviceOf(Handle handle) { return static_cast<Device*>(handle); }

Status Open(int32_t index, Handle* handle) {
  if (handle == nullptr) return kInvalidParameter;
  try {
    std::string path;
    // Example: index 1 asks for "USB2". A negative index, one of 4 or more, or an empty path from
    // DevicePath leaves path empty, and the same index is then tried on the USB bus.
    if (index >= 0 && index < kTtyIndexes) {
      const std::string name = "USB" + std::to_string(index + 1);
      path = serial::DevicePath(name.c_str());
    }
    std::unique_ptr<Device> device;
    const Status status =
        path.empty() ? detail::OpenUsbDevice(index, &device) : detail::OpenTtyDevice(path, &device);
    // Ownership passes to the caller only on success; on failure *handle is left untouched, as the
    // table's open promises.
    if (status == kOk) *handle = device.release();
    return status;
  } catch (const std::bad_alloc&) {
    return kIoError;
  }
}

Status Close(Handle handle) {
  if (handle == nullptr) return kInvalidHandle;
  // Deleting runs the backend's destructor, which closes the device; the handle must not be used
  // again.
  delete DeviceOf(handle);
  return kOk;
}

Status Read(Handle handle, uint8_t* buffer, uint32_t size, uint32_t* got) {
  if (handle == nullptr) return kInvalidHandle;
  // A null buffer is accepted only together with a size of 0.
  if (got == nullptr || (buffer == nullptr && size != 0)) return kInvalidParameter;
  return DeviceOf(handle)->Read(buffer, size, got);
}

Status Write(Handle handle, const uint8_t* buffer, uint32_t size, uint32_t* written) {
  if (handle == nullptr) return kInvalidHandle;
  if (written == nullptr || (buffer == nullptr && size != 0)) return kInvalidParameter;
  return DeviceOf(handle)->Write(buffer, size, written);
}

Status SetBaudRate(Handle handle, uint32_t rate) {
  return handle == nullptr ? kInvalidHandle : DeviceOf(handle)->SetBaudRate(rate);
}

Status SetDataCharacteristics(Handle handle, uint8_t wordLength, uint8_t stopBits, uint8_t parity) {
  return handle == nullptr ? kInvalidHandle
                           : DeviceOf(handle)->SetDataCharacteristics(wordLength, stopBits, parity);
}

Status Purge(Handle handle, uint32_t mask) {
  return handle == nullptr ? kInvalidHandle : DeviceOf(handle)->Purge(mask);
}

Status SetTimeouts(Handle handle, uint32_t readMs, uint32_t writeMs) {
  return handle == nullptr ? kInvalidHandle : DeviceOf(handle)->SetTimeouts(readMs, writeMs);
}

}  // namespace

Status OpenTtyBridge(const std::string& path, Handle* handle) {
  if (handle == nullptr) return kInvalidParameter;
  try {
    std::unique_ptr<Device> device;
    const Status status = detail::OpenTtyDevice(path, &device);
    if (status == kOk) *handle = device.release();
    return status;
  } catch (const std::bad_alloc&) {
    return kIoError;
  }
}

// Aggregate initialisation is positional, so this order must match the order of the fields in
// DriverOps.
const DriverOps kRealDriver = {
    &Open, &Close, &Read, &Write, &SetBaudRate, &SetDataCharacteristics, &Purge, &SetTimeouts,
};

}  // namespace ombrix::usb
