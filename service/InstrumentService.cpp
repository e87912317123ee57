#include "service/InstrumentService.h"

#include <unistd.h>

#include <utility>

#include "device/Instrument.h"
#include "model/PanelSettings.h"
#include "model/text/FileIo.h"

namespace ombrix::service {
namespace {

using handle::Result;
using Clock = std::chrono::steady_clock;

using handle::kModelName;

bool Recognised(const std::string& info) { return info.rfind(kModelName, 0) == 0; }

// The places where the FPGA image named by the panel's settings is looked
// for, as the panel looks: the current folder, beside the settings, the
// data folder.
std::vector<std::string> PanelImagePlaces(const std::string& dataFolder) {
  const std::string settingsPath = model::PanelSettingsPath();
  model::PanelSettings panel;
  try {
    panel = model::ReadPanelSettings(settingsPath);
  } catch (const std::exception&) {
    // The panel's defaults name the image; the panel itself says what is
    // wrong with its file when it starts.
  }
  model::ApplyDevicePaths(panel);
  return model::CfgFilePlaces(panel.cfgFile, settingsPath, dataFolder);
}

// The first of `places` that exists; "" when none does.
std::string FirstPresent(const std::vector<std::string>& places) {
  for (const std::string& place : places) {
    if (::access(place.c_str(), F_OK) == 0) return place;
  }
  return {};
}

}  // namespace

const char* StateName(State state) {
  switch (state) {
    case State::kAbsent:
      return "absent";
    case State::kLoading:
      return "loading the FPGA image";
    case State::kOnline:
      return "online";
    case State::kUnusable:
      return "unusable";
  }
  return "unknown";
}

// ---- Subscription -----------------------------------------------------------------

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Reset();
    listeners_ = std::move(other.listeners_);
    id_ = other.id_;
  }
  return *this;
}

Subscription::~Subscription() { Reset(); }

void Subscription::Reset() {
  const std::shared_ptr<detail::Listeners> listeners = listeners_.lock();
  listeners_.reset();
  if (!listeners) return;  // the service has gone
  std::lock_guard<std::recursive_mutex> lock(listeners->mutex);
  auto& entries = listeners->entries;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->first != id_) continue;
    // Unsubscribing from inside a listener leaves an empty place, which
    // Tell skips and removes.
    if (listeners->telling) {
      it->second = nullptr;
    } else {
      entries.erase(it);
    }
    return;
  }
}

// ---- Making one -------------------------------------------------------------------

std::unique_ptr<InstrumentService> InstrumentService::Create(ServiceConfig config, std::string* error,
                                                             Result* cause) {
  Result ignored;
  if (cause == nullptr) cause = &ignored;
  if (config.dataFolder.empty()) config.dataFolder = model::DataDir();
  std::vector<std::string> imagePlaces;
  if (config.cfgFile.empty()) {
    imagePlaces = PanelImagePlaces(config.dataFolder);
    const std::string present = FirstPresent(imagePlaces);
    config.cfgFile = !present.empty() || imagePlaces.empty() ? present : imagePlaces.front();
  }
  if (config.port.empty()) {
    *error = "no port is given";
    *cause = Result::kInvalid;
    return nullptr;
  }

  // The port first: a server started on a port that another program holds
  // goes without touching anything of the one that holds it.
  std::unique_ptr<handle::Generator> generator = handle::Generator::Open(config.port, error, cause);
  if (!generator) {
    if (*cause != Result::kNoDevice) return nullptr;
    // Not there yet (a bridge not plugged in): polled until it comes.
    std::string unused;
    std::unique_ptr<device::Instrument> instrument = device::Instrument::Create(config.port, &unused);
    if (!instrument) return nullptr;
    generator = std::make_unique<handle::Generator>(std::move(instrument));
  }

  std::unique_ptr<StateLock> lock;
  LoadedState loaded;
  if (config.keepState) {
    if (config.stateFile.empty()) config.stateFile = StatePath(config.stateName);
    if (config.stateFile.empty()) {
      *error = "no place for the state file: set HOME or XDG_STATE_HOME, or name one";
      *cause = Result::kFile;
      return nullptr;
    }
    bool held = false;
    lock = StateLock::Take(config.stateFile, error, &held);
    if (!lock) {
      *cause = held ? Result::kBusy : Result::kFile;
      return nullptr;
    }
    loaded = LoadState(config.stateFile);
  } else {
    config.stateFile.clear();
  }
  *cause = Result::kOk;
  return std::unique_ptr<InstrumentService>(
      new InstrumentService(std::move(generator), loaded.setup, !loaded.found, std::move(config),
                            std::move(lock), loaded.complaint, std::move(imagePlaces)));
}

