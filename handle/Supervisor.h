// An instrument looked after the way the front panel looks after it, for
// servers that own one instrument for many clients: a setup of all the
// parameters that is the truth, a poll that recognises the instrument, loads
// its FPGA on the first recognition after an absence and then sends the
// whole setup, and every change sent at once while the instrument is there.
// Changes made while it is absent are kept and go out with the rest when it
// is recognised again.
//
// Threads: Poll() runs on one thread (a server's timer or Run()); every other
// call may come from any thread. Reading the setup or the status never waits
// for the instrument, not even during an FPGA upload.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Generator.h"
#include "Setup.h"

namespace ombrix::handle {

// A reply to Get info that starts with this is our instrument.
inline constexpr char kModelName[] = "Ombrix-5";

class Supervisor {
 public:
  enum class State {
    kAbsent,       // not answering, or not an Ombrix-5
    kConfiguring,  // loading the FPGA image and sending the setup
    kOnline,       // recognised: changes go out at once
  };

  struct Status {
    State state = State::kAbsent;
    std::string info;     // the instrument's text while recognised
    std::string message;  // why it is absent, or what the last upload or send-all said; "" when all is well
  };

  struct Options {
    std::string cfgFile;  // FPGA image, read whole at each upload
    std::chrono::milliseconds pollPeriod{300};
    // The FPGA takes register writes only a moment after its image.
    std::chrono::milliseconds settleAfterUpload{100};
    // Called with the new setup after every change (to keep it on disk);
    // its failure text, if any, becomes the change's failure.
    std::function<void(const model::Setup&)> persist;
    // Called whenever the status changes, on the thread that changed it:
    // the polling thread, or one that calls Reconfigure.
    std::function<void(const Status&)> statusChanged;
  };

  Supervisor(std::unique_ptr<Generator> generator, model::Setup initial, Options options);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // One poll: ask for the instrument's text; on the first recognition after
  // an absence, or after the instrument refused a write as not ready (it
  // lost its image), load the FPGA and send the setup; retry a send-all
  // that the instrument refused.
  void Poll();
  // Polls every pollPeriod until Stop(); Stop() may come from any thread
  // (a signal handler's thread too) and ends the wait at once.
  void Run();
  void Stop();

  Status CurrentStatus() const;
  model::Setup Current() const;
  double Value(int index) const;

  // A change of one parameter. kRange (setup unchanged, nothing sent) when
  // the value is outside its limits. Otherwise the setup takes the value and
  // is persisted; while the instrument is recognised the write goes out at
  // once, and its failure (kDevice, the library's text in *error) leaves
  // the new value in the setup, as the panel's field keeps it. While absent
  // or configuring the value is kept for the next send-all: kOk.
  Result Set(int index, double value, std::string* error);
  // A whole setup: validated first (kRange, nothing changed), then kept,
  // persisted and, while recognised, sent in the send-all order.
  Result Apply(const model::Setup& setup, std::string* error);
  // Loads the FPGA image again and sends the setup (the panel's
  // "Reconfigurate FPGA"). kDevice when the instrument is not recognised or
  // the upload fails.
  Result Reconfigure(std::string* error);

 private:
  void SetStatus(State state, const std::string& info, const std::string& message);
  // Uploads the image, then SendAllCurrent. Called with ioMutex_ held.
  bool ConfigureAndSendAll(std::string* error);
  // Sends the setup, then the changes made meanwhile, and counts the
  // instrument online (see there). Called with ioMutex_ held.
  bool SendAllCurrent(std::string* error);
  // Asks for the instrument's text again (after an upload); keeps *info when
  // it does not answer as an Ombrix-5.
  void RefreshInfo(std::string* info);
  // Hands `setup`, change number `version`, to options_.persist unless a
  // newer one has gone already.
  Result Persist(const model::Setup& setup, uint64_t version, std::string* error);
  // Notes a refused write; one refused as not ready asks for a reload.
  void NoteRefusal(const std::string& text);

  Options options_;
  std::unique_ptr<Generator> generator_;

  // Instrument I/O, one at a time; never held while waiting for data_.
  std::mutex ioMutex_;
  // The setup and the status; never held across instrument I/O.
  mutable std::mutex dataMutex_;
  model::Setup setup_;
  uint64_t version_ = 0;  // changes of setup_
  Status status_;
  Status notified_;  // what statusChanged last told
  bool sendAllPending_ = false;
  // The instrument refused a write as not ready: it lost its FPGA image (a
  // power cycle while the line stayed up), so the next poll loads it again.
  bool reloadPending_ = false;

  // Orders the calls of options_.persist; the change number last handed on.
  std::mutex persistMutex_;
  uint64_t persistedVersion_ = 0;

  std::mutex runMutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
};

}  // namespace ombrix::handle
