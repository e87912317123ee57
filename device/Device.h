// The device library's core: port state, the request exchange, error
// recording, the register commands and the FPGA upload.
//
// It reaches the instrument only through its links (Link.h), one per port
// kind, so tests can put a recording fake in their place. The exported C
// functions are a thin shell over one Device wired to the two link
// libraries; an instrument handle runs one Device on links of its own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "device/Link.h"
#include "device/Protocol.h"

namespace ombrix::device {

// Milliseconds the instrument may stay silent before each reply byte.
inline constexpr uint32_t kReplyTimeoutMs = 100;

class Device {
 public:
  // `usb` reaches ports 1..4, `serial` ports 5..8; a port kind without a
  // link (null) cannot be reached, like a number outside the table.
  Device(Link* usb, Link* serial) : usb_(usb), serial_(serial) {}
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // ---- Ports (record no error text) ----
  // Ports outside 1..8 cannot be reached: AccessPort and OpenPort answer
  // false for them and touch neither a link nor the port state.
  bool AccessPort(int32_t port);
  // Selects `port` and opens its link; the port stays selected when the
  // open fails. Does not close a link that is already open.
  bool OpenPort(int32_t port);
  // Closes the selected port's link and forgets the port.
  void ClosePort();
  int32_t SelectedPort() const { return selected_; }
  int32_t OpenedPort() const { return open_; }

  // ---- Errors ----
  // Zero-terminated; the same address for the Device's life.
  const char* LastError() const { return errorText_.data(); }
  // How many texts have been recorded so far: tells a failure that recorded
  // its own text from one that left the previous text in place.
  uint64_t ErrorCount() const { return errorCount_; }
  // Records prefix `op` and `cause` and returns false; a cause of 0 records
  // nothing and returns true.
  bool RecordError(unsigned op, unsigned cause);
  // The cause of the text LastError holds (Registers.h): the instrument's
  // cause code for a refusal, kCauseNotResponding for a request that got no
  // reply; kCauseNone before the first failure. Callers tell failures apart
  // by it, never by the text.
  unsigned LastCause() const { return lastCause_; }

  // ---- Requests ----
  // Each fails at once, recording nothing, when no port is selected.
  // On success *info points at the reply data, zero-terminated.
  bool GetInfo(const char** info);
  bool TxDat(int32_t reg, int32_t value);
  bool RxDat(int32_t reg, int32_t* value);
  // `progress`, when given, hears after each chunk the fraction (0..1] of
  // the image offered so far. The upload goes on past a request that got no
  // reply, as the exported function does; with `stopWhenSilent` it ends
  // there instead (false, the error recorded), so that a vanished
  // instrument costs one reply time-out rather than one per chunk.
  bool ConfigFpga(const void* data, int32_t length, const std::function<void(double)>& progress = {},
                  bool stopWhenSilent = false);

  bool SetPeriod(int32_t generator, double microseconds);
  bool SetDead(int32_t input, double microseconds);
  bool SetDelay(int32_t channel, double microseconds);
  bool SetPulse(int32_t channel, double microseconds);
  bool SetMode(int32_t channel, int32_t mode);
  bool Enable(int32_t flags);

  // The exchange buffer: the payload before a request, the reply's data
  // bytes followed by zeros after it.
  const std::array<uint8_t, kReceiveArea>& Buffer() const { return buffer_; }

 private:
  // Sends `command` with the first `length` bytes of the buffer and judges
  // the reply, reconnecting first when the link was lost.
  bool Exchange(uint8_t command, uint8_t length);
  // Closes the selected port's link (whether or not it is open now).
  void CloseLink();
  // The link that reaches `port`; null for a port nothing reaches.
  Link* LinkOf(int32_t port) const;

  Link* usb_;
  Link* serial_;
  int32_t selected_ = 0;
  int32_t open_ = 0;
  std::array<uint8_t, kReceiveArea> buffer_{};
  std::array<char, kErrorTextSize> errorText_{};
  uint64_t errorCount_ = 0;
  uint8_t lastCause_ = kCauseNone;
};

}  // namespace ombrix::device
