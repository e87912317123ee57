/*
 * Drives one pulse instrument, either a local one through device::Instrument or one behind a
 * server through Remote; Open picks the path by whether the port text reads as a resource name,
 * and each method then branches on remote_. For a local instrument the Generator keeps kept_, the
 * setup it believes is in force, plus two register bitmasks: knownRegisters_ (contents it knows)
 * and sentRegisters_ (contents it wrote and still trusts, so kept_ can serve as the decoding
 * hint). Partial changes go through WriteNamed, which reads any shared register it does not know
 * (Learn), checks every value that register will carry, and writes each register once. Most public
 * methods hold the recursive mutex and report failures through Fail, which records the text per
 * thread for LastError.
 */
#include "handle/Generator.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_map>

#include "device/Instrument.h"
#include "handle/ModeRule.h"
#include "handle/Remote.h"
#include "handle/Resource.h"
#include "model/Parameters.h"
#include "model/ValueText.h"

namespace ombrix::handle {
namespace {

// This thread's last failure on each Generator, by its serial number: a
// thread asking why its call failed gets its own answer, not that of a
// thread that failed on the same Generator in between.
std::unordered_map<uint64_t, std::string>& ThreadFailures() {
  // One map per thread, so it is read and written without a lock; serials never repeat, so a later
  // Generator never finds an earlier one's entry.
  thread_local std::unordered_map<uint64_t, std::string> failures;
  return failures;
}

uint64_t NextSerial() {
  // Atomic post-increment hands each Generator a distinct serial, starting at 1, even when
  // Generators are built on several threads at once.
  static std::atomic<uint64_t> next{1};
  return next++;
}

}  // namespace

const char* ResultText(Result result) {
  static constexpr const char* kTexts[kResultCount] = {
      "success",
      "invalid argument",
      "value out of range",
      "the instrument refused the request",
      "file error",
      "the instrument is not ready (no FPGA image)",
      "the instrument is busy",
      "the instrument does not answer",
      "the port is in use by another program",
      "no such device",
      "not a serial device",
  };
  // Result codes are taken as zero or negative: a code of -2 negates to index 2, "value out of
  // range"; a positive code, or one at or below -kResultCount, gives "unknown error".
  const int index = -static_cast<int>(result);
  return index >= 0 && index < kResultCount ? kTexts[index] : "unknown error";
}

Result ResultOfCause(unsigned cause) {
  // Any cause not named here, including none at all, is reported as a general device failure.
  switch (cause) {
    case device::kCauseBusy:
      return Result::kBusy;
    case device::kCauseNotReady:
      return Result::kNotReady;
    case device::kCauseNotResponding:
      return Result::kNoReply;
    default:
      return Result::kDevice;
  }
}

using model::Kind;
using model::ParameterAt;
using model::Setter;

namespace {

// A setup that breaks no tie: no source with a pulse output encodes to no
// mode code at all, so that a code without a source decodes as source off
// and the level it rests at.
const model::Setup& Hintless() {
  // Built once on first call; C++ runs a function-local static's initialiser only once, even with
  // concurrent callers. Channels are numbered from 1 through kChannels inclusive.
  static const model::Setup hintless = [] {
    model::Setup s;
    for (int channel = 1; channel <= model::kChannels; ++channel) {
      s.Set(model::Role::kSource, channel, -1);
      s.Set(model::Role::kOutput, channel, model::kPulseHigh);
    }
    return s;
  }();
  return hintless;
}

// The mode registers and the enable mask: what an FPGA image starts at 0
// and this Generator then knows without reading.
uint32_t SharedRegisters() {
  // Each non-time parameter sets the bit of its register, so parameters sharing a register set it
  // once; for instance registers 0 and 5 give 0b100001. RegisterOf must stay below 32 for the
  // shift.
  uint32_t mask = 0;
  for (int i = 0; i < model::kParameterCount; ++i)
    if (ParameterAt(i).kind != Kind::kTime) mask |= 1u << model::RegisterOf(ParameterAt(i));
  return mask;
}

Result OpenResult(device::OpenFault fault) {
  // kNone and kOther fall through to the general device failure.
  switch (fault) {
    case device::OpenFault::kHeld:
      return Result::kPortBusy;
    case device::OpenFault::kNoDevice:
      return Result::kNoDevice;
    case device::OpenFault::kNotSerial:
      return Result::kNotSerial;
    case device::OpenFault::kNone:
    case device::OpenFault::kOther:
      break;
  }
  return Result::kDevice;
}

// "COM1 (/dev/ttyS0) is in use by another program: pid 1234 (ombrixd)".
std::string OpenFailureText(const std::string& port, const std::string& path,
                            const device::OpenFailure& failure) {
  // When the device path is empty or the same as the port, the port is named alone.
  const std::string where = path.empty() || path == port ? port : port + " (" + path + ")";
  switch (failure.fault) {
    case device::OpenFault::kHeld:
      return where + " is in use by another program" + (failure.holder.empty() ? "" : ": " + failure.holder);
    case device::OpenFault::kNotSerial:
      return where + " is not a serial device";
    case device::OpenFault::kNoDevice:
    case device::OpenFault::kOther:
      return where + ": " + failure.reason;
    case device::OpenFault::kNone:
      break;
  }
  // Reached for kNone: the port did not open, yet no fault was named.
  return "Port " + port + " is not available.";
}

}  // namespace

std::unique_ptr<Generator> Generator::Open(const std::string& port, std::string* error, Result* cause) {
  // Fills whichever of error and cause the caller passed and returns no Generator; on success
  // error is left untouched.
  auto fail = [&](Result result, std::string text) -> std::unique_ptr<Generator> {
    if (error != nullptr) *error = std::move(text);
    if (cause != nullptr) *cause = result;
    return nullptr;
  };
  if (IsResourceName(port)) {
    Result result = Result::kOk;
    std::string why;
    std::unique_ptr<Remote> remote = Remote::Open(port, &result, &why);
    if (!remote) return fail(result, why);
    if (cause != nullptr) *cause = Result::kOk;
    return std::make_unique<Generator>(std::move(remote));
  }
  std::string why;
  std::unique_ptr<device::Instrument> instrument = device::Instrument::Create(port, &why);
  // Create giving nothing means the port text itself was not usable, so the cause is kInvalid with
  // Create's reason.
  if (!instrument) return fail(Result::kInvalid, why);
  if (!instrument->IsOpen()) {
    device::OpenFailure failure = instrument->WhyNotOpen();
    // Freed between the two tries: one more open settles it.
    if (failure.fault == device::OpenFault::kNone && !instrument->Reopen())
      failure = instrument->WhyNotOpen();
    // Asked again because the Reopen above may have succeeded; if not, the fault, possibly still
    // kNone, picks both the Result and the text.
    if (!instrument->IsOpen()) {
      return fail(OpenResult(failure.fault), OpenFailureText(port, instrument->DevicePath(), failure));
    }
  }
  if (cause != nullptr) *cause = Result::kOk;
  return std::make_unique<Generator>(std::move(instrument));
}

// Each constructor sets exactly one of instrument_ and remote_, and takes a fresh serial for the
// per-thread failure map.
Generator::Generator(std::unique_ptr<device::Instrument> instrument)
    : serial_(NextSerial()), instrument_(std::move(instrument)) {}

Generator::Generator(std::unique_ptr<Remote> remote) : serial_(NextSerial()), remote_(std::move(remote)) {}

Generator::~Generator() = default;

const std::string& Generator::Port() const { return remote_ ? remote_->Name() : instrument_->Port(); }

// Records the text in this thread's map, for LastError on this thread, and in lastError_, for
// threads that have not failed here. Takes no lock itself; Refuse wraps it with the lock for
// outside callers.
Result Generator::Fail(Result result, std::string text) {
  ThreadFailures()[serial_] = text;
  lastError_ = std::move(text);
  return result;
}

Result Generator::DeviceFailure() {
  // Meaningful only right after an instrument call failed, and only on the local path, since it
  // dereferences instrument_.
  return Fail(ResultOfCause(instrument_->LastCause()), instrument_->LastError());
}

Result Generator::WriteFailure(int32_t reg) {
  const Result result = DeviceFailure();
  // With no reply, the register may or may not have taken the write, so it is neither known nor
  // trusted: the next partial change reads it again and decoding stops using kept_ as hint. Other
  // failures leave both bits as they were.
  if (result == Result::kNoReply) {
    knownRegisters_ &= ~(1u << reg);
    sentRegisters_ &= ~(1u << reg);
  }
  return result;
}

Result Generator::Refuse(Result result, std::string text) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return Fail(result, std::move(text));
}

