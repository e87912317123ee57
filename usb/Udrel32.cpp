// Udrel32: link frames over the instrument's USB-serial bridge. The C shell
// over UsbLink running on the real driver; the link's handle is the module
// state.
#include "udrel32.h"

#include "usb/RealDriver.h"
#include "usb/UsbLink.h"

namespace {

ombrix::usb::UsbLink usbLink(ombrix::usb::kRealDriver);

}  // namespace

extern "C" {

bool AccessUSB(int32_t index) { return usbLink.Access(index); }

bool OpenUSB(int32_t index, uint32_t rate) { return usbLink.Open(index, rate); }

bool CloseUSB(void) { return usbLink.Close(); }

bool PurgeUSB(void) { return usbLink.Purge(); }

bool TxFrameUSB(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data) {
  return usbLink.TxFrame(address, command, length, data);
}

int32_t RxFrameUSB(uint32_t timeout_ms, uint8_t* address, uint8_t* command, uint8_t* length, uint8_t* data) {
  return usbLink.RxFrame(timeout_ms, address, command, length, data) ? 1 : 0;
}

}  // extern "C"
