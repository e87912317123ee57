#include "Core.h"

#include <utility>

#include "Generator.h"
#include "Instrument.h"
#include "StateFile.h"

namespace ombrix::tango {
namespace {

using handle::Result;
using handle::Supervisor;

// Enough for every transition of a long absence; a client that is that far
// behind only needs the latest.
constexpr std::size_t kMaxQueuedChanges = 64;

std::string NotRecognised(const Supervisor::Status& status) {
  return "The instrument is not recognised" + (status.message.empty() ? "" : ": " + status.message);
}

void RequireSetupName(const std::string& name) {
  const std::string why = model::CheckSetupName(name);
  if (!why.empty()) throw Refusal(kInvalidValue, why);
}

}  // namespace

Core::Core(Options options) : options_(std::move(options)), store_(options_.setupFolder) {
  LoadedState loaded = LoadState(options_.stateFile);
  stateComplaint_ = std::move(loaded.complaint);
  initial_ = loaded.setup;

  std::unique_ptr<device::Instrument> instrument;
  if (options_.port.empty()) {
    portError_ = "No port is configured: set the device property Port";
  } else {
    instrument = device::Instrument::Create(options_.port, &portError_);
  }
  if (instrument) {
    Supervisor::Options so;
    so.cfgFile = options_.cfgFile;
    so.pollPeriod = options_.pollPeriod;
    // Saved in the background a moment after a change, so that a write
    // does not wait for the disk; what is pending is written at shutdown.
    if (!options_.stateFile.empty()) {
      saver_ = std::make_unique<handle::StateSaver>(options_.stateFile, options_.log);
      so.persist = [saver = saver_.get()](const model::Setup& s) { saver->Save(s); };
    }
    so.statusChanged = [this](const Supervisor::Status& s) { OnStatus(s); };
    supervisor_ = std::make_unique<Supervisor>(std::make_unique<handle::Generator>(std::move(instrument)),
                                               loaded.setup, std::move(so));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    judged_ = !supervisor_;  // no port: nothing left to find out
    lastNoted_ = Present(SituationNow(nullptr));
  }
  if (supervisor_) worker_ = std::thread([this] { Work(); });
}

Core::~Core() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  Shutdown();
}

// ---- Polling ------------------------------------------------------------------------

void Core::Work() {
  for (;;) {
    uint64_t asked;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      asked = reconfigureAsked_;
    }
    const bool reconfigure = asked != reconfigureDone_;
    if (reconfigure) {
      // Its failure is in the supervisor's status, which the presentation shows.
      std::string ignored;
      supervisor_->Reconfigure(&ignored);
    } else {
      supervisor_->Poll();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    judged_ = true;
    // Requests that came during the upload ask for another one.
    reconfigureDone_ = asked;
    NoteChange(nullptr);
    if (reconfigure) continue;  // poll at once: the instrument may have gone meanwhile
    wake_.wait_for(lock, options_.pollPeriod,
                   [this] { return stopping_ || reconfigureAsked_ != reconfigureDone_; });
  }
}

void Core::OnStatus(const Supervisor::Status& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A status report is a judgement on the instrument.
  judged_ = true;
  NoteChange(&status);
}

Situation Core::SituationNow(const Supervisor::Status* status) const {
  Situation s;
  s.port = options_.port.empty() ? "no port" : options_.port;
  s.judged = judged_;
  s.reconfiguring = reconfigureAsked_ != reconfigureDone_;
  if (status != nullptr) {
    s.status = *status;
  } else if (supervisor_) {
    s.status = supervisor_->CurrentStatus();
  } else {
    s.status.message = portError_;
  }
  return s;
}

void Core::NoteChange(const Supervisor::Status* status) {
  Presentation now = Present(SituationNow(status));
  if (now == lastNoted_) return;
  lastNoted_ = now;
  if (shutDown_) return;
  if (changes_.size() == kMaxQueuedChanges) changes_.pop_front();
  changes_.push_back(std::move(now));
  changed_.notify_all();
}

Presentation Core::Now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Present(SituationNow(nullptr));
}

bool Core::NextChange(Presentation* change, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, wait, [this] { return shutDown_ || !changes_.empty(); });
  if (shutDown_ || changes_.empty()) return false;
  *change = std::move(changes_.front());
  changes_.pop_front();
  return true;
}

void Core::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shutDown_ = true;
    changes_.clear();
  }
  changed_.notify_all();
}

bool Core::IsShutDown() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shutDown_;
}

// ---- Values and commands ---------------------------------------------------------------

double Core::Value(int index) const { return supervisor_ ? supervisor_->Value(index) : initial_[index]; }

model::Setup Core::Current() const { return supervisor_ ? supervisor_->Current() : initial_; }

void Core::RequireInstrument() const {
  if (!supervisor_) throw Refusal(kDeviceError, portError_);
}

void Core::Set(int index, double value) {
  RequireInstrument();
  std::string error;
  switch (supervisor_->Set(index, value, &error)) {
    case Result::kOk:
      return;
    case Result::kInvalid:
    case Result::kRange:
      throw Refusal(kInvalidValue, error);
    case Result::kDevice:
      throw Refusal(kDeviceError, error);
    case Result::kFile:
      throw Refusal(kFileError, "The value is in effect but will not survive a restart: " + error);
  }
}

void Core::Reload() {
  RequireInstrument();
  const Supervisor::Status status = supervisor_->CurrentStatus();
  if (status.state != Supervisor::State::kOnline) throw Refusal(kDeviceError, NotRecognised(status));
  std::string error;
  const Result result = supervisor_->Apply(supervisor_->Current(), &error);
  if (result == Result::kDevice) throw Refusal(kDeviceError, error);
  if (result != Result::kOk) throw Refusal(kFileError, error);
}

void Core::RequestReconfigure() {
  RequireInstrument();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const Supervisor::Status status = supervisor_->CurrentStatus();
    if (status.state == Supervisor::State::kAbsent) throw Refusal(kDeviceError, NotRecognised(status));
    ++reconfigureAsked_;
    NoteChange(nullptr);
  }
  wake_.notify_all();
}

void Core::SaveSetup(const std::string& name) const {
  RequireSetupName(name);
  try {
    store_.Save(name, Current());
  } catch (const std::exception& e) {
    throw Refusal(kSetupError, e.what());
  }
}

void Core::RecallSetup(const std::string& name) {
  RequireSetupName(name);
  RequireInstrument();
  model::Setup setup;
  try {
    setup = store_.Recall(name);
  } catch (const std::exception& e) {
    throw Refusal(kSetupError, e.what());
  }
  std::string error;
  switch (supervisor_->Apply(setup, &error)) {
    case Result::kOk:
      return;
    case Result::kInvalid:
    case Result::kRange:
      throw Refusal(kSetupError, "Setup " + name + " cannot be used: " + error);
    case Result::kDevice:
      throw Refusal(kDeviceError, error);
    case Result::kFile:
      throw Refusal(kFileError, "The setup is in effect but will not survive a restart: " + error);
  }
}

std::vector<std::string> Core::ListSetups() const {
  try {
    return store_.Names();
  } catch (const std::exception& e) {
    throw Refusal(kSetupError, e.what());
  }
}

}  // namespace ombrix::tango