std::string Generator::LastError() const {
  // The map is thread-local, so this read needs no lock; only the shared fallback does.
  const auto& mine = ThreadFailures();
  const auto found = mine.find(serial_);
  if (found != mine.end()) return found->second;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return lastError_;
}

// A copy of what the Generator believes, not a read from the instrument.
model::Setup Generator::Kept() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return kept_;
}

Result Generator::Info(std::string* text) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (remote_) {
    std::string error;
    const Result result = remote_->Info(text, &error);
    return result == Result::kOk ? result : Fail(result, std::move(error));
  }
  // A local info read that fails maps the instrument's own cause and text.
  if (!instrument_->GetInfo(text)) return DeviceFailure();
  return Result::kOk;
}

bool Generator::Execute(const model::Write& w) {
  device::Instrument& d = *instrument_;
  // Mode values are cut to int32; an enable write sends w.raw rather than w.value. An unlisted
  // setter writes nothing and counts as failed.
  switch (w.setter) {
    case Setter::kPeriod:
      return d.SetPeriod(w.unit, w.value);
    case Setter::kDead:
      return d.SetDead(w.unit, w.value);
    case Setter::kDelay:
      return d.SetDelay(w.unit, w.value);
    case Setter::kPulse:
      return d.SetPulse(w.unit, w.value);
    case Setter::kMode:
      return d.SetMode(w.unit, static_cast<int32_t>(w.value));
    case Setter::kEnable:
      return d.Enable(static_cast<int32_t>(w.raw));
  }
  return false;
}

