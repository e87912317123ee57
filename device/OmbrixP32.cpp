// The exported C functions: a thin shell over one Device wired to the two
// link libraries.
#include "ombrix.h"

#include "device/Device.h"
#include "korrin32.h"
#include "udrel32.h"

namespace ombrix::device {
namespace {

// USB ports 1..4 are the Udrel32 device indexes 0..3.
class Udrel32Link final : public Link {
 public:
  bool Access(int32_t port) override { return ::AccessUSB(UsbIndex(port)); }
  bool Open(int32_t port, uint32_t rate) override { return ::OpenUSB(UsbIndex(port), rate); }
  bool Close() override { return ::CloseUSB(); }
  bool Purge() override { return ::PurgeUSB(); }
  bool Send(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data) override {
    return ::TxFrameUSB(address, command, length, data);
  }
  bool Receive(uint32_t timeoutMs, uint8_t* address, uint8_t* command, uint8_t* length,
               uint8_t* data) override {
    return ::RxFrameUSB(timeoutMs, address, command, length, data) == 1;
  }
};

// Serial ports 5..8 are opened by their names, "COM1".."COM4".
class Korrin32Link final : public Link {
 public:
  bool Access(int32_t port) override { return ::AccessCOM(PortName(port)); }
  bool Open(int32_t port, uint32_t rate) override { return ::OpenCOM(PortName(port), rate); }
  bool Close() override { return ::CloseCOM(); }
  bool Purge() override { return ::PurgeCOM() == 1; }
  bool Send(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data) override {
    return ::TxFrame(address, command, length, data) == 1;
  }
  bool Receive(uint32_t timeoutMs, uint8_t* address, uint8_t* command, uint8_t* length,
               uint8_t* data) override {
    return ::RxFrame(timeoutMs, address, command, length, data) == 1;
  }
};

// The library's one port state, exchange buffer and error text. Built on
// first use and never destroyed, so that no call made while the process
// ends finds it gone.
Device& TheDevice() {
  static Udrel32Link usb;
  static Korrin32Link serial;
  static Device* device = new Device(&usb, &serial);
  return *device;
}

}  // namespace
}  // namespace ombrix::device

using ombrix::device::TheDevice;

extern "C" {

int32_t Ombrix_GetPortNumber(const char* name) { return ombrix::device::PortNumber(name); }

void Ombrix_GetPortName(int32_t port, const char** name) {
  if (name != nullptr) *name = ombrix::device::PortName(port);
}

bool Ombrix_AccessPort(int32_t port) { return TheDevice().AccessPort(port); }

bool Ombrix_OpenPort(int32_t port) { return TheDevice().OpenPort(port); }

void Ombrix_ClosePort(void) { TheDevice().ClosePort(); }

void Ombrix_GetLastError(const char** text) {
  if (text != nullptr) *text = TheDevice().LastError();
}

bool Ombrix_GetInfo(const char** info) { return TheDevice().GetInfo(info); }

bool Ombrix_TxDat(int32_t reg, int32_t value) { return TheDevice().TxDat(reg, value); }

bool Ombrix_RxDat(int32_t reg, int32_t* value) { return TheDevice().RxDat(reg, value); }

bool Ombrix_ConfigFPGA(const void* data, int32_t length) { return TheDevice().ConfigFpga(data, length); }

bool Ombrix_SetPeriod(int32_t generator, double microseconds) {
  return TheDevice().SetPeriod(generator, microseconds);
}

bool Ombrix_SetDead(int32_t input, double microseconds) { return TheDevice().SetDead(input, microseconds); }

bool Ombrix_SetDelay(int32_t channel, double microseconds) {
  return TheDevice().SetDelay(channel, microseconds);
}

bool Ombrix_SetPulse(int32_t channel, double microseconds) {
  return TheDevice().SetPulse(channel, microseconds);
}

bool Ombrix_SetMode(int32_t channel, int32_t mode) { return TheDevice().SetMode(channel, mode); }

bool Ombrix_Enable(int32_t flags) { return TheDevice().Enable(flags); }

}  // extern "C"
