// One instrument looked after for every server that offers it: the only
// owner of its handle, its state file and its policies.
//
// A worker thread of the service's own owns the instrument's handle: it
// polls, recognises the instrument, loads its FPGA image on the first
// recognition after an absence and whenever the instrument says it is not
// ready (a reset with the line up), sends the setup, and runs the changes
// that callers post. The handle is used by one thread at a time: a change
// posted while the worker is idle runs at once on the caller's thread
// (sparing two thread wake-ups), any other waits in the worker's queue.
// Callers never wait for the instrument unless they wait on the future a
// change returns: Status() and Setup() are snapshots.
//
// The setup is the truth the service keeps: a change is validated, kept (and
// written to the state file a moment later), and sent while the instrument
// is online; while it is absent or loading, the change goes out with the
// next send-all. Setup() reports it as the instrument holds it (every time
// in whole 10 ns ticks).
//
// Threads: every public call may come from any thread. Listeners run one at
// a time, in the order the changes happened, on the worker thread (or on the
// thread whose change was kept while the instrument was not online); they
// must not wait on a future of this service (that could wait for
// themselves), and may subscribe or unsubscribe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "handle/Generator.h"
#include "model/Setup.h"
#include "service/ServiceConfig.h"
#include "service/StateFile.h"

namespace ombrix::service {

enum class State {
  kAbsent,    // not answering, or not an Ombrix-5 (or the port is unusable)
  kLoading,   // recognised: loading the FPGA image and sending the setup
  kOnline,    // recognised and ready: changes go out at once
  kUnusable,  // recognised, but its FPGA image cannot be loaded (file missing, upload refused)
};
const char* StateName(State state);

struct Status {
  State state = State::kAbsent;
  std::string info;     // the instrument's text while recognised
  std::string message;  // why it is absent or unusable, or what the last send said; "" when all is well
  handle::Result cause = handle::Result::kOk;  // the cause behind `message`
  uint64_t imageLoads = 0;                     // FPGA images loaded so far
  bool polled = false;                         // a poll has judged the instrument (before: kAbsent)

  bool Ready() const { return state == State::kOnline; }
  bool operator==(const Status& o) const {
    return state == o.state && info == o.info && message == o.message && cause == o.cause &&
           imageLoads == o.imageLoads && polled == o.polled;
  }
  bool operator!=(const Status& o) const { return !(*this == o); }
};

// What a posted request came to: kOk, or the cause with a text.
struct Outcome {
  handle::Result result = handle::Result::kOk;
  std::string text;
  bool Ok() const { return result == handle::Result::kOk; }
};

// A change the service tells its listeners about.
struct Event {
  enum class Kind { kStatus, kSetup } kind;
  Status status;       // the status now (for both kinds)
  model::Setup setup;  // the setup now, as held (for both kinds)
  int changed = -1;    // kSetup: the parameter changed, or -1 for a whole setup
};

class InstrumentService;

namespace detail {
// The listeners of a service, shared with its subscriptions so that a
// subscription that outlives its service is harmless.
struct Listeners {
  std::recursive_mutex mutex;  // held while listeners run
  std::vector<std::pair<uint64_t, std::function<void(const Event&)>>> entries;
  uint64_t next = 1;
  bool telling = false;
};
}  // namespace detail

// Keeps a listener subscribed while it lives (or until its service goes).
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& other) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept;
  ~Subscription();
  void Reset();

 private:
  friend class InstrumentService;
  Subscription(std::weak_ptr<detail::Listeners> listeners, uint64_t id)
      : listeners_(std::move(listeners)), id_(id) {}
  std::weak_ptr<detail::Listeners> listeners_;
  uint64_t id_ = 0;
};

class InstrumentService {
 public:
  // Opens the port and the state file and starts the worker. nullptr, with
  // the reason in *error and the cause in *cause, when the port is held by
  // another program (kPortBusy), is not a serial device (kNotSerial) or is
  // no port name at all (kInvalid), when the state file is held by another
  // server (kBusy) or cannot be had (kFile). A device that is not there yet
  // (kNoDevice) is polled until it comes.
  static std::unique_ptr<InstrumentService> Create(ServiceConfig config, std::string* error,
                                                   handle::Result* cause = nullptr);
  // For tests and benchmarks: over a Generator made elsewhere, with the
  // setup to start from and no state file.
  InstrumentService(std::unique_ptr<handle::Generator> generator, model::Setup initial, ServiceConfig config);
  // Stops the worker and writes the state file.
  ~InstrumentService();
  InstrumentService(const InstrumentService&) = delete;
  InstrumentService& operator=(const InstrumentService&) = delete;

  const ServiceConfig& Config() const { return config_; }
  // What happened to the state file at start ("" when nothing did): a
  // damaged one is renamed ".bad" and the service starts safe.
  const std::string& StateComplaint() const { return stateComplaint_; }

  // ---- Snapshots: never wait for the instrument.
  Status CurrentStatus() const;
  model::Setup Setup() const;
  double Value(int index) const;