// kept_ decodes a register only while this Generator's own writes stand in it; otherwise the
// Hintless setup breaks ties.
const model::Setup& Generator::HintFor(int32_t reg) const { return Sent(reg) ? kept_ : Hintless(); }

// Reads one register and decodes every parameter that lives in it into kept_. A failed read
// returns before touching kept_ or the bits. agrees notes whether every decoded value matched what
// was kept; if not, the register stops counting as sent, so later decodes use Hintless.
Result Generator::Learn(int32_t reg) {
  int32_t raw = 0;
  if (!instrument_->RxDat(reg, &raw)) return DeviceFailure();
  const model::Setup hint = HintFor(reg);
  bool agrees = true;
  for (int i = 0; i < model::kParameterCount; ++i) {
    if (model::RegisterOf(ParameterAt(i)) != reg) continue;
    const double value = model::ValueFromRegister(i, static_cast<uint32_t>(raw), hint);
    if (ParameterAt(i).kind == Kind::kTime) {
      // Times compare by their rounded form: say 10.3 was sent and the register holds 10; InForce
      // of 10.3 being 10 counts as agreeing and kept_ stays 10.3, while a read of 12 replaces it
      // with 12.
      agrees = agrees && model::InForce(i, kept_[i]) == value;
      // A time read back equals the one sent up to its rounding: keep the
      // value as sent while the register agrees with it.
      if (!Sent(reg) || model::InForce(i, kept_[i]) != value) kept_[i] = value;
    } else {
      agrees = agrees && kept_[i] == value;
      kept_[i] = value;
    }
  }
  knownRegisters_ |= 1u << reg;
  if (!agrees) sentRegisters_ &= ~(1u << reg);
  return Result::kOk;
}

