#include "service/StateFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "model/Folders.h"

namespace ombrix::service {
namespace {

constexpr std::chrono::milliseconds kGather{5};

bool Kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '/';
}

}  // namespace

std::string StatePath(const std::string& name) {
  const std::string folder = model::UserFolder(model::XdgKind::kState);
  if (folder.empty()) return {};
  std::string file;
  for (char c : name) file += Kept(c) ? c : '_';
  // No part of it may climb out of the folder or name a folder itself.
  std::string safe;
  std::size_t start = 0;
  while (start <= file.size()) {
    std::size_t end = file.find('/', start);
    if (end == std::string::npos) end = file.size();
    std::string part = file.substr(start, end - start);
    if (part.find_first_not_of('.') == std::string::npos) part = "_" + part;
    safe += (safe.empty() ? "" : "/") + part;
    start = end + 1;
  }
  return folder + "/" + safe + ".ini";
}

LoadedState LoadState(const std::string& path) {
  LoadedState loaded;
  if (path.empty()) return loaded;
  try {
    loaded.found = model::ReadSetupFile(path, &loaded.setup);
  } catch (const std::exception& e) {
    loaded.found = true;
    loaded.setup = model::Setup();
    const std::string aside = path + ".bad";
    loaded.complaint = std::string(e.what()) + "; starting from the safe setup";
    if (std::rename(path.c_str(), aside.c_str()) == 0) {
      loaded.complaint += ", the file is kept as " + aside;
    } else {
      loaded.complaint += ", and it cannot be moved aside (" + std::string(std::strerror(errno)) + ")";
    }
  }
  return loaded;
}

std::unique_ptr<StateLock> StateLock::Take(const std::string& statePath, std::string* error, bool* held) {
  if (held != nullptr) *held = false;
  const std::string path = statePath + ".lock";
  const std::size_t slash = path.find_last_of('/');
  std::error_code failed;
  if (slash != std::string::npos && slash > 0)
    std::filesystem::create_directories(path.substr(0, slash), failed);
  if (failed) {
    *error = "cannot make the folder of " + statePath + ": " + failed.message();
    return nullptr;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot make the lock file " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    char text[32] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    std::string holder(text, got > 0 ? static_cast<std::size_t>(got) : 0);
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    ::close(fd);
    if (why == EWOULDBLOCK) {
      if (held != nullptr) *held = true;
      *error = "the state file " + statePath + " is in use by another server" +
               (holder.empty() ? std::string() : " (pid " + holder + ")");
    } else {
      *error = "cannot lock " + path + ": " + std::strerror(why);
    }
    return nullptr;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // The pid only makes the message of a second server better.
  }
  return std::unique_ptr<StateLock>(new StateLock(fd, path));
}

StateLock::~StateLock() {
  // The file stays: removing it would let a third server lock a new inode
  // while a second still waits on the old one.
  ::close(fd_);
}

StateSaver::StateSaver(std::string path, std::function<void(const std::string&)> log)
    : path_(std::move(path)), log_(std::move(log)), thread_([this] { Loop(); }) {}

StateSaver::~StateSaver() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void StateSaver::Save(const model::Setup& setup) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = setup;
    wake = idle_;  // a thread that gathers changes already takes this one
    idle_ = false;
  }
  if (wake) changed_.notify_all();
}

bool StateSaver::Flush(const model::Setup& setup) {
  std::unique_lock<std::mutex> lock(mutex_);
  pending_.reset();
  changed_.wait(lock, [this] { return !writing_; });
  lock.unlock();
  return Write(setup);
}

bool StateSaver::Write(const model::Setup& setup) {
  std::string failure;
  try {
    model::SaveSetupFile(path_, setup);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Told once, not at every change while the disk stays full.
  if (!failure.empty() && failure != lastFailure_ && log_) log_("cannot save the state: " + failure);
  if (failure.empty() && !lastFailure_.empty() && log_) log_("the state is saved again in " + path_);
  lastFailure_ = failure;
  return failure.empty();
}

void StateSaver::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    idle_ = true;
    changed_.wait(lock, [this] { return stop_ || pending_.has_value(); });
    idle_ = false;
    if (!pending_) return;  // stopping with nothing left
    // Let the change's reply go out first, and gather the changes that come
    // with it (a burst from a script) into one write.
    if (!stop_) changed_.wait_for(lock, kGather, [this] { return stop_; });
    if (!pending_) continue;  // taken by Flush meanwhile
    const model::Setup setup = *pending_;
    pending_.reset();
    writing_ = true;
    lock.unlock();
    Write(setup);
    lock.lock();
    writing_ = false;
    changed_.notify_all();
  }
}

}  // namespace ombrix::service