InstrumentService::InstrumentService(std::unique_ptr<handle::Generator> generator, model::Setup initial,
                                     ServiceConfig config)
    : InstrumentService(std::move(generator), initial, false,
                        [&config] {
                          config.keepState = false;
                          config.stateFile.clear();
                          return std::move(config);
                        }(),
                        nullptr, "", {}) {}

InstrumentService::InstrumentService(std::unique_ptr<handle::Generator> generator, model::Setup initial,
                                     bool adopt, ServiceConfig config, std::unique_ptr<StateLock> lock,
                                     std::string stateComplaint, std::vector<std::string> imagePlaces)
    : config_(std::move(config)),
      imagePlaces_(imagePlaces.empty() && !config_.cfgFile.empty() ? std::vector<std::string>{config_.cfgFile}
                                                                   : std::move(imagePlaces)),
      stateComplaint_(std::move(stateComplaint)),
      lock_(std::move(lock)),
      generator_(std::move(generator)),
      setup_(model::InForce(initial)),
      adopt_(adopt) {
  if (!stateComplaint_.empty()) Log(LogLevel::kWarning, stateComplaint_);
  if (!config_.stateFile.empty()) {
    saver_ = std::make_unique<StateSaver>(config_.stateFile,
                                          [this](const std::string& text) { Log(LogLevel::kError, text); });
  }
  status_.message = "not polled yet";
  status_.cause = Result::kNoReply;
  worker_ = std::thread([this] { Work(); });
}

InstrumentService::~InstrumentService() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
  Flush();
}

bool InstrumentService::Flush() {
  if (!saver_) return true;
  return saver_->Flush(Setup());
}

void InstrumentService::Log(LogLevel level, const std::string& text) const {
  if (config_.log) config_.log(level, text);
}

// ---- Snapshots --------------------------------------------------------------------

Status InstrumentService::CurrentStatus() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

bool InstrumentService::IsOnline() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_.state == State::kOnline;
}

model::Setup InstrumentService::Setup() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return setup_;
}

double InstrumentService::Value(int index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return setup_[index];
}

// ---- Listeners --------------------------------------------------------------------

Subscription InstrumentService::Subscribe(std::function<void(const Event&)> listener) {
  std::lock_guard<std::recursive_mutex> lock(listeners_->mutex);
  const uint64_t id = listeners_->next++;
  listeners_->entries.emplace_back(id, std::move(listener));
  return Subscription(listeners_, id);
}

void InstrumentService::Tell(const Event& event) {
  std::lock_guard<std::recursive_mutex> lock(listeners_->mutex);
  auto& entries = listeners_->entries;
  listeners_->telling = true;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].second) continue;
    // A copy: a listener that subscribes another may move the entries.
    const std::function<void(const Event&)> listener = entries[i].second;
    try {
      listener(event);
    } catch (const std::exception& e) {
      Log(LogLevel::kError, std::string("a listener failed: ") + e.what());
    }
  }
  listeners_->telling = false;
  for (auto it = entries.begin(); it != entries.end();) it = it->second ? it + 1 : entries.erase(it);
}

// ---- Posting ----------------------------------------------------------------------

std::future<Outcome> InstrumentService::Ready(Outcome outcome) {
  std::promise<Outcome> promise;
  promise.set_value(std::move(outcome));
  return promise.get_future();
}