// Nothing is written until every check passes: first each named value, then the shared registers,
// then every value each written register will carry. Then one write per register, in the order
// first named. On a failed write, *writes holds how many registers were written before it.
Result Generator::WriteNamed(const std::vector<int>& named, const model::Setup& values, int* writes) {
  auto isNamed = [&named](int index) { return std::find(named.begin(), named.end(), index) != named.end(); };
  for (int index : named) {
    // The index is checked before values[index] is read.
    if (index < 0 || index >= model::kParameterCount) return Fail(Result::kInvalid, "No such parameter");
    std::string complaint = model::CheckValue(index, values[index]);
    if (!complaint.empty()) return Fail(Result::kRange, std::move(complaint));
  }

  // Shared registers: what the named values do not say is kept as the
  // instrument holds it, so it is read where this Generator does not know
  // it; a lone source or output is judged against the register as read.
  for (int index : named) {
    const model::Parameter& p = ParameterAt(index);
    if (p.kind == Kind::kTime) continue;
    const int32_t reg = model::RegisterOf(p);
    const int partner = ModePartner(index);
    // Both halves of a mode pair being named means no unknown half remains, so no read is needed.
    if (partner >= 0 && isNamed(partner)) continue;  // the whole register is given
    if (!Known(reg)) {
      const Result learned = Learn(reg);
      if (learned != Result::kOk) return learned;
    }
    // The partner's kept value came from a Hintless decode here, so JudgeModeChange decides
    // whether the lone change can stand against it.
    if (partner >= 0 && !Sent(reg)) {
      // Read back with no hint, the partner is what the register tells.
      ModeVerdict verdict = JudgeModeChange(index, values[index], kept_[partner]);
      if (verdict.refuse) return Fail(Result::kInvalid, std::move(verdict.message));
    }
  }

  // kept_ may already hold values Learn just read, so unnamed parameters in written registers take
  // what the instrument holds.
  model::Setup next = kept_;
  for (int index : named) next[index] = values[index];
  // Every value a written register carries must be one the instrument takes.
  for (int index : named) {
    const int32_t reg = model::RegisterOf(ParameterAt(index));
    for (int i = 0; i < model::kParameterCount; ++i) {
      if (model::RegisterOf(ParameterAt(i)) != reg) continue;
      const std::string unsure = model::CheckValue(i, next[i]);
      if (!unsure.empty()) {
        // An unnamed value that decodes to something CheckValue rejects would be written back as
        // is, so the caller must name it too.
        return Fail(Result::kInvalid, unsure + ": the instrument's register cannot tell it; name it too");
      }
    }
  }

  // WriteOf encodes the whole register from next, so two named parameters in one register need
  // only the first write; done marks registers already written.
  uint32_t done = 0;
  int count = 0;
  for (int index : named) {
    const model::Write write = model::WriteOf(next, index);
    if (done & (1u << write.reg)) continue;
    if (!Execute(write)) {
      if (writes != nullptr) *writes = count;
      return WriteFailure(write.reg);
    }
    done |= 1u << write.reg;
    // After a write, every parameter of that register, named or not, takes its value from next.
    for (int i = 0; i < model::kParameterCount; ++i)
      if (model::RegisterOf(ParameterAt(i)) == write.reg) kept_[i] = next[i];
    knownRegisters_ |= 1u << write.reg;
    sentRegisters_ |= 1u << write.reg;
    ++count;
  }
  if (writes != nullptr) *writes = count;
  return Result::kOk;
}

Result Generator::Set(int index, double value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (index < 0 || index >= model::kParameterCount) return Fail(Result::kInvalid, "No such parameter");
  // A remote change sends just the pair; the server judges the rest of the register.
  if (remote_) return RemoteSet({{index, value}});
  // A full copy of kept_, so WriteNamed sees every value the register carries.
  model::Setup values = kept_;
  values[index] = value;
  return WriteNamed({index}, values, nullptr);
}

Result Generator::SetMany(const std::vector<std::pair<int, double>>& values) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<int> named;
  model::Setup given = kept_;
  for (const auto& [index, value] : values) {
    // An index out of range fails before anything is sent, even if earlier pairs were fine.
    if (index < 0 || index >= model::kParameterCount) return Fail(Result::kInvalid, "No such parameter");
    // A parameter named twice takes its last value, sent where it was first named.
    if (std::find(named.begin(), named.end(), index) == named.end()) named.push_back(index);
    given[index] = value;
  }
  if (remote_) {
    std::vector<std::pair<int, double>> ordered;
    for (int index : named) ordered.emplace_back(index, given[index]);
    return RemoteSet(ordered);
  }
  return WriteNamed(named, given, nullptr);
}

// Writes only the register holding index, yet on success replaces all of kept_ with setup and
// marks just that register known and sent. Locally only setup[index] is checked; on the remote
// path RemoteSet also checks the register's other values.
Result Generator::Send(const model::Setup& setup, int index) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (index < 0 || index >= model::kParameterCount) return Fail(Result::kInvalid, "No such parameter");
  std::string complaint = model::CheckValue(index, setup[index]);
  if (!complaint.empty()) return Fail(Result::kRange, std::move(complaint));
  if (remote_) {
    const Result result = RemoteSet(RegisterValues(setup, index));
    if (result == Result::kOk) kept_ = setup;
    return result;
  }
  const model::Write write = model::WriteOf(setup, index);
  if (!Execute(write)) return WriteFailure(write.reg);
  kept_ = setup;
  knownRegisters_ |= 1u << write.reg;
  sentRegisters_ |= 1u << write.reg;
  return Result::kOk;
}

