#include "tango/Core.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "model/Setup.h"
#include "model/text/IniFile.h"

namespace ombrix::tango {
namespace {

using handle::Result;
using service::State;

// Enough for every transition of a long absence; a client that is that far
// behind only needs the latest.
constexpr std::size_t kMaxQueuedChanges = 64;
// Lines for the log beyond this many, not yet taken, are dropped (oldest
// first): a log stuck behind a blocked device must not grow without end.
constexpr std::size_t kMaxQueuedLogs = 256;

void RequireSetupName(const std::string& name) {
  const std::string why = model::CheckSetupName(name);
  if (!why.empty()) throw Refusal(kInvalidValue, why);
}

void Raise(const service::Outcome& outcome) {
  if (!outcome.Ok()) throw Refusal(ReasonOf(outcome.result), outcome.text);
}

}  // namespace

const char* ReasonOf(Result cause) {
  switch (cause) {
    case Result::kInvalid:
    case Result::kRange:
      return kInvalidValue;
    case Result::kFile:
      return kFileError;
    case Result::kOk:
    case Result::kDevice:
    case Result::kNotReady:
    case Result::kBusy:
    case Result::kNoReply:
    case Result::kPortBusy:
    case Result::kNoDevice:
    case Result::kNotSerial:
      break;
  }
  return kDeviceError;
}

std::string StateName(const std::string& deviceName) {
  std::string name = "tango/";
  for (char c : deviceName) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    name += c == '/' ? '_' : c;
  }
  return name;
}

std::vector<std::string> SetupLines(const model::Setup& setup) {
  model::text::IniFile ini;
  model::SetupToIni(setup, &ini);
  std::vector<std::string> lines;
  const std::string text = ini.Text();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

model::Setup SetupFromLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return model::ParseSetupText(text, "the device property Setup").Over(model::Setup());
}

Core::Core(Options options) : options_(std::move(options)), store_(options_.setupFolder) {
  if (options_.service.port.empty()) {
    problem_ = "No port is configured: set the device property Port";
    problemCause_ = Result::kInvalid;
  } else {
    service::ServiceConfig config = options_.service;
    // The service logs from its own threads: the lines wait for the device.
    config.log = [this, outer = options_.service.log](service::LogLevel level, const std::string& text) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        NoteLog(level, text);
      }
      if (outer) outer(level, text);
    };
    service_ = service::InstrumentService::Create(config, &problem_, &problemCause_);
  }
  if (service_) {
    problem_.clear();
    subscription_ = service_->Subscribe([this](const service::Event& event) { OnEvent(event); });
    if (options_.initial) {
      // Kept at once while the instrument is not online: it goes out when
      // recognised, in place of whatever the instrument runs.
      const service::Outcome outcome = service_->Apply(*options_.initial).get();
      if (!outcome.Ok()) {
        std::lock_guard<std::mutex> lock(mutex_);
        NoteLog(service::LogLevel::kError, "The stored setup cannot be used: " + outcome.text);
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // After subscribing: no status is lost between the two.
    if (service_) lastStatus_ = service_->CurrentStatus();
    lastNoted_ = Present(SituationNow());
    // A device left without its instrument by its configuration says why
    // in its log, each time it starts, as the service says what it meets.
    if (!service_) NoteLog(service::LogLevel::kError, problem_);
  }
  if (!service_ && options_.service.log) options_.service.log(service::LogLevel::kError, problem_);
}

Core::~Core() {
  Shutdown();
  // The listener goes before the service it listens to, and the service
  // (whose last lines of log come here) before the rest of the core.
  subscription_.Reset();
  service_.reset();
}

const std::string& Core::StateComplaint() const {
  static const std::string none;
  return service_ ? service_->StateComplaint() : none;
}

std::string Core::StateFile() const { return service_ ? service_->Config().stateFile : std::string(); }

// ---- Changes ------------------------------------------------------------------------------

void Core::NoteLog(service::LogLevel level, std::string text) {
  if (shutDown_) return;
  if (logs_.size() == kMaxQueuedLogs) logs_.erase(logs_.begin());
  logs_.push_back({level, std::move(text)});
  changed_.notify_all();
}

void Core::OnEvent(const service::Event& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  lastStatus_ = event.status;
  // A load asked for has ended once it began (the status leaves online) or
  // an image more was loaded.
  if (loadAsked_ && (event.status.state != State::kOnline || event.status.imageLoads > loadsWhenAsked_))
    loadAsked_ = false;
  if (event.kind == service::Event::Kind::kSetup && !shutDown_) {
    setupChanged_ = true;
    changed_.notify_all();
  }
  NoteChange();
}

Situation Core::SituationNow() const {
  Situation s;
  s.port = options_.service.port;
  s.problem = problem_;
  s.problemCause = problemCause_;
  s.status = lastStatus_;
  s.loadAsked = loadAsked_;
  return s;
}

void Core::NoteChange() {
  Presentation now = Present(SituationNow());
  if (now == lastNoted_) return;
  lastNoted_ = now;
  if (shutDown_) return;
  if (changes_.size() == kMaxQueuedChanges) changes_.pop_front();
  changes_.push_back(std::move(now));
  changed_.notify_all();
}

Presentation Core::Now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Present(SituationNow());
}

