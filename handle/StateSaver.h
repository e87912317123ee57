// A setup file kept up to date in the background, for servers that change
// their setup at every client's request.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Setup.h"

namespace ombrix::handle {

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

}  // namespace ombrix::handle
