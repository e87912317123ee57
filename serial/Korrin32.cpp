// Korrin32: link frames over a serial port, one port at a time. The C shell
// over one SerialLink, which is the library's only state.
#include "korrin32.h"

#include "serial/SerialLink.h"

namespace {

// Built on first use and never destroyed: a port left open when the process
// ends is the kernel's to close, and no late call finds the link gone.
ombrix::serial::SerialLink& Port() {
  static auto* port = new ombrix::serial::SerialLink;
  return *port;
}

int32_t Flag(bool ok) { return ok ? 1 : 0; }

}  // namespace

extern "C" {

bool AccessCOM(const char* name) { return ombrix::serial::SerialLink::Access(name); }

bool OpenCOM(const char* name, uint32_t rate) { return Port().Open(name, rate); }

bool CloseCOM(void) { return Port().Close(); }

int32_t TxFrame(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data) {
  return Flag(Port().TxFrame(address, command, length, data));
}

int32_t RxFrame(uint32_t timeout_ms, uint8_t* address, uint8_t* command, uint8_t* length, uint8_t* data) {
  return Flag(Port().RxFrame(timeout_ms, address, command, length, data));
}

int32_t SetModLns(uint32_t function_code) { return Flag(Port().SetModemLines(function_code)); }

int32_t GetModLns(uint32_t* modem_status) { return Flag(Port().GetModemLines(modem_status)); }

int32_t PurgeCOM(void) { return Flag(Port().Purge()); }

int32_t FlushCOM(void) { return Flag(Port().Flush()); }

int32_t GetMaskCOM(uint32_t* event_mask) { return Flag(Port().GetMask(event_mask)); }

int32_t SetMaskCOM(uint32_t event_mask) { return Flag(Port().SetMask(event_mask)); }

int32_t WaitEventCOM(uint32_t* events) { return Flag(Port().WaitEvent(events)); }

}  // extern "C"