  // ---- Changes: checked at once (kInvalid / kRange: nothing changed, the
  // future is ready), then run on the worker.
  std::future<Outcome> Set(int index, double value);
  std::future<Outcome> Apply(const model::Setup& setup);
  // Only what the patch names changes.
  std::future<Outcome> ApplyPatch(const model::SetupPatch& patch);
  // Sends the whole setup again. kNoReply (or the status's cause) unless online.
  std::future<Outcome> Reload();
  // Loads the FPGA image again and sends the setup; the status says kLoading
  // meanwhile. Fails unless the instrument is recognised.
  std::future<Outcome> LoadImage();
  // The safe setup, applied; what was set before is kept for Restore().
  std::future<Outcome> Off();
  std::future<Outcome> Restore();

  // ---- Listeners
  Subscription Subscribe(std::function<void(const Event&)> listener);

  // Writes the state file now and waits for it; false when it cannot be
  // written (told through the log).
  bool Flush();

 private:
  using Task = std::function<void()>;

  InstrumentService(std::unique_ptr<handle::Generator> generator, model::Setup initial, bool adopt,
                    ServiceConfig config, std::unique_ptr<StateLock> lock, std::string stateComplaint,
                    std::vector<std::string> imagePlaces);

  // Runs `work` with the handle: on the caller's thread when the worker is
  // idle, else queued for the worker. An `overlapped` request (an image load,
  // seconds long) always goes to the worker, so that its caller goes on.
  std::future<Outcome> Post(std::function<Outcome()> work, bool overlapped = false);
  static Outcome Run(const std::function<Outcome()>& work);
  std::future<Outcome> Ready(Outcome outcome);
  void Log(LogLevel level, const std::string& text) const;

  // ---- On the thread that holds the handle (the worker, or a caller).
  void Work();
  void Poll();
  // Loads the image and sends the setup; false with *failure when it could
  // not (the status says why: kUnusable, or online with the send's failure).
  bool LoadAndSend(const std::string& info, Outcome* failure);
  // For an instrument that is online: the whole setup again.
  bool SendAll(Outcome* failure);
  // The whole setup, and the changes kept while it went out; the status
  // online at the end (with the failure's text when a write was refused).
  bool SendAllAndGoOnline(const std::string& info, const Status& before, Outcome* failure);
  // The writes of `setup` that carry the parameters `which` picks, each
  // register once; stops at the first the instrument refuses.
  handle::Result SendRegistersOf(const model::Setup& setup, const std::function<bool(int)>& which);
  // Keeps a change at once while the instrument is not online; false when
  // it is (the change then goes to the worker).
  bool KeepWhileNotOnline(int index, double value);
  // Takes `held` and the status `online`, unless a change was kept since
  // `version`.
  bool Adopt(const model::Setup& held, uint64_t version, Status online);
  // Turns the status `online` and gives the setup at that moment in *now;
  // false, nothing changed, when a change was kept since `*version`.
  bool GoOnline(Status online, const uint64_t* version, model::Setup* now);
  uint64_t Version() const;
  // The status says online (without copying its texts: every write asks).
  bool IsOnline() const;
  Outcome RunSet(int index, double value);
  // A whole setup, or (patch given) only the parameters the patch names.
  Outcome RunApply(const model::Setup& setup, const model::SetupPatch* patch);
  // A refusal as not ready asks for the image at once.
  void NoteRefusal(const Outcome& outcome);
  Outcome NotUsable(const Status& status) const;
  Status Online(const std::string& info, const Status& before, const std::string& message,
                handle::Result cause = handle::Result::kOk) const;
  void SetStatus(Status status);
  // Keeps `setup` as held (whole ticks), saves it and tells the listeners.
  void ChangeSetup(const model::Setup& setup, int changed);
  void Tell(const Event& event);

  const ServiceConfig config_;
  // Where the image is looked for at each load: config_.cfgFile alone, or
  // every place of the panel's image name (ServiceConfig::cfgFile "").
  const std::vector<std::string> imagePlaces_;
  const std::string stateComplaint_;
  std::unique_ptr<StateLock> lock_;
  std::unique_ptr<StateSaver> saver_;
  std::unique_ptr<handle::Generator> generator_;  // the worker's alone

  mutable std::mutex mutex_;  // the snapshots and the queue
  std::condition_variable wake_;
  model::Setup setup_;
  uint64_t version_ = 0;  // changes of setup_
  model::Setup beforeOff_;
  bool haveBeforeOff_ = false;
  bool adopt_ = false;  // no state: take the instrument's setup if it has an image
  Status status_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  bool pollNow_ = false;
  bool busy_ = false;  // a thread (the worker, or a caller) is using the handle
  std::chrono::steady_clock::time_point nextPoll_{};

  // Used by the thread that holds the handle (busy_).
  bool reloadPending_ = false;
  bool sendPending_ = false;
  std::chrono::steady_clock::time_point nextImageTry_{};

  const std::shared_ptr<detail::Listeners> listeners_ = std::make_shared<detail::Listeners>();

  std::thread worker_;
};

// Services by name ("inst0", "inst1", ...), for servers that offer several
// instruments.
class Registry {
 public:
  void Add(std::string name, std::unique_ptr<InstrumentService> service);
  InstrumentService* Find(const std::string& name) const;
  InstrumentService& At(std::size_t k) const { return *entries_.at(k).second; }
  std::size_t Size() const { return entries_.size(); }
  std::vector<std::string> Names() const;

 private:
  std::vector<std::pair<std::string, std::unique_ptr<InstrumentService>>> entries_;
};

}  // namespace ombrix::service