Result Generator::SetText(int index, const std::string& text) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (index < 0 || index >= model::kParameterCount) return Fail(Result::kInvalid, "No such parameter");
  double value = 0;
  std::string error;
  if (!model::ParseValue(index, text, &value, &error)) return Fail(Result::kInvalid, std::move(error));
  // Set takes the lock again on this thread, which the recursive mutex allows.
  return Set(index, value);
}

Result Generator::Get(int index, double* value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (index < 0 || index >= model::kParameterCount) return Fail(Result::kInvalid, "No such parameter");
  if (remote_) {
    std::string error;
    const Result result = remote_->Get(index, value, &error);
    return result == Result::kOk ? result : Fail(result, std::move(error));
  }
  // Reads the register on every call and decodes with the current hint; neither kept_ nor the
  // bitmasks change.
  const int32_t reg = model::RegisterOf(ParameterAt(index));
  int32_t raw = 0;
  if (!instrument_->RxDat(reg, &raw)) return DeviceFailure();
  *value = model::ValueFromRegister(index, static_cast<uint32_t>(raw), HintFor(reg));
  return Result::kOk;
}

Result Generator::ReadBack(model::Setup* setup) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (remote_) {
    // The server's setup is the one in force: it is what this Generator
    // knows from then on.
    std::string error;
    model::Setup read;
    const Result result = remote_->GetAll(&read, &error);
    if (result != Result::kOk) return Fail(result, std::move(error));
    // The server's setup replaces kept_ whole, since another client may have changed any of it.
    kept_ = read;
    *setup = read;
    return Result::kOk;
  }
  // Read into a copy: a read that fails leaves the Generator as it was.
  const model::Setup keptBefore = kept_;
  const uint32_t knownBefore = knownRegisters_;
  const uint32_t sentBefore = sentRegisters_;
  // Every register is read, even known ones; Learn clears the sent bit where the instrument no
  // longer agrees.
  for (int32_t reg = 0; reg < device::kRegisterCount; ++reg) {
    const Result result = Learn(reg);
    if (result != Result::kOk) {
      kept_ = keptBefore;
      knownRegisters_ = knownBefore;
      sentRegisters_ = sentBefore;
      return result;
    }
  }
  *setup = model::InForce(kept_);
  return Result::kOk;
}

Result Generator::SetupInForce(model::Setup* setup) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Another client of the server may have changed anything: all is read.
  if (remote_) return ReadBack(setup);
  // Only registers not yet known are read, so any change made on the instrument by other means
  // since it was last read here goes unseen.
  for (int32_t reg = 0; reg < device::kRegisterCount; ++reg) {
    if (Known(reg)) continue;
    const Result result = Learn(reg);
    if (result != Result::kOk) return result;
  }
  *setup = model::InForce(kept_);
  return Result::kOk;
}

// Takes no lock: Apply, which holds it, calls this. On the remote path values go in register
// order. Locally kept_ takes the new setup and both masks clear first; a write failing partway
// leaves only the written registers marked, so the rest are read again before a partial change.
Result Generator::SendAll(const model::Setup& setup) {
  if (remote_) {
    std::vector<std::pair<int, double>> values;
    for (int32_t reg = 0; reg < device::kRegisterCount; ++reg) {
      for (int i = 0; i < model::kParameterCount; ++i)
        if (model::RegisterOf(ParameterAt(i)) == reg) values.emplace_back(i, setup[i]);
    }
    return RemoteSet(values);
  }
  kept_ = setup;
  knownRegisters_ = 0;
  sentRegisters_ = 0;
  for (const model::Write& write : model::AllWrites(setup)) {
    if (!Execute(write)) return WriteFailure(write.reg);
    knownRegisters_ |= 1u << write.reg;
    sentRegisters_ |= 1u << write.reg;
  }
  return Result::kOk;
}

