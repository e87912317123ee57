// One Ombrix-5 as the fronts use it: an instrument handle plus the setup as
// last sent, addressed by the parameter vocabulary of the model.
//
// Every call is safe from any thread: calls on one Generator are serialised
// (a whole setup goes out without another thread's write in between), and
// different Generators run in parallel. Failures are results with a text,
// never exceptions; the text of the last failure is kept per Generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Setup.h"

namespace ombrix::device {
class Instrument;
}

namespace ombrix::handle {

// A reply to Get info that starts with this is our instrument.
inline constexpr char kModelName[] = "Ombrix-5";

// Why a call failed: the cause, so that callers never match texts. The
// numbers are libombrix's OMBRIX_E* codes.
enum class Result : int {
  kOk = 0,
  kInvalid = -1,     // an unknown parameter name, value text or port name; a write that cannot mean one thing
  kRange = -2,       // a value outside its parameter's limits: nothing was sent
  kDevice = -3,      // the instrument refused for another reason (an invalid packet, its own unknown error)
  kFile = -4,        // a file could not be read or written, or holds no valid setup
  kNotReady = -5,    // the instrument has no FPGA image: its registers take nothing
  kBusy = -6,        // the instrument said it is busy
  kNoReply = -7,     // the instrument did not answer (or the port went away)
  kPortBusy = -8,    // another program holds the port
  kNoDevice = -9,    // no such device
  kNotSerial = -10,  // the device is not a serial port
};
inline constexpr int kResultCount = 11;

// A short text of the cause, "the instrument has no FPGA image".
const char* ResultText(Result result);

class Generator {
 public:
  // Opens the instrument on `port` ("COM1".."COM4", "USB1".."USB4" or an
  // absolute device path). Fails only for a port that is neither, or that
  // cannot be opened now ("Port <port> is not available.").
  // *cause (when given) tells why it failed.
  static std::unique_ptr<Generator> Open(const std::string& port, std::string* error,
                                         Result* cause = nullptr);
  // For tests and servers: a Generator over an instrument handle made
  // elsewhere.
  explicit Generator(std::unique_ptr<device::Instrument> instrument);
  ~Generator();
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;

  const std::string& Port() const;

  // The instrument's information text.
  Result Info(std::string* text);

  // Checks the value against its parameter's limits (kRange, sending
  // nothing), then makes the one register write that carries it. A source or
  // output shares its channel's mode register, and a switch the enable
  // register, with other parameters: their present values come from what
  // this Generator sent, or, before it sent that register, from reading it
  // back, so that setting a source leaves the output form as it was.
  Result Set(int index, double value);
  // Parses `text` (ValueText.h) and sets it.
  Result SetText(int index, const std::string& text);
  // Reads the parameter's register back (see model::ValueFromRegister).
  Result Get(int index, double* value);

  // Reads every register back: the setup the instrument holds now, times as
  // whole ticks, a mode register's ties broken by what this Generator sent
  // (model::ValueFromRegister). It becomes the kept setup. kDevice at the
  // first read the instrument refuses (no FPGA image: not ready), with
  // *setup untouched.
  Result ReadBack(model::Setup* setup);

  // Sends the one write that carries parameter `index` of `setup` (its own
  // register, or its channel's mode, or the enable mask, all from `setup`)
  // and keeps `setup` as sent. For callers that keep a setup of their own;
  // kRange, sending nothing, when the value is outside its limits.
  Result Send(const model::Setup& setup, int index);

  // Sends only what `patch` names (a setup file's settings): each time's
  // register, and once each mode register and the enable mask that a named
  // source, output or switch shares, the parts it does not name kept as the
  // instrument holds them (read back where this Generator does not know
  // them; refused as kInvalid, nothing sent, when the register cannot tell).
  // Returns the number of writes in *writes.
  Result ApplyPatch(const model::SetupPatch& patch, int* writes = nullptr);

  // Validates the setup (kRange, nothing sent), then sends all of it in the
  // send-all order, stopping at the first write the instrument refuses.
  Result Apply(const model::Setup& setup);
  // Sends the kept setup again, in the send-all order.
  Result Resend();
  // The setup as this Generator last sent it (defaults before anything was
  // sent; values read back where a shared register had to be read).
  model::Setup Kept() const;

  // Uploads an FPGA image; `progress` gets the fraction 0..1 offered so far
  // after each chunk. The registers start afresh with a new image, so the
  // shared registers are read back again before the next write.
  Result LoadFpga(const void* data, std::size_t length, const std::function<void(double)>& progress = {});

  // The text of the calling thread's last failure on this Generator; for a
  // thread that has had none, the last failure of any ("" before the
  // first).
  std::string LastError() const;
  // Records a failure found before the instrument was reached (an unknown
  // name in a caller's layer) as this Generator's last, and returns it.
  Result Refuse(Result result, std::string text);

  // Runs f() with this Generator's lock held: calls on it from other threads
  // wait until f returns. f may call this Generator's methods.
  template <typename F>
  auto Locked(F&& f) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return f();
  }

 private:
  Result Fail(Result result, std::string text);  // with the lock held
  Result DeviceFailure();
  // Reads the shared register of parameter `index` into kept_ unless this
  // Generator already knows it.
  void LearnSharedRegister(int index);
  bool Execute(const model::Write& write);
  Result SendAll(const model::Setup& setup);

  mutable std::recursive_mutex mutex_;
  const uint64_t serial_;  // this Generator among all, never reused
  std::unique_ptr<device::Instrument> instrument_;
  model::Setup kept_;
  uint32_t knownRegisters_ = 0;  // bit r: register r holds kept_'s value
  std::string lastError_;        // the last failure of any thread
};

}  // namespace ombrix::handle
