// The instrument side of the Tango device, free of Tango: a thin adapter
// over the instrument service (which polls, loads the FPGA image, keeps the
// setup and its state file), the named setups, and the queue of changes
// that the device pushes to its clients as events.
//
// Threads: every public call may come from any thread. Reads (values, the
// presentation, the next change) never wait for the instrument; a change
// waits for the service to run it. The queue is fed by the service's
// listener, on the service's worker thread, which only takes this core's
// own lock; it is bounded and drops its oldest entry first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/SetupStore.h"
#include "service/InstrumentService.h"
#include "tango/Attributes.h"

namespace ombrix::tango {

// A request refused, with the Tango reason it is reported under
// ("Ombrix_InvalidValue", "Ombrix_DeviceError", ...) and the text saying why.
class Refusal : public std::runtime_error {
 public:
  Refusal(const char* reason, const std::string& text) : std::runtime_error(text), reason_(reason) {}
  const char* Reason() const { return reason_; }

 private:
  const char* reason_;
};

inline constexpr char kInvalidValue[] = "Ombrix_InvalidValue";
inline constexpr char kDeviceError[] = "Ombrix_DeviceError";
inline constexpr char kSetupError[] = "Ombrix_SetupError";
inline constexpr char kFileError[] = "Ombrix_FileError";

// The Tango reason of a refusal's cause: kInvalidValue for a value the
// model refuses, kFileError for a file, kDeviceError for the instrument and
// its port.
const char* ReasonOf(handle::Result cause);

// The name of a device's state file under the service's state folder
// ("lab/ombrix/1" keeps "tango/lab_ombrix_1"): Tango names ignore case.
std::string StateName(const std::string& deviceName);

// The setup as lines of a setup file ("[ChannelA]", "Delay=1.5", ...), for
// a Tango database's device property, and back: a whole setup, the safe
// one's values for any the lines do not name. SetupFromLines throws
// std::runtime_error saying what is wrong with them.
std::vector<std::string> SetupLines(const model::Setup& setup);
model::Setup SetupFromLines(const std::vector<std::string>& lines);

// A line for the device's log.
struct LogLine {
  service::LogLevel level;
  std::string text;
};

// What the device pushes next: a new presentation, a new setup, lines for
// its log, or any of them.
struct Change {
  bool presented = false;  // `presentation` is new
  Presentation presentation;
  bool setup = false;  // the setup changed since the last change taken
  std::vector<LogLine> logs;
};

class Core {
 public:
  struct Options {
    // The instrument service's: its port ("" when none is configured: the
    // device is in FAULT), FPGA image, state file and poll period.
    service::ServiceConfig service;
    std::string setupFolder;  // the named setups
    // The setup to start from instead of the state file's (a Tango
    // database's): applied once the service runs.
    std::optional<model::Setup> initial;
  };

  // Makes the instrument service. When it cannot be made (no port, a port
  // that cannot be used, a state file held by another server) the device
  // stays in FAULT with the reason, and every change is refused with it;
  // the reason is logged as an error, as below.
  // What the service logs (the instrument lost, recognised, without an
  // image; the image loaded, the setup sent, a write refused, the state
  // file not written) comes out with the changes (Change::logs) and goes to
  // options.service.log as well.
  explicit Core(Options options);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // What went wrong with the state file at start ("" when nothing did).
  const std::string& StateComplaint() const;
  // The state file ("" when none is kept).
  std::string StateFile() const;

  Presentation Now() const;
  // The value in force (whole 10 ns ticks for times); the safe setup's while
  // there is no service.
  double Value(int index) const;
  model::Setup Current() const;

  // A change of one parameter, waiting until the service ran it. Throws
  // Refusal with the reason of the cause (ReasonOf): a value outside its
  // limits changes nothing; a value the instrument refuses is kept and goes
  // out with the next send-all. While the instrument is absent the value is
  // kept without an error.
  void Set(int index, double value);
  // Sends the whole setup again. kDeviceError unless the instrument is
  // online, or when it refuses a write.
  void Reload();
  // Asks the service to load the FPGA image again and send the setup;
  // returns at once: the presentation says INIT until it ends, then tells
  // its outcome. kDeviceError when the instrument is not recognised,
  // kFileError when the image file is not there.
  void RequestReconfigure();
  // Keeps the setup in force and applies the safe setup (nothing runs,
  // every output low); On() takes the kept setup back. On() without an
  // Off() before it is refused (kInvalidValue).
  void Off();
  void On();

  void SaveSetup(const std::string& name) const;
  // Takes a named setup whole and sends it while online.
  void RecallSetup(const std::string& name);
  std::vector<std::string> ListSetups() const;

  // The oldest change not yet taken, waiting up to `wait` for one. False
  // when none came, or once Shutdown() was called.
  bool NextChange(Change* change, std::chrono::milliseconds wait);
  // Ends the waits of NextChange for good (before the device goes).
  void Shutdown();
  bool IsShutDown() const;

 private:
  void RequireService() const;
  // The situation as the last status told; with mutex_ held.
  Situation SituationNow() const;
  // Queues the presentation if it differs from the last one queued; with
  // mutex_ held.
  void NoteChange();
  void OnEvent(const service::Event& event);
  // A line for the device's log; with mutex_ held.
  void NoteLog(service::LogLevel level, std::string text);

  const Options options_;
  const model::SetupStore store_;
  std::string problem_;  // why there is no service
  handle::Result problemCause_ = handle::Result::kOk;
  std::unique_ptr<service::InstrumentService> service_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // NextChange
  // The service's status as its listener last heard it, so that reads and
  // events tell the same story in the same order.
  service::Status lastStatus_;
  bool loadAsked_ = false;       // RequestReconfigure, until the load begins or ends
  uint64_t loadsWhenAsked_ = 0;  // the image loads when it was asked for
  bool shutDown_ = false;
  Presentation lastNoted_;
  std::deque<Presentation> changes_;
  bool setupChanged_ = false;
  std::vector<LogLine> logs_;

  // Last: unsubscribes before the rest goes.
  service::Subscription subscription_;
};

}  // namespace ombrix::tango
