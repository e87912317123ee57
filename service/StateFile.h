// The state file of a service: where it lives, how it is read at start,
// the lock that keeps it one server's, and the writer that keeps it up to
// date in the background.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "model/Setup.h"

namespace ombrix::service {

// $XDG_STATE_HOME/Ombrix/<name>.ini, XDG_STATE_HOME falling back to
// ~/.local/state; the name's characters other than letters, digits, '-',
// '_', '.' and '/' become '_', and a part of dots alone gets a '_' in front,
// so that the file stays inside that folder. "" when neither variable gives
// an absolute folder.
std::string StatePath(const std::string& name);

struct LoadedState {
  bool found = false;     // there was a file
  model::Setup setup;     // its setup; the safe setup when none or damaged
  std::string complaint;  // what was wrong with it and what became of it
};
// Reads the state file at start. A missing file: found false, the safe
// setup. A file that cannot be used (unreadable, not a setup, a value that
// does not convert or lies outside its limits) is renamed "<path>.bad", so
// that the next save does not overwrite what may be someone's only copy, and
// the safe setup is taken; the complaint says so.
LoadedState LoadState(const std::string& path);

// An exclusive lock on "<state file>.lock", held for the life of the
// object: a second server on the same state file cannot take it.
class StateLock {
 public:
  // nullptr with *error naming the holder ("... is in use by another server
  // (pid 1234)") and *held true when it is held, or saying why the lock file
  // cannot be made.
  static std::unique_ptr<StateLock> Take(const std::string& statePath, std::string* error,
                                         bool* held = nullptr);
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  StateLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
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

}  // namespace ombrix::service