bool Core::NextChange(Change* change, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, wait,
                    [this] { return shutDown_ || !changes_.empty() || setupChanged_ || !logs_.empty(); });
  if (shutDown_ || (changes_.empty() && !setupChanged_ && logs_.empty())) return false;
  change->setup = std::exchange(setupChanged_, false);
  change->logs = std::exchange(logs_, {});
  change->presented = !changes_.empty();
  if (change->presented) {
    change->presentation = std::move(changes_.front());
    changes_.pop_front();
  }
  return true;
}

void Core::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shutDown_ = true;
    changes_.clear();
    setupChanged_ = false;
    logs_.clear();
  }
  changed_.notify_all();
}

bool Core::IsShutDown() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shutDown_;
}

// ---- Values and commands ---------------------------------------------------------------

double Core::Value(int index) const { return service_ ? service_->Value(index) : model::Setup()[index]; }

model::Setup Core::Current() const { return service_ ? service_->Setup() : model::Setup(); }

void Core::RequireService() const {
  if (service_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  throw Refusal(problemCause_ == Result::kFile ? kFileError : kDeviceError, Present(SituationNow()).status);
}

void Core::Set(int index, double value) {
  RequireService();
  Raise(service_->Set(index, value).get());
}

void Core::Off() {
  RequireService();
  Raise(service_->Off().get());
}

void Core::On() {
  RequireService();
  const service::Outcome outcome = service_->Restore().get();
  if (outcome.result == Result::kInvalid)
    throw Refusal(kInvalidValue, "Nothing to restore: Off was not called");
  Raise(outcome);
}

void Core::Reload() {
  RequireService();
  Raise(service_->Reload().get());
}

void Core::RequestReconfigure() {
  RequireService();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lastStatus_.state == State::kAbsent) {
      throw Refusal(kDeviceError, "The instrument is not recognised" +
                                      (lastStatus_.message.empty() ? "" : ": " + lastStatus_.message));
    }
    // The image is looked for again at the load: a file that is not there
    // now is refused rather than found missing after this returns.
    const std::string& image = service_->Config().cfgFile;
    if (::access(image.c_str(), R_OK) != 0)
      throw Refusal(kFileError, "The FPGA image " + image + " cannot be read: " + std::strerror(errno));
    // INIT at once, before the service begins the load. From online only:
    // while loading the status says so itself, and from unusable a load
    // shows as loading once it begins.
    if (lastStatus_.state == State::kOnline) {
      loadAsked_ = true;
      loadsWhenAsked_ = lastStatus_.imageLoads;
      NoteChange();
    }
  }
  // Its outcome shows in the status.
  service_->LoadImage();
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
  RequireService();
  model::Setup setup;
  try {
    setup = store_.Recall(name);
  } catch (const std::exception& e) {
    throw Refusal(kSetupError, e.what());
  }
  const service::Outcome outcome = service_->Apply(setup).get();
  if (outcome.result == Result::kRange || outcome.result == Result::kInvalid)
    throw Refusal(kSetupError, "Setup " + name + " cannot be used: " + outcome.text);
  Raise(outcome);
}

std::vector<std::string> Core::ListSetups() const {
  try {
    return store_.Names();
  } catch (const std::exception& e) {
    throw Refusal(kSetupError, e.what());
  }
}

}  // namespace ombrix::tango
