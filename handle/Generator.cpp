#include "Generator.h"

#include <atomic>
#include <unordered_map>

#include "Instrument.h"
#include "Parameters.h"
#include "ValueText.h"

namespace ombrix::handle {
namespace {

// This thread's last failure on each Generator, by its serial number: a
// thread asking why its call failed gets its own answer, not that of a
// thread that failed on the same Generator in between.
std::unordered_map<uint64_t, std::string>& ThreadFailures() {
  thread_local std::unordered_map<uint64_t, std::string> failures;
  return failures;
}

uint64_t NextSerial() {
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
  const int index = -static_cast<int>(result);
  return index >= 0 && index < kResultCount ? kTexts[index] : "unknown error";
}

using model::Kind;
using model::ParameterAt;
using model::Setter;

std::unique_ptr<Generator> Generator::Open(const std::string& port, std::string* error, Result* cause) {
  Result ignored;
  if (cause == nullptr) cause = &ignored;
  *cause = Result::kInvalid;
  std::unique_ptr<device::Instrument> instrument = device::Instrument::Create(port, error);
  if (!instrument) return nullptr;
  if (!instrument->IsOpen()) {
    if (error != nullptr) *error = "Port " + port + " is not available.";
    *cause = Result::kNoDevice;
    return nullptr;
  }
  *cause = Result::kOk;
  return std::make_unique<Generator>(std::move(instrument));
}

Generator::Generator(std::unique_ptr<device::Instrument> instrument)
    : serial_(NextSerial()), instrument_(std::move(instrument)) {}

Generator::~Generator() = default;

const std::string& Generator::Port() const { return instrument_->Port(); }

Result Generator::Fail(Result result, std::string text) {
  ThreadFailures()[serial_] = text;
  lastError_ = std::move(text);
  return result;
}

Result Generator::DeviceFailure() { return Fail(Result::kDevice, instrument_->LastError()); }

Result Generator::Refuse(Result result, std::string text) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return Fail(result, std::move(text));
}

std::string Generator::LastError() const {
  const auto& mine = ThreadFailures();
  const auto found = mine.find(serial_);
  if (found != mine.end()) return found->second;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return lastError_;
}

model::Setup Generator::Kept() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return kept_;
}

Result Generator::Info(std::string* text) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!instrument_->GetInfo(text)) return DeviceFailure();
  return Result::kOk;
}

bool Generator::Execute(const model::Write& w) {
  device::Instrument& d = *instrument_;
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

void Generator::LearnSharedRegister(int index) {
  const model::Parameter& p = ParameterAt(index);
  if (p.kind == Kind::kTime) return;
  const int32_t reg = model::RegisterOf(p);
  if (knownRegisters_ & (1u << reg)) return;
  int32_t raw = 0;
  // An instrument that cannot tell (no FPGA image yet) keeps what was kept.
  if (!instrument_->RxDat(reg, &raw)) return;
  const model::Setup hint = kept_;
  for (int i = 0; i < model::kParameterCount; ++i) {
    const model::Parameter& other = ParameterAt(i);
    if (other.kind != Kind::kTime && model::RegisterOf(other) == reg) {
      kept_[i] = model::ValueFromRegister(i, static_cast<uint32_t>(raw), hint);
    }
  }
  knownRegisters_ |= 1u << reg;
}

Result Generator::Set(int index, double value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (index < 0 || index >= model::kParameterCount) return Fail(Result::kInvalid, "No such parameter");
  std::string complaint = model::CheckValue(index, value);
  if (!complaint.empty()) return Fail(Result::kRange, std::move(complaint));

  LearnSharedRegister(index);
  model::Setup next = kept_;
  next[index] = value;
  const model::Write write = model::WriteOf(next, index);
  if (!Execute(write)) return DeviceFailure();
  kept_ = next;
  knownRegisters_ |= 1u << write.reg;
  return Result::kOk;
}

Result Generator::Send(const model::Setup& setup, int index) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (index < 0 || index >= model::kParameterCount) return Fail(Result::kInvalid, "No such parameter");
  std::string complaint = model::CheckValue(index, setup[index]);
  if (!complaint.empty()) return Fail(Result::kRange, std::move(complaint));
  const model::Write write = model::WriteOf(setup, index);
  if (!Execute(write)) return DeviceFailure();
  kept_ = setup;
  knownRegisters_ |= 1u << write.reg;
  return Result::kOk;
}

