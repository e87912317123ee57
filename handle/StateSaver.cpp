#include "StateSaver.h"

#include <chrono>
#include <stdexcept>

namespace ombrix::handle {
namespace {
constexpr std::chrono::milliseconds kGather{5};
}  // namespace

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

}  // namespace ombrix::handle