Result Generator::ApplyPatch(const model::SetupPatch& patch, int* writes) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The send-all order is the order of the registers.
  std::vector<int> named;
  // Registers in ascending order, and within each the parameters in index order.
  for (int32_t reg = 0; reg < device::kRegisterCount; ++reg) {
    for (int i = 0; i < model::kParameterCount; ++i)
      if (patch.Names(i) && model::RegisterOf(ParameterAt(i)) == reg) named.push_back(i);
  }
  if (writes != nullptr) *writes = 0;
  if (remote_) {
    // What the patch does not name the server keeps as it holds it.
    const model::Setup values = patch.Over(kept_);
    for (int index : named) {
      std::string complaint = model::CheckValue(index, values[index]);
      if (!complaint.empty()) return Fail(Result::kRange, std::move(complaint));
    }
    std::vector<std::pair<int, double>> ordered;
    for (int index : named) ordered.emplace_back(index, values[index]);
    const Result result = RemoteSet(ordered);
    // On the remote path writes counts values the server confirmed; on the local path WriteNamed
    // counts registers.
    if (writes != nullptr) *writes = static_cast<int>(remoteDone_);
    return result;
  }
  return WriteNamed(named, patch.Over(kept_), writes);
}

Result Generator::Apply(const model::Setup& setup) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The whole setup is validated before any register is written.
  std::string complaint = model::Validate(setup);
  if (!complaint.empty()) return Fail(Result::kRange, std::move(complaint));
  return SendAll(setup);
}

Result Generator::Resend() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Writes every register from kept_, after Validate has passed it again.
  return Apply(kept_);
}

Result Generator::LoadFpga(const void* data, std::size_t length,
                           const std::function<void(double)>& progress) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (remote_) {
    return Fail(Result::kInvalid,
                Port() +
                    ": an instrument reached through a server takes no FPGA image from here; "
                    "the server loads its own (FPGA:LOAD)");
  }
  // ConfigFpga takes an int32 length; larger sizes would not fit.
  if (length > static_cast<std::size_t>(INT32_MAX)) return Fail(Result::kInvalid, "FPGA image too large");
  // An upload with nothing in it would still unload the image in force.
  if (length == 0 || data == nullptr) return Fail(Result::kInvalid, "The FPGA image is empty: nothing sent");
  // Cleared before loading, so a load that fails partway leaves no register known or trusted.
  knownRegisters_ = 0;
  sentRegisters_ = 0;
  if (!instrument_->ConfigFpga(data, static_cast<int32_t>(length), progress)) return DeviceFailure();
  // Every register starts at 0. A mode code 0 reads alike for level-low and
  // for pulse-high without a source; this Generator takes it as the safe
  // setup has it (source off, pulse-high), so that a source set next pulses.
  const model::Setup safe;
  // Only non-time parameters are reset; times keep their old kept_ values, but their registers are
  // left unknown, so they are read before use.
  for (int i = 0; i < model::kParameterCount; ++i)
    if (ParameterAt(i).kind != Kind::kTime) kept_[i] = model::ValueFromRegister(i, 0, safe);
  knownRegisters_ = sentRegisters_ = SharedRegisters();
  return Result::kOk;
}

Result Generator::LoadFpgaSafe(const void* data, std::size_t length,
                               const std::function<void(double)>& progress,
                               std::chrono::milliseconds settle) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const Result loaded = LoadFpga(data, length, progress);
  if (loaded != Result::kOk) return loaded;
  // The lock is held through the wait, so other calls on this Generator wait too. The default
  // setup is then validated and written to every register.
  std::this_thread::sleep_for(settle);
  return Apply(model::Setup());
}

std::vector<std::pair<int, double>> Generator::RegisterValues(const model::Setup& setup, int index) const {
  const int32_t reg = model::RegisterOf(ParameterAt(index));
  std::vector<std::pair<int, double>> values;
  for (int i = 0; i < model::kParameterCount; ++i)
    if (model::RegisterOf(ParameterAt(i)) == reg) values.emplace_back(i, setup[i]);
  return values;
}

Result Generator::RemoteSet(const std::vector<std::pair<int, double>>& values) {
  // Reset first, so a range failure below reports zero values done.
  remoteDone_ = 0;
  for (const auto& [index, value] : values) {
    // Every value is checked before any is sent, so a bad one sends nothing.
    std::string complaint = model::CheckValue(index, value);
    if (!complaint.empty()) return Fail(Result::kRange, std::move(complaint));
  }
  std::string error;
  const Result result = remote_->Set(values, &error, &remoteDone_);
  // Even when the server fails partway, the values it confirmed become kept_; this relies on
  // remoteDone_ never exceeding values.size().
  for (std::size_t i = 0; i < remoteDone_; ++i) kept_[values[i].first] = values[i].second;
  return result == Result::kOk ? result : Fail(result, std::move(error));
}

}  // namespace ombrix::handle
