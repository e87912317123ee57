// One Ombrix-5 as the fronts use it: an instrument handle plus the setup as
// last sent, addressed by the parameter vocabulary of the model.
//
// Every call is safe from any thread: calls on one Generator are serialised
// (a whole setup goes out without another thread's write in between), and
// different Generators run in parallel. Failures are results with a text,
// never exceptions; the text of the last failure is kept per Generator.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "model/Setup.h"

namespace ombrix::device {
class Instrument;
}

namespace ombrix::handle {

class Remote;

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

// The Result for a device failure's cause (device/Registers.h): kBusy,
// kNotReady, kNoReply for a request that got no reply, kDevice for the
// others.
Result ResultOfCause(unsigned cause);

class Generator {
 public:
  // Opens the instrument on `port` ("COM1".."COM4", "USB1".."USB4" or an
  // absolute device path), or the one a server serves, named by a resource
  // ("TCPIP::host::5025::SOCKET", "TCPIP::host::inst0::INSTR": Resource.h).
  // Fails, with a text in *error and the cause in
  // *cause, for a port that is neither (kInvalid), one another program holds
  // (kPortBusy: "COM1 (/dev/ttyS0) is in use by another program: pid 1234
  // (ombrixd)", who holds it where /proc tells), one that is not there
  // (kNoDevice: "/dev/ttyUSB7: no such device"), a path to something that is
  // no serial device (kNotSerial: "/etc/passwd is not a serial device"), and
  // kDevice for anything else the system refused. A resource fails with
  // kInvalid when it is none (the reason says why), kNoDevice when no
  // server of ours answers there, kNoReply when it does not answer in time.
  //
  // Through a server, the calls travel as SCPI and the server's rules
  // apply (it keeps the setup and judges every value); the results are the
  // same causes. What needs the instrument's own port fails with kInvalid,
  // sending nothing: LoadFpga (the server loads its own image).
  static std::unique_ptr<Generator> Open(const std::string& port, std::string* error,
                                         Result* cause = nullptr);
  // For tests and servers: a Generator over an instrument handle made
  // elsewhere.
  explicit Generator(std::unique_ptr<device::Instrument> instrument);
  // A Generator over an instrument that a server serves.
  explicit Generator(std::unique_ptr<Remote> remote);
  ~Generator();
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;

  const std::string& Port() const;
  // Reached through a server (opened by resource name): the server keeps
  // the whole setup, so a lone source or output is never ambiguous there.
  bool IsRemote() const { return remote_ != nullptr; }

  // The instrument's information text.
  Result Info(std::string* text);

  // Checks the value against its parameter's limits (kRange, sending
  // nothing), then makes the one register write that carries it. A source or
  // output shares its channel's mode register, and a switch the enable
  // register, with other parameters: their present values come from what
  // this Generator sent, or, before it sent that register, from reading it
  // back, so that setting a source leaves the output form as it was.
  //
  // The mode-register rule (ModeRule.h): a source or an output whose partner
  // this Generator did not send is judged against the register read back;
  // where the register cannot tell the partner, the write is refused as
  // kInvalid with JudgeModeChange's words and nothing is sent. After an FPGA
  // image loaded through this Generator, the mode registers hold what it
  // knows: source off, pulse-high.
  Result Set(int index, double value);
  // Parses `text` (ValueText.h) and sets it.
  Result SetText(int index, const std::string& text);
  // Several parameters at once, as one change: each is checked first
  // (nothing is sent when one is refused), a source and an output of the
  // same channel named together need no reading back, and each register is
  // written once, in the order its first parameter is named.
  Result SetMany(const std::vector<std::pair<int, double>>& values);
  // Reads the parameter's register back (see model::ValueFromRegister):
  // times as whole ticks; a mode register's ties broken by what this
  // Generator sent, and without a hint where it sent nothing.
  Result Get(int index, double* value);

  // Reads every register back: the setup the instrument holds now, times as
  // whole ticks, a mode register's ties broken by what this Generator sent
  // (model::ValueFromRegister). The registers count as known from then on.
  // Fails at the first read the instrument refuses (kNotReady without an
  // FPGA image), with *setup untouched.
  Result ReadBack(model::Setup* setup);
  // The setup in force: registers this Generator wrote or read are as it
  // knows them, every other is read back (all of them after Open). Times
  // are whole ticks (model::InForce).
  Result SetupInForce(model::Setup* setup);

