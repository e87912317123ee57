// The instrument side of the SCPI server: the command set's Backend over a
// Supervisor and the store of named setups, and the state file kept up to
// date behind it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Commands.h"
#include "SetupStore.h"
#include "Supervisor.h"

namespace ombrix::server {

class SupervisorBackend : public scpi::Backend {
 public:
  SupervisorBackend(handle::Supervisor& supervisor, model::SetupStore store)
      : supervisor_(supervisor), store_(std::move(store)) {}

  model::Setup Current() const override { return supervisor_.Current(); }
  bool Connected() const override;
  std::string Info() const override;
  std::string Problem() const override { return supervisor_.CurrentStatus().message; }

  handle::Result Set(int index, double value, std::string* error) override {
    return supervisor_.Set(index, value, error);
  }
  handle::Result Apply(const model::Setup& setup, std::string* error) override {
    return supervisor_.Apply(setup, error);
  }
  handle::Result Reconfigure(std::string* error) override { return supervisor_.Reconfigure(error); }

  void SaveSetup(const std::string& name, const model::Setup& setup) override { store_.Save(name, setup); }
  model::Setup RecallSetup(const std::string& name) override { return store_.Recall(name); }
  void DeleteSetup(const std::string& name) override { store_.Delete(name); }
  bool HasSetup(const std::string& name) override { return store_.Contains(name); }
  std::vector<std::string> SetupNames() override { return store_.Names(); }

 private:
  handle::Supervisor& supervisor_;
  model::SetupStore store_;
};

// Keeps a setup file up to date from a thread of its own, which writes 5 ms
// after a change: the change's reply goes out first, a burst of changes
// costs one write (the newest setup wins), and no client waits for the
// disk. Each write is atomic (model::SaveSetupFile), so the file is always
// a whole setup, old or new. A failed write is logged and tried again with
// the next change and at Flush.
class StateSaver {
 public:
  StateSaver(std::string path, std::function<void(const std::string&)> log);
  // Flushes, then ends the thread.
  ~StateSaver();
  StateSaver(const StateSaver&) = delete;
  StateSaver& operator=(const StateSaver&) = delete;

  // From any thread; never waits for the disk.
  void Save(const model::Setup& setup);
  // Writes `setup` and waits until it is on disk; false (logged) when it
  // could not be written.
  bool Flush(const model::Setup& setup);

 private:
  void Loop();
  bool Write(const model::Setup& setup);

  const std::string path_;
  std::function<void(const std::string&)> log_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<model::Setup> pending_;
  bool writing_ = false;
  bool idle_ = false;  // the thread waits for a change
  bool stop_ = false;
  std::string lastFailure_;
  std::thread thread_;
};

}  // namespace ombrix::server