Outcome InstrumentService::Run(const std::function<Outcome()>& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    return {Result::kDevice, e.what()};
  }
}

std::future<Outcome> InstrumentService::Post(std::function<Outcome()> work, bool overlapped) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> future = promise->get_future();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) return Ready({Result::kNoReply, "the instrument service is stopping"});
    // The worker idle, nothing queued and no poll due: the caller runs the
    // request itself, holding the handle as the worker would. That saves the
    // two thread wake-ups of a hand-over, which were most of what a server
    // added to a write.
    if (!overlapped && !busy_ && tasks_.empty() && !pollNow_ && Clock::now() < nextPoll_) {
      busy_ = true;
      lock.unlock();
      Outcome outcome = Run(work);
      lock.lock();
      busy_ = false;
      lock.unlock();
      wake_.notify_all();
      return Ready(std::move(outcome));
    }
    tasks_.emplace_back([promise, work = std::move(work)] { promise->set_value(Run(work)); });
  }
  wake_.notify_all();
  return future;
}

std::future<Outcome> InstrumentService::Set(int index, double value) {
  if (index < 0 || index >= model::kParameterCount) return Ready({Result::kInvalid, "No such parameter"});
  std::string complaint = model::CheckValue(index, value);
  if (!complaint.empty()) return Ready({Result::kRange, std::move(complaint)});
  // While the instrument is not online a change only changes the setup: it
  // is kept at once, without waiting for an upload or a poll in progress,
  // and goes out with the next send-all.
  if (KeepWhileNotOnline(index, value)) return Ready({});
  return Post([this, index, value] { return RunSet(index, value); });
}

std::future<Outcome> InstrumentService::Apply(const model::Setup& setup) {
  std::string complaint = model::Validate(setup);
  if (!complaint.empty()) return Ready({Result::kRange, std::move(complaint)});
  return Post([this, setup] { return RunApply(setup, nullptr); });
}

std::future<Outcome> InstrumentService::ApplyPatch(const model::SetupPatch& patch) {
  for (int i = 0; i < model::kParameterCount; ++i) {
    if (!patch.Names(i)) continue;
    std::string complaint = model::CheckValue(i, patch.values[i]);
    if (!complaint.empty()) return Ready({Result::kRange, std::move(complaint)});
  }
  return Post([this, patch] {
    model::SetupPatch named = patch;
    return RunApply(patch.Over(Setup()), &named);
  });
}

std::future<Outcome> InstrumentService::Reload() {
  return Post([this] {
    const Status now = CurrentStatus();
    if (!now.Ready()) return NotUsable(now);
    Outcome failure;
    return SendAll(&failure) ? Outcome{} : failure;
  });
}

std::future<Outcome> InstrumentService::LoadImage() {
  return Post(
      [this] {
        const Status now = CurrentStatus();
        if (now.state == State::kAbsent) return NotUsable(now);
        nextImageTry_ = {};
        Outcome failure;
        return LoadAndSend(now.info, &failure) ? Outcome{} : failure;
      },
      true);
}

std::future<Outcome> InstrumentService::Off() {
  return Post([this] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      beforeOff_ = setup_;
      haveBeforeOff_ = true;
    }
    return RunApply(model::Setup(), nullptr);
  });
}

std::future<Outcome> InstrumentService::Restore() {
  return Post([this] {
    model::Setup before;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!haveBeforeOff_)
        return Outcome{Result::kInvalid, "nothing to restore: the outputs were not switched off"};
      before = beforeOff_;
      haveBeforeOff_ = false;
    }
    return RunApply(before, nullptr);
  });
}

// ---- The worker -------------------------------------------------------------------

