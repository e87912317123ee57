// One Ombrix-5 instrument as an object: its own port, its own link and its
// own copy of the device library's state (exchange buffer, error text), with
// the library's request exchange, reconnection, error texts, limits, tick
// conversion and FPGA upload, from the same core.
//
// Ports: "COM1".."COM4", "USB1".."USB4" (with OMBRIX_COM1 .. OMBRIX_USB4 from
// the environment, as the link libraries read them), or an absolute device
// path; a path whose device (symbolic links resolved) is named "ttyUSB..." is
// a USB bridge at 500000 baud, any other a serial port at 115200 baud.
// InstrumentPort.h has the details.
//
// Threads: every public call may come from any thread. Calls on one
// instrument are serialised by its lock; different instruments share nothing
// and run in parallel. Batch holds the lock across a sequence of calls.
//
// Errors: a call that returns false has recorded a text for LastError, the
// device library's own ("Set delay error: invalid parameters.", "IO error:
// device not responding", ...), and its cause for LastCause. A success
// leaves both as they were. A port that cannot be opened tells why through
// WhyNotOpen.
//
// The registers take effect only once an FPGA image is loaded (ConfigFpga),
// and loading one starts them afresh at 0.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "device/InstrumentPort.h"

namespace ombrix::device {

class Instrument {
 public:
  // Resolves `port` (name or absolute path) and tries once to open it.
  // Returns nullptr and sets *error only for a name that is neither a known
  // port name nor an absolute path ("Unknown port \"xyz\": use COM1..COM4,
  // USB1..USB4 or a device path"). A port that cannot be opened now is kept
  // selected: every request first tries to reopen it, as the device library
  // does.
  static std::unique_ptr<Instrument> Create(const std::string& port, std::string* error);
  // Closes the link.
  ~Instrument();
  Instrument(const Instrument&) = delete;
  Instrument& operator=(const Instrument&) = delete;

  // The port as given to Create.
  const std::string& Port() const { return port_; }
  // The device the port leads to now, for messages: the path behind a name,
  // a path with its links resolved; "" for a bridge on the USB bus.
  std::string DevicePath() const;
  bool IsUsb() const;

  // The link is open now.
  bool IsOpen() const;
  // Why the port cannot be opened now (a fresh try of the same exclusive
  // open, released at once): held by another program and by whom, no such
  // device, not a serial device. OpenFault::kNone when it could be opened;
  // for a port that is open already, the answer is about a second open.
  OpenFailure WhyNotOpen() const;
  // Closes the link and opens it again. False, with "IO error: device not
  // responding", when it cannot be opened; requests then keep trying.
  bool Reopen();

  // The instrument's information text (the reply data up to its first zero).
  bool GetInfo(std::string* info);
  // Register write and read (0..19), unchecked as in the device library.
  bool TxDat(int32_t reg, int32_t value);
  bool RxDat(int32_t reg, int32_t* value);
  // Parameter writes, with the device library's limits (microseconds):
  //   SetPeriod  generator 1..2, 0.02 .. 10000000
  //   SetDead    external input 1..2, 0 .. 10000000
  //   SetDelay   channel 1..5 (A..E), 0 .. 10000000
  //   SetPulse   channel 1..5, 0.01 .. 10000000
  //   SetMode    channel 1..5, mode 0..15 (bits 0-2 trigger source, bit 3
  //              inverted output)
  //   Enable     flags, passed through (bit 0 generator 1, bit 1 generator 2,
  //              bit 2 external input 1, bit 3 external input 2)
  bool SetPeriod(int32_t generator, double us);
  bool SetDead(int32_t input, double us);
  bool SetDelay(int32_t channel, double us);
  bool SetPulse(int32_t channel, double us);
  bool SetMode(int32_t channel, int32_t mode);
  bool Enable(int32_t flags);

  // Uploads an FPGA image in chunks of up to 200 bytes; true when the
  // instrument reports it complete. `progress` hears, after each chunk, the
  // fraction 0..1 of the image offered so far; it runs with the lock held
  // and must not call this instrument. Besides the exchange's own texts, a
  // failure records "Set FPGA config error: invalid parameters." for no
  // image (length 0 or less, or no data), "Tx FPGA config error: unknown."
  // when the instrument ends the upload as failed, and "Tx FPGA config
  // error: invalid parameters." when the image ends before the instrument
  // reports it complete. Unlike the exported function, the upload ends at
  // the first request that gets no reply (the exchange's text says so).
  bool ConfigFpga(const void* data, int32_t length, const std::function<void(double)>& progress = {});

  // A copy of this instrument's last error text; "" when none yet.
  std::string LastError() const;
  // The cause of that text (Registers.h): the instrument's cause code for a
  // refusal (kCauseBusy, kCauseNotReady, kCauseInvalidParameters, ...),
  // kCauseNotResponding for a request that got no reply or a port that did
  // not open; kCauseNone when none yet.
  unsigned LastCause() const;

  // Runs f(*this) with the lock held, so that a sequence of calls (a whole
  // setup) is not interleaved with another thread's calls; f may call the
  // public methods above (the lock is recursive). Returns what f returns.
  template <typename F>
  auto Batch(F&& f) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return std::forward<F>(f)(*this);
  }

 private:
  struct State;
  Instrument(std::string port, std::unique_ptr<State> state);

  // Runs `call` on the core with the lock held. A failure that recorded no
  // text of its own records prefix `op` with `cause`.
  template <typename Call>
  bool Run(unsigned op, unsigned cause, Call&& call);

  const std::string port_;
  mutable std::recursive_mutex mutex_;
  std::unique_ptr<State> state_;
};

}  // namespace ombrix::device
