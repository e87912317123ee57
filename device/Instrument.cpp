#include "device/Instrument.h"

#include <utility>

#include "device/Device.h"

namespace ombrix::device {

struct Instrument::State {
  explicit State(PortTarget t)
      : target(std::move(t)),
        link(MakeLink(target)),
        device(target.kind == PortKind::kUsb ? link.get() : nullptr,
               target.kind == PortKind::kSerial ? link.get() : nullptr) {}

  PortTarget target;
  std::unique_ptr<Link> link;
  Device device;
};

std::unique_ptr<Instrument> Instrument::Create(const std::string& port, std::string* error) {
  PortTarget target;
  if (!ResolvePort(port, &target, error)) return nullptr;
  std::unique_ptr<Instrument> instrument(new Instrument(port, std::make_unique<State>(std::move(target))));
  // A port that cannot be opened now stays selected: requests retry it.
  instrument->state_->device.OpenPort(instrument->state_->target.port);
  return instrument;
}

Instrument::Instrument(std::string port, std::unique_ptr<State> state)
    : port_(std::move(port)), state_(std::move(state)) {}

Instrument::~Instrument() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  state_->device.ClosePort();
}

template <typename Call>
bool Instrument::Run(unsigned op, unsigned cause, Call&& call) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Device& device = state_->device;
  const uint64_t recorded = device.ErrorCount();
  const bool ok = call(device);
  // The core reports some failures without a text of their own; the device
  // library's callers see a port-less failure there. An instrument always
  // has its port, so every failure says what it was.
  if (!ok && device.ErrorCount() == recorded) device.RecordError(op, cause);
  return ok;
}

std::string Instrument::DevicePath() const { return state_->target.path; }

bool Instrument::IsUsb() const { return state_->target.kind == PortKind::kUsb; }

bool Instrument::IsOpen() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return state_->device.OpenedPort() != 0;
}

OpenFailure Instrument::WhyNotOpen() const {
  // No lock: the try touches nothing of this instrument's own state.
  return DiagnoseOpen(state_->target);
}

bool Instrument::Reopen() {
  return Run(kOpIo, kCauseNotResponding, [this](Device& d) {
    d.ClosePort();
    return d.OpenPort(state_->target.port);
  });
}

bool Instrument::GetInfo(std::string* info) {
  return Run(kGetInfo, kCauseUnknown, [info](Device& d) {
    const char* text = nullptr;
    if (!d.GetInfo(&text)) return false;
    if (info != nullptr) *info = text;
    return true;
  });
}

bool Instrument::TxDat(int32_t reg, int32_t value) {
  return Run(kTxData, kCauseUnknown, [=](Device& d) { return d.TxDat(reg, value); });
}

bool Instrument::RxDat(int32_t reg, int32_t* value) {
  return Run(kRxData, kCauseUnknown, [=](Device& d) { return d.RxDat(reg, value); });
}

bool Instrument::SetPeriod(int32_t generator, double us) {
  return Run(kOpSetPeriod, kCauseUnknown, [=](Device& d) { return d.SetPeriod(generator, us); });
}

bool Instrument::SetDead(int32_t input, double us) {
  return Run(kOpSetDead, kCauseUnknown, [=](Device& d) { return d.SetDead(input, us); });
}

bool Instrument::SetDelay(int32_t channel, double us) {
  return Run(kOpSetDelay, kCauseUnknown, [=](Device& d) { return d.SetDelay(channel, us); });
}

bool Instrument::SetPulse(int32_t channel, double us) {
  return Run(kOpSetPulse, kCauseUnknown, [=](Device& d) { return d.SetPulse(channel, us); });
}

bool Instrument::SetMode(int32_t channel, int32_t mode) {
  return Run(kOpSetMode, kCauseUnknown, [=](Device& d) { return d.SetMode(channel, mode); });
}

bool Instrument::Enable(int32_t flags) {
  return Run(kTxData, kCauseUnknown, [=](Device& d) { return d.Enable(flags); });
}

bool Instrument::ConfigFpga(const void* data, int32_t length, const std::function<void(double)>& progress) {
  if (length <= 0 || data == nullptr) {
    // Still the device library's upload (it starts one, which unloads the
    // FPGA), but the failure names the missing image.
    return Run(kSetFpgaConfig, kCauseInvalidParameters,
               [&](Device& d) { return d.ConfigFpga(data, length, progress); });
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Device& device = state_->device;
  const uint64_t recorded = device.ErrorCount();
  // An instrument that stops answering ends the upload at once: the handle
  // is not held for a reply time-out on every chunk that is left.
  const bool ok = device.ConfigFpga(data, length, progress, true);
  if (!ok && device.ErrorCount() == recorded) {
    // Every reply came, so the upload ended on the last progress byte: the
    // instrument said "failed", or the image ran out before it was complete.
    const bool refused = device.Buffer()[1] != kProgressMore;
    device.RecordError(kTxFpgaConfig, refused ? kCauseUnknown : kCauseInvalidParameters);
  }
  return ok;
}

std::string Instrument::LastError() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return state_->device.LastError();
}

unsigned Instrument::LastCause() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return state_->device.LastCause();
}

}  // namespace ombrix::device