void InstrumentService::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  nextPoll_ = Clock::now();
  for (;;) {
    wake_.wait_until(lock, nextPoll_,
                     [this] { return stopping_ || pollNow_ || (!busy_ && !tasks_.empty()); });
    if (stopping_) break;
    // A caller runs a request of its own: the handle is its until it ends.
    wake_.wait(lock, [this] { return stopping_ || !busy_; });
    if (stopping_) break;
    // A stream of requests never holds the poll off: it comes first once due.
    const bool due = pollNow_ || Clock::now() >= nextPoll_;
    Task task;
    if (!due) {
      if (tasks_.empty()) continue;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    pollNow_ = false;
    busy_ = true;
    lock.unlock();
    if (task) {
      task();
    } else {
      Poll();
    }
    lock.lock();
    busy_ = false;
    if (!task) nextPoll_ = Clock::now() + config_.pollPeriod;
  }
  // Requests that came too late are answered, not dropped.
  std::deque<Task> left;
  left.swap(tasks_);
  lock.unlock();
  for (Task& task : left) task();
}

Outcome InstrumentService::NotUsable(const Status& status) const {
  switch (status.state) {
    case State::kAbsent:
      return {status.cause == Result::kOk ? Result::kNoReply : status.cause,
              "The instrument is not recognised" + (status.message.empty() ? "" : ": " + status.message)};
    case State::kLoading:
      return {Result::kNotReady, "The instrument is loading its FPGA image"};
    case State::kUnusable:
      return {Result::kNotReady, "The instrument has no FPGA image: " + status.message};
    case State::kOnline:
      break;
  }
  return {};
}

void InstrumentService::Poll() {
  std::string info;
  const Result asked = generator_->Info(&info);
  if (asked != Result::kOk || !Recognised(info)) {
    Status absent;
    absent.imageLoads = CurrentStatus().imageLoads;
    if (asked == Result::kOk) {
      absent.message = "Not an " + std::string(kModelName) + ": \"" + info + "\"";
      absent.cause = Result::kDevice;
    } else {
      absent.message = generator_->LastError();
      absent.cause = asked;
    }
    SetStatus(absent);
    return;
  }

  const Status now = CurrentStatus();
  Outcome failure;
  if (now.state == State::kOnline && !reloadPending_) {
    // A reset with the line up leaves the instrument answering without its
    // image; only a register read tells.
    double unused = 0;
    const Result probe = generator_->Get(model::IndexOf(model::Role::kEnable, 1), &unused);
    if (probe == Result::kNotReady) {
      Log(LogLevel::kWarning, "the instrument lost its FPGA image (reset): loading it again");
      reloadPending_ = true;
    }
  }
  if (now.state != State::kOnline || reloadPending_) {
    if (now.state == State::kAbsent && adopt_) {
      // A first start without state: an instrument that has its image keeps
      // what it is doing, and that becomes the setup.
      // Registers an image has just started afresh hold times below their
      // limits (a period of one tick): such a setup is not adopted.
      // A change kept meanwhile wins over the instrument's setup.
      const uint64_t version = Version();
      model::Setup held;
      if (generator_->ReadBack(&held) == Result::kOk && model::Validate(held).empty() &&
          Adopt(held, version, Online(info, now, ""))) {
        adopt_ = false;
        Log(LogLevel::kInfo, "no saved state: the instrument's setup in force is kept");
        return;
      }
    }
    adopt_ = false;
    LoadAndSend(info, &failure);
    return;
  }
  if (sendPending_) {
    SendAllAndGoOnline(info, now, &failure);
    return;
  }
  Status kept = now;
  kept.info = info;
  SetStatus(kept);
}

Status InstrumentService::Online(const std::string& info, const Status& before, const std::string& message,
                                 Result cause) const {
  Status online;
  online.state = State::kOnline;
  online.info = info;
  online.message = message;
  online.cause = cause;
  online.imageLoads = before.imageLoads;
  return online;
}

