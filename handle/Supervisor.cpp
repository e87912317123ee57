#include "Supervisor.h"

#include <thread>

#include "FileIo.h"
#include "Protocol.h"

namespace ombrix::handle {

Supervisor::Supervisor(std::unique_ptr<Generator> generator, model::Setup initial, Options options)
    : options_(std::move(options)), generator_(std::move(generator)), setup_(initial) {}

Supervisor::~Supervisor() { Stop(); }

Supervisor::Status Supervisor::CurrentStatus() const {
  std::lock_guard<std::mutex> lock(dataMutex_);
  return status_;
}

model::Setup Supervisor::Current() const {
  std::lock_guard<std::mutex> lock(dataMutex_);
  return setup_;
}

double Supervisor::Value(int index) const {
  std::lock_guard<std::mutex> lock(dataMutex_);
  return setup_[index];
}

void Supervisor::SetStatus(State state, const std::string& info, const std::string& message) {
  Status now{state, info, message};
  {
    std::lock_guard<std::mutex> lock(dataMutex_);
    status_ = now;
    // Told against what listeners last heard: a send-all may have moved the
    // state on already without telling them.
    if (notified_.state == state && notified_.info == info && notified_.message == message) return;
    notified_ = now;
  }
  if (options_.statusChanged) options_.statusChanged(now);
}

// ---- Polling ----------------------------------------------------------------------

void Supervisor::Poll() {
  std::lock_guard<std::mutex> io(ioMutex_);
  std::string info;
  const bool answered = generator_->Info(&info) == Result::kOk;
  const bool recognised = answered && info.rfind(kModelName, 0) == 0;
  if (!recognised) {
    SetStatus(
        State::kAbsent, "",
        answered ? "Not an " + std::string(kModelName) + ": \"" + info + "\"" : generator_->LastError());
    return;
  }

  State was;
  bool reload;
  {
    std::lock_guard<std::mutex> lock(dataMutex_);
    was = status_.state;
    reload = reloadPending_;
    reloadPending_ = false;
  }
  std::string error;
  if (was == State::kAbsent || reload) {
    // The first recognition after an absence: the instrument may have been
    // power-cycled, so its FPGA and registers are loaded afresh.
    SetStatus(State::kConfiguring, info, "");
    const bool ok = ConfigureAndSendAll(&error);
    RefreshInfo(&info);
    SetStatus(State::kOnline, info, ok ? "" : error);
    return;
  }
  bool pending;
  {
    std::lock_guard<std::mutex> lock(dataMutex_);
    pending = sendAllPending_;
  }
  if (pending) {
    const bool ok = SendAllCurrent(&error);
    SetStatus(State::kOnline, info, ok ? "" : error);
    return;
  }
  std::string message;
  {
    std::lock_guard<std::mutex> lock(dataMutex_);
    message = status_.message;
  }
  SetStatus(State::kOnline, info, message);
}

void Supervisor::Run() {
  for (;;) {
    Poll();
    std::unique_lock<std::mutex> lock(runMutex_);
    if (wake_.wait_for(lock, options_.pollPeriod, [this] { return stopping_; })) return;
  }
}

void Supervisor::Stop() {
  {
    std::lock_guard<std::mutex> lock(runMutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

void Supervisor::RefreshInfo(std::string* info) {
  // The text tells the FPGA's state, which an upload has just changed; a
  // failure here is left to the next poll.
  std::string now;
  if (generator_->Info(&now) == Result::kOk && now.rfind(kModelName, 0) == 0) *info = now;
}

bool Supervisor::ConfigureAndSendAll(std::string* error) {
  std::string image;
  try {
    if (!settings::ReadWholeFile(options_.cfgFile, &image)) {
      *error = "Cannot open file " + options_.cfgFile;
      return false;
    }
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  if (generator_->LoadFpga(image.data(), image.size()) != Result::kOk) {
    *error = "FPGA configuration error! " + generator_->LastError();
    return false;
  }
  std::this_thread::sleep_for(options_.settleAfterUpload);
  return SendAllCurrent(error);
}

bool Supervisor::SendAllCurrent(std::string* error) {
  // The whole setup goes out, then what changed meanwhile, write by write,
  // until a round went out with no change in between; the instrument counts
  // as online from the end of that round. The last round of kCatchUpRounds
  // counts it online from the moment its snapshot is taken instead, so that
  // a client that keeps changing values cannot hold the instrument off:
  // changes made after that moment go out by their own Set, and none falls
  // in between.
  constexpr int kCatchUpRounds = 3;
  model::Setup sent;
  for (int round = 0;; ++round) {
    const bool last = round == kCatchUpRounds;
    model::Setup snapshot;
    uint64_t version;
    {
      std::lock_guard<std::mutex> lock(dataMutex_);
      snapshot = setup_;
      version = version_;
      if (last) status_.state = State::kOnline;
    }
    Result result = Result::kOk;
    if (round == 0) {
      result = generator_->Apply(snapshot);
    } else {
      for (int index = 0; index < model::kParameterCount && result == Result::kOk; ++index)
        if (snapshot[index] != sent[index]) result = generator_->Send(snapshot, index);
    }
    if (result != Result::kOk) {
      *error = generator_->LastError();
      NoteRefusal(*error);
      std::lock_guard<std::mutex> lock(dataMutex_);
      sendAllPending_ = true;
      return false;
    }
    sent = snapshot;
    std::lock_guard<std::mutex> lock(dataMutex_);
    if (last || version_ == version) {
      sendAllPending_ = false;
      status_.state = State::kOnline;
      return true;
    }
  }
}

void Supervisor::NoteRefusal(const std::string& text) {
  const std::string notReady = device::CauseText(device::kCauseNotReady);
  if (text.size() < notReady.size() ||
      text.compare(text.size() - notReady.size(), notReady.size(), notReady) != 0)
    return;
  std::lock_guard<std::mutex> lock(dataMutex_);
  reloadPending_ = true;
}

// ---- Changes ------------------------------------------------------------------------

Result Supervisor::Persist(const model::Setup& setup, uint64_t version, std::string* error) {
  if (!options_.persist) return Result::kOk;
  // Changes from two threads reach here in either order: a setup older than
  // one already handed on is left out, so that the newest is kept last.
  std::lock_guard<std::mutex> lock(persistMutex_);
  if (version <= persistedVersion_) return Result::kOk;
  persistedVersion_ = version;
  try {
    options_.persist(setup);
  } catch (const std::exception& e) {
    *error = e.what();
    return Result::kFile;
  }
  return Result::kOk;
}

Result Supervisor::Set(int index, double value, std::string* error) {
  if (index < 0 || index >= model::kParameterCount) {
    *error = "No such parameter";
    return Result::kInvalid;
  }
  std::string complaint = model::CheckValue(index, value);
  if (!complaint.empty()) {
    *error = std::move(complaint);
    return Result::kRange;
  }
  model::Setup changed;
  uint64_t version;
  bool online;
  {
    std::lock_guard<std::mutex> lock(dataMutex_);
    setup_[index] = value;
    version = ++version_;
    changed = setup_;
    online = status_.state == State::kOnline;
  }
  const Result persisted = Persist(changed, version, error);
  if (!online) return persisted;

  std::lock_guard<std::mutex> io(ioMutex_);
  // The newest setup, so that of two racing changes the later one is what
  // the register ends with.
  const model::Setup latest = Current();
  if (generator_->Send(latest, index) != Result::kOk) {
    *error = generator_->LastError();
    NoteRefusal(*error);
    return Result::kDevice;
  }
  return persisted;
}

Result Supervisor::Apply(const model::Setup& setup, std::string* error) {
  std::string complaint = model::Validate(setup);
  if (!complaint.empty()) {
    *error = std::move(complaint);
    return Result::kRange;
  }
  uint64_t version;
  bool online;
  {
    std::lock_guard<std::mutex> lock(dataMutex_);
    setup_ = setup;
    version = ++version_;
    online = status_.state == State::kOnline;
  }
  const Result persisted = Persist(setup, version, error);
  if (!online) return persisted;
  std::lock_guard<std::mutex> io(ioMutex_);
  if (!SendAllCurrent(error)) return Result::kDevice;
  return persisted;
}

Result Supervisor::Reconfigure(std::string* error) {
  std::lock_guard<std::mutex> io(ioMutex_);
  const Status before = CurrentStatus();
  if (before.state == State::kAbsent) {
    *error = "The instrument is not recognised" + (before.message.empty() ? "" : ": " + before.message);
    return Result::kDevice;
  }
  SetStatus(State::kConfiguring, before.info, "");
  const bool ok = ConfigureAndSendAll(error);
  std::string info = before.info;
  RefreshInfo(&info);
  SetStatus(State::kOnline, info, ok ? "" : *error);
  return ok ? Result::kOk : Result::kDevice;
}

}  // namespace ombrix::handle
