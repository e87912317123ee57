// What the device core needs of a link: one object per port kind (the USB
// bridge, the serial port), each reaching the instrument through its own
// device, so that the core asks "the link of the selected port" once and
// never doubles a call by port kind.
//
// The device library's links are the exports of Korrin32 and Udrel32; an
// instrument handle owns links of its own (InstrumentLinks.h); tests put a
// recording fake in their place.
#pragma once

#include <cstdint>

namespace ombrix::device {

class Link {
 public:
  virtual ~Link() = default;

  // True when the device of `port` (a number of the port table; a link made
  // for one device reaches it under any number) can be opened now. It is
  // released again at once; the open device, if any, is not touched.
  virtual bool Access(int32_t port) = 0;
  // Opens the device of `port` at `rate` baud. A device that opened stays
  // held until Close even when a later step of the open fails.
  virtual bool Open(int32_t port, uint32_t rate) = 0;
  // Lets go of the open device; harmless when none is open.
  virtual bool Close() = 0;
  // Drops whatever waits in either direction.
  virtual bool Purge() = 0;
  // One link frame, written whole.
  virtual bool Send(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data) = 0;
  // One link frame, waiting at most `timeoutMs` for each byte; true only for
  // a whole frame whose check passed. `data` needs room for 255 bytes.
  virtual bool Receive(uint32_t timeoutMs, uint8_t* address, uint8_t* command, uint8_t* length,
                       uint8_t* data) = 0;
};

}  // namespace ombrix::device