bool InstrumentService::LoadAndSend(const std::string& info, Outcome* failure) {
  reloadPending_ = false;
  Status status = CurrentStatus();
  status.info = info;
  const auto unusable = [&](Outcome why) {
    status.state = State::kUnusable;
    status.message = why.text;
    status.cause = why.result;
    SetStatus(status);
    *failure = std::move(why);
    return false;
  };

  // Looked up afresh each time, so that an image put into any of its
  // places while the service runs is found.
  const std::string cfgFile = FirstPresent(imagePlaces_);
  std::string image;
  try {
    if (cfgFile.empty() || !model::text::ReadWholeFile(cfgFile, &image))
      return unusable({Result::kFile, model::CfgFileMissing(imagePlaces_)});
  } catch (const std::exception& e) {
    return unusable({Result::kFile, e.what()});
  }
  if (Clock::now() < nextImageTry_) return unusable({status.cause, status.message});

  status.state = State::kLoading;
  status.message.clear();
  status.cause = Result::kOk;
  SetStatus(status);
  const Result loaded = generator_->LoadFpga(image.data(), image.size());
  if (loaded != Result::kOk) {
    nextImageTry_ = Clock::now() + config_.imageRetry;
    return unusable({loaded, "FPGA configuration error! " + generator_->LastError()});
  }
  ++status.imageLoads;
  Log(LogLevel::kInfo, "FPGA image " + cfgFile + " loaded");
  std::this_thread::sleep_for(config_.settleAfterImage);

  // The text tells the FPGA's state, which the upload has just changed.
  std::string after;
  if (generator_->Info(&after) == Result::kOk && Recognised(after)) status.info = after;
  const bool sent = SendAllAndGoOnline(status.info, status, failure);
  if (sent) Log(LogLevel::kInfo, "setup sent");
  return sent;
}

bool InstrumentService::SendAllAndGoOnline(const std::string& info, const Status& before, Outcome* failure) {
  // The whole setup goes out, then what was kept meanwhile, until a round
  // found nothing new: the status turns online in the same step, after
  // which changes are posted and go out by themselves. After
  // kCatchUpRounds the status turns online first and the rest follows, so
  // that a client that keeps changing values cannot hold it off.
  constexpr int kCatchUpRounds = 3;
  const Status online = Online(info, before, "");
  model::Setup sent;
  for (int round = 0;; ++round) {
    model::Setup snapshot;
    uint64_t version = 0;
    const bool last = round == kCatchUpRounds;
    if (last) {
      GoOnline(online, nullptr, &snapshot);
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      snapshot = setup_;
      version = version_;
    }
    const Result result = round == 0
                              ? generator_->Apply(snapshot)
                              : SendRegistersOf(snapshot, [&](int i) { return sent[i] != snapshot[i]; });
    if (result != Result::kOk) {
      *failure = {result, generator_->LastError()};
      sendPending_ = true;
      NoteRefusal(*failure);
      GoOnline(Online(info, before, failure->text, result), nullptr, nullptr);
      return false;
    }
    sent = snapshot;
    if (last || GoOnline(online, &version, nullptr)) {
      sendPending_ = false;
      return true;
    }
  }
}

Result InstrumentService::SendRegistersOf(const model::Setup& setup, const std::function<bool(int)>& which) {
  uint32_t sent = 0;
  for (int i = 0; i < model::kParameterCount; ++i) {
    const int32_t reg = model::RegisterOf(model::ParameterAt(i));
    if (!which(i) || (sent & (1u << reg))) continue;
    sent |= 1u << reg;
    const Result result = generator_->Send(setup, i);
    if (result != Result::kOk) return result;
  }
  return Result::kOk;
}

bool InstrumentService::SendAll(Outcome* failure) {
  const Result sent = generator_->Apply(Setup());
  if (sent == Result::kOk) {
    sendPending_ = false;
    return true;
  }
  *failure = {sent, generator_->LastError()};
  sendPending_ = true;
  NoteRefusal(*failure);
  return false;
}

void InstrumentService::NoteRefusal(const Outcome& outcome) {
  if (outcome.result == Result::kNotReady) {
    // The instrument lost its image: the next poll, at once, loads it again.
    reloadPending_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    pollNow_ = true;
  }
}

Outcome InstrumentService::RunSet(int index, double value) {
  model::Setup next = Setup();
  next[index] = value;
  ChangeSetup(next, index);
  if (!IsOnline()) return {};  // goes out with the next send-all
  const Result sent = generator_->Send(next, index);
  if (sent == Result::kOk) return {};
  Outcome failure{sent, generator_->LastError()};
  Log(LogLevel::kWarning, "write refused: " + failure.text);
  NoteRefusal(failure);
  return failure;
}