  // Sends the one write that carries parameter `index` of `setup` (its own
  // register, or its channel's mode, or the enable mask, all from `setup`)
  // and keeps `setup` as sent. For callers that keep a setup of their own;
  // kRange, sending nothing, when the value is outside its limits.
  Result Send(const model::Setup& setup, int index);

  // Sends only what `patch` names (a setup file's settings), in the send-all
  // order: each time's register, and once each mode register and the enable
  // mask that a named source, output or switch shares, the parts it does not
  // name kept as the instrument holds them. The mode-register rule applies
  // as for Set. Returns the number of writes in *writes.
  Result ApplyPatch(const model::SetupPatch& patch, int* writes = nullptr);

  // Validates the setup (kRange, nothing sent), then sends all of it in the
  // send-all order, stopping at the first write the instrument refuses.
  Result Apply(const model::Setup& setup);
  // Sends the kept setup again, in the send-all order.
  Result Resend();
  // The setup as this Generator last sent it (the safe setup before anything
  // was sent; values read back where a shared register had to be read).
  model::Setup Kept() const;

  // Uploads an FPGA image; `progress` gets the fraction 0..1 offered so far
  // after each chunk. The registers start afresh at 0 with a new image: the
  // mode registers and the enable mask are then known (source off,
  // pulse-high, everything off), the times are read back before use.
  Result LoadFpga(const void* data, std::size_t length, const std::function<void(double)>& progress = {});
  // LoadFpga, then, after the moment the FPGA needs (`settle`), the safe
  // setup. A new image starts with every register at 0, which leaves the
  // periods and durations below their limits: a setup no front could read
  // back or save. For callers with no setup of their own to send (a script,
  // the command line); a server sends its own.
  Result LoadFpgaSafe(const void* data, std::size_t length, const std::function<void(double)>& progress = {},
                      std::chrono::milliseconds settle = std::chrono::milliseconds(100));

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
  // The instrument's last failure, its cause mapped to a Result.
  Result DeviceFailure();
  bool Known(int32_t reg) const { return (knownRegisters_ >> reg) & 1u; }
  bool Sent(int32_t reg) const { return (sentRegisters_ >> reg) & 1u; }
  // What breaks the ties of register `reg`'s decoding: kept_ where this
  // Generator sent the register, no hint elsewhere.
  const model::Setup& HintFor(int32_t reg) const;
  // Reads register `reg` into kept_ (every parameter it carries) and marks
  // it known.
  Result Learn(int32_t reg);
  // Writes the values `values` holds for the parameters `named`: checked,
  // judged by the mode-register rule, each register once in the order of
  // its first parameter in `named`.
  Result WriteNamed(const std::vector<int>& named, const model::Setup& values, int* writes);
  bool Execute(const model::Write& write);
  // A write that failed: one that got no reply may have landed, so its
  // register is no longer known.
  Result WriteFailure(int32_t reg);
  Result SendAll(const model::Setup& setup);
  // Through a server: the values set in order, kept_ following each one
  // the server took.
  Result RemoteSet(const std::vector<std::pair<int, double>>& values);
  // Through a server: every parameter that shares parameter `index`'s
  // register, from `setup` (what a local write of that register carries).
  std::vector<std::pair<int, double>> RegisterValues(const model::Setup& setup, int index) const;

  mutable std::recursive_mutex mutex_;
  const uint64_t serial_;                           // this Generator among all, never reused
  std::unique_ptr<device::Instrument> instrument_;  // null through a server
  std::unique_ptr<Remote> remote_;                  // null for a local instrument
  std::size_t remoteDone_ = 0;                      // values the last RemoteSet got through
  model::Setup kept_;
  uint32_t knownRegisters_ = 0;  // bit r: register r holds kept_'s value
  uint32_t sentRegisters_ = 0;   // bit r: ... and kept_'s values there are what this Generator sent
  std::string lastError_;        // the last failure of any thread
};

}  // namespace ombrix::handle
