// The instrument side of the Tango device, free of Tango: the supervised
// instrument, the thread that polls it, the setup kept in the state file,
// the named setups, and the queue of state changes that the device pushes
// to its clients as events.
//
// Threads: the constructor starts one polling thread and the destructor ends
// it. Every public call may come from any thread. Reads (values, the
// presentation, the next change) never wait for the instrument; a change
// sent to it waits for the exchange in progress, and an FPGA upload runs on
// the polling thread. Status changes reach NextChange() in the order they
// happened; the queue is bounded and drops its oldest entry first.
//
// The status callbacks come with the supervisor's instrument lock held, so
// nothing here that they reach may wait for a caller: they only take this
// core's own lock, which is never held across a call into the supervisor
// that talks to the instrument.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Attributes.h"
#include "SetupStore.h"
#include "StateSaver.h"
#include "Supervisor.h"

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

class Core {
 public:
  struct Options {
    std::string port;     // port name or device path; "" when none is configured
    std::string cfgFile;  // the FPGA image
    std::chrono::milliseconds pollPeriod{300};
    std::string stateFile;    // "" keeps no state
    std::string setupFolder;  // the named setups
    // Where a failure to keep the state file is told (and that it is kept
    // again); called from the thread that writes the file.
    std::function<void(const std::string&)> log;
  };

  // Reads the state file (LoadState), opens the port and starts polling. A
  // port that cannot be opened now is polled until it can; a port that is
  // no port at all leaves the device in FAULT with the reason.
  explicit Core(Options options);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // What went wrong with the state file at start ("" when nothing did).
  const std::string& StateComplaint() const { return stateComplaint_; }

  Presentation Now() const;
  double Value(int index) const;
  model::Setup Current() const;

  // A change of one parameter. Throws Refusal: kInvalidValue for a value
  // outside the parameter's limits (nothing changed), kDeviceError with the
  // library's text when the instrument refuses it (the value is kept and
  // goes out with the next send-all). The state file is written a moment
  // later in the background; a failure to write it goes to Options::log.
  // While the instrument is absent the value is kept without an error.
  void Set(int index, double value);
  // Sends the whole setup again. kDeviceError unless the instrument is
  // recognised, or when it refuses a write.
  void Reload();
  // Asks the polling thread to load the FPGA image again and send the setup;
  // returns at once, the presentation says INIT until it is done and tells
  // its outcome. kDeviceError when the instrument is not recognised.
  void RequestReconfigure();

  void SaveSetup(const std::string& name) const;
  // Takes a named setup whole (Apply) and sends it while recognised.
  void RecallSetup(const std::string& name);
  std::vector<std::string> ListSetups() const;

  // The oldest change of the presentation not yet taken, waiting up to
  // `wait` for one. False when none came, or once Shutdown() was called.
  bool NextChange(Presentation* change, std::chrono::milliseconds wait);
  // Ends the waits of NextChange for good (before the device goes).
  void Shutdown();
  bool IsShutDown() const;

 private:
  void Work();
  void RequireInstrument() const;
  // The situation with `status` (nullptr: the supervisor's own now); with
  // mutex_ held.
  Situation SituationNow(const handle::Supervisor::Status* status) const;
  // Queues the presentation if it differs from the last one queued; with
  // mutex_ held.
  void NoteChange(const handle::Supervisor::Status* status);
  void OnStatus(const handle::Supervisor::Status& status);

  const Options options_;
  const model::SetupStore store_;
  std::string stateComplaint_;
  std::string portError_;  // the port is unusable: why
  model::Setup initial_;   // the setup while there is no supervisor
  // Before the supervisor, so that it outlives the supervisor's last change
  // and writes what is pending when it goes.
  std::unique_ptr<handle::StateSaver> saver_;
  std::unique_ptr<handle::Supervisor> supervisor_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;     // the polling thread
  std::condition_variable changed_;  // NextChange
  bool judged_ = false;
  uint64_t reconfigureAsked_ = 0;  // FPGA uploads asked for
  uint64_t reconfigureDone_ = 0;   // ... and ended
  bool stopping_ = false;
  bool shutDown_ = false;
  Presentation lastNoted_;
  std::deque<Presentation> changes_;
  std::thread worker_;
};

}  // namespace ombrix::tango