Outcome InstrumentService::RunApply(const model::Setup& setup, const model::SetupPatch* patch) {
  ChangeSetup(setup, -1);
  if (!IsOnline()) return {};
  if (patch == nullptr) {
    Outcome failure;
    return SendAll(&failure) ? Outcome{} : failure;
  }
  // Only what the patch names goes out: each register it touches once.
  const Result result = SendRegistersOf(Setup(), [patch](int i) { return patch->Names(i); });
  if (result == Result::kOk) return {};
  Outcome failure{result, generator_->LastError()};
  NoteRefusal(failure);
  return failure;
}

uint64_t InstrumentService::Version() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return version_;
}

bool InstrumentService::KeepWhileNotOnline(int index, double value) {
  // The listeners' lock first: what they hear keeps the order of the changes.
  std::lock_guard<std::recursive_mutex> telling(listeners_->mutex);
  model::Setup held;
  Status status;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_.state == State::kOnline) return false;
    model::Setup next = setup_;
    next[index] = value;
    held = model::InForce(next);
    if (held == setup_) return true;
    setup_ = held;
    ++version_;
    if (saver_) saver_->Save(held);
    status = status_;
  }
  Tell(Event{Event::Kind::kSetup, status, held, index});
  return true;
}

bool InstrumentService::Adopt(const model::Setup& held, uint64_t version, Status online) {
  std::lock_guard<std::recursive_mutex> telling(listeners_->mutex);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (version_ != version) return false;
  }
  ChangeSetup(held, -1);
  SetStatus(online);
  return true;
}

bool InstrumentService::GoOnline(Status online, const uint64_t* version, model::Setup* now) {
  std::lock_guard<std::recursive_mutex> telling(listeners_->mutex);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Something was kept since `version` was sent: another round first.
    if (version != nullptr && version_ != *version) return false;
    if (now != nullptr) *now = setup_;
  }
  SetStatus(online);
  return true;
}

void InstrumentService::SetStatus(Status status) {
  // Every status set comes after a poll: the first one always tells.
  status.polled = true;
  std::lock_guard<std::recursive_mutex> telling(listeners_->mutex);
  Status before;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status == status_) return;
    before = status_;
    status_ = status;
  }
  if (before.state != status.state) {
    const std::string line =
        std::string("instrument ") + StateName(status.state) +
        (status.info.empty() || status.state == State::kAbsent ? "" : ": " + status.info) +
        (status.message.empty() ? "" : " (" + status.message + ")");
    const LogLevel level = status.state == State::kUnusable ? LogLevel::kError
                           : status.state == State::kAbsent && before.state != State::kAbsent && before.polled
                               ? LogLevel::kWarning
                               : LogLevel::kInfo;
    Log(level, line);
  }
  Event event{Event::Kind::kStatus, status, Setup(), -1};
  Tell(event);
}

void InstrumentService::ChangeSetup(const model::Setup& setup, int changed) {
  const model::Setup held = model::InForce(setup);
  std::lock_guard<std::recursive_mutex> telling(listeners_->mutex);
  Status status;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (held == setup_) return;
    setup_ = held;
    ++version_;
    // Saved in the order of the changes.
    if (saver_) saver_->Save(held);
    status = status_;
  }
  Tell(Event{Event::Kind::kSetup, status, held, changed});
}

// ---- Registry -----------------------------------------------------------------------

void Registry::Add(std::string name, std::unique_ptr<InstrumentService> service) {
  entries_.emplace_back(std::move(name), std::move(service));
}

InstrumentService* Registry::Find(const std::string& name) const {
  for (const auto& [n, service] : entries_)
    if (n == name) return service.get();
  return nullptr;
}

std::vector<std::string> Registry::Names() const {
  std::vector<std::string> names;
  for (const auto& entry : entries_) names.push_back(entry.first);
  return names;
}

}  // namespace ombrix::service