Result Generator::SetText(int index, const std::string& text) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (index < 0 || index >= model::kParameterCount) return Fail(Result::kInvalid, "No such parameter");
  double value = 0;
  std::string error;
  if (!model::ParseValue(index, text, &value, &error)) return Fail(Result::kInvalid, std::move(error));
  return Set(index, value);
}

Result Generator::Get(int index, double* value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (index < 0 || index >= model::kParameterCount) return Fail(Result::kInvalid, "No such parameter");
  const model::Parameter& p = ParameterAt(index);
  int32_t raw = 0;
  if (!instrument_->RxDat(model::RegisterOf(p), &raw)) return DeviceFailure();
  *value = model::ValueFromRegister(index, static_cast<uint32_t>(raw), kept_);
  return Result::kOk;
}

Result Generator::ReadBack(model::Setup* setup) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  model::Setup held = kept_;
  uint32_t known = 0;
  for (int index = 0; index < model::kParameterCount; ++index) {
    const int32_t reg = model::RegisterOf(ParameterAt(index));
    if (known & (1u << reg)) continue;
    int32_t raw = 0;
    if (!instrument_->RxDat(reg, &raw)) return DeviceFailure();
    for (int i = index; i < model::kParameterCount; ++i) {
      if (model::RegisterOf(ParameterAt(i)) == reg)
        held[i] = model::ValueFromRegister(i, static_cast<uint32_t>(raw), kept_);
    }
    known |= 1u << reg;
  }
  kept_ = held;
  knownRegisters_ = known;
  *setup = held;
  return Result::kOk;
}

Result Generator::SendAll(const model::Setup& setup) {
  kept_ = setup;
  knownRegisters_ = 0;
  for (const model::Write& write : model::AllWrites(setup)) {
    if (!Execute(write)) return DeviceFailure();
    knownRegisters_ |= 1u << write.reg;
  }
  return Result::kOk;
}

Result Generator::ApplyPatch(const model::SetupPatch& patch, int* writes) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::string complaint;
  for (int i = 0; i < model::kParameterCount && complaint.empty(); ++i)
    if (patch.Names(i)) complaint = model::CheckValue(i, patch.values[i]);
  if (!complaint.empty()) return Fail(Result::kRange, std::move(complaint));
  for (int i = 0; i < model::kParameterCount; ++i)
    if (patch.Names(i)) LearnSharedRegister(i);
  const model::Setup next = patch.Over(kept_);
  std::string unsure = model::Validate(next);
  if (!unsure.empty()) {
    return Fail(Result::kInvalid,
                unsure + ": the instrument's register cannot tell it; name it in the file too");
  }
  uint32_t sent = 0;
  int count = 0;
  for (const model::Write& write : model::AllWrites(next)) {
    bool named = false;
    for (int i = 0; i < model::kParameterCount && !named; ++i)
      named = patch.Names(i) && model::RegisterOf(ParameterAt(i)) == write.reg;
    if (!named || (sent & (1u << write.reg))) continue;
    if (!Execute(write)) return DeviceFailure();
    sent |= 1u << write.reg;
    knownRegisters_ |= 1u << write.reg;
    for (int i = 0; i < model::kParameterCount; ++i)
      if (model::RegisterOf(ParameterAt(i)) == write.reg) kept_[i] = next[i];
    ++count;
  }
  if (writes != nullptr) *writes = count;
  return Result::kOk;
}

Result Generator::Apply(const model::Setup& setup) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::string complaint = model::Validate(setup);
  if (!complaint.empty()) return Fail(Result::kRange, std::move(complaint));
  return SendAll(setup);
}

Result Generator::Resend() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return Apply(kept_);
}

Result Generator::LoadFpga(const void* data, std::size_t length,
                           const std::function<void(double)>& progress) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (length > static_cast<std::size_t>(INT32_MAX)) return Fail(Result::kInvalid, "FPGA image too large");
  // An upload with nothing in it would still unload the image in force.
  if (length == 0 || data == nullptr) return Fail(Result::kInvalid, "The FPGA image is empty: nothing sent");
  knownRegisters_ = 0;
  if (instrument_->ConfigFpga(data, static_cast<int32_t>(length), progress)) return Result::kOk;
  return DeviceFailure();
}

}  // namespace ombrix::handle
