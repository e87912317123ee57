// The device library's core: port state, the request exchange, error
// recording, the register commands and the FPGA upload.
//
// It reaches the instrument only through `Links`, the calls of the two link
// libraries, so tests can put a recording fake in their place. The exported
// C functions are a thin shell over one Device wired to the real links.
#pragma once

#include <array>
#include <cstdint>

#include "Protocol.h"

namespace ombrix::device {

// The link library calls the core makes, by port kind. Results are flags:
// true for success. A receive stores up to 255 data bytes at `data`.
class Links {
 public:
  virtual ~Links() = default;

  virtual bool AccessUsb(int32_t index) = 0;
  virtual bool OpenUsb(int32_t index, uint32_t rate) = 0;
  virtual bool CloseUsb() = 0;
  virtual bool PurgeUsb() = 0;
  virtual bool SendUsb(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data) = 0;
  virtual bool ReceiveUsb(uint32_t timeoutMs, uint8_t* address, uint8_t* command, uint8_t* length,
                          uint8_t* data) = 0;

  virtual bool AccessSerial(const char* name) = 0;
  virtual bool OpenSerial(const char* name, uint32_t rate) = 0;
  virtual bool CloseSerial() = 0;
  virtual bool PurgeSerial() = 0;
  virtual bool SendSerial(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data) = 0;
  virtual bool ReceiveSerial(uint32_t timeoutMs, uint8_t* address, uint8_t* command, uint8_t* length,
                             uint8_t* data) = 0;
};

// Milliseconds the instrument may stay silent before each reply byte.
inline constexpr uint32_t kReplyTimeoutMs = 100;

class Device {
 public:
  explicit Device(Links& links) : links_(links) {}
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

  // ---- Requests ----
  // Each fails at once, recording nothing, when no port is selected.
  // On success *info points at the reply data, zero-terminated.
  bool GetInfo(const char** info);
  bool TxDat(int32_t reg, int32_t value);
  bool RxDat(int32_t reg, int32_t* value);
  bool ConfigFpga(const void* data, int32_t length);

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
  // Records prefix `op` and `cause` and returns false; a cause of 0 records
  // nothing and returns true.
  bool RecordError(unsigned op, unsigned cause);
  // Closes the selected port's link (whether or not it is open now).
  void CloseLink();

  Links& links_;
  int32_t selected_ = 0;
  int32_t open_ = 0;
  std::array<uint8_t, kReceiveArea> buffer_{};
  std::array<char, kErrorTextSize> errorText_{};
};

}  // namespace ombrix::device
