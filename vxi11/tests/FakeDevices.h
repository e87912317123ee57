// Instruments for the VXI-11 server's tests: each answers "*IDN?" and
// "ECHO? <text>", takes any other line silently, holds "HANG?" until it is
// aborted or cleared, and has a lock that links contend for as the real
// ones do. Runs on the server's io_context; the counters a test waits for
// are guarded so the test's thread may wait on them.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "vxi11/Device.h"

namespace ombrix::vxi11::testing {

// The tallies a test waits on: open links, waits queued on a lock, Run calls parked on HANG?, and
// Clear and Abort calls. They change only through FakeDevices::Update.
struct FakeCounters {
  int openLinks = 0;
  int lockWaiters = 0;
  int hanging = 0;
  int clears = 0;
  int aborts = 0;
};

class FakeInstrument;

class FakeDevices : public Devices {
 public:
  explicit FakeDevices(boost::asio::io_context& io, int count = 1);
  ~FakeDevices() override;
  std::unique_ptr<Link> Open(const std::string& device, const std::string& client) override;

  // Waits (at most `limit`) until `ready` holds for the counters.
  bool WaitFor(const std::function<bool(const FakeCounters&)>& ready,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // wait_for rechecks `ready` under the mutex after each wake, and it is false only when the
    // limit passes with `ready` still false.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ready(counters_); });
  }
  // Changes the counters under the mutex, then wakes every waiter after the lock is released, so
  // that a woken WaitFor does not block on it again at once.
  template <class F>
  void Update(F f) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      f(counters_);
    }
    changed_.notify_all();
  }

  // The context that every instrument's wait timers run on.
  boost::asio::io_context& io;

 private:
  // Keyed "inst0", "inst1", and so on; Open looks device names up here, and the map owns the
  // instruments.
  std::map<std::string, std::unique_ptr<FakeInstrument>> instruments_;
  std::mutex mutex_;
  std::condition_variable changed_;
  FakeCounters counters_;
};

class FakeLink;

class FakeInstrument {
 public:
  explicit FakeInstrument(FakeDevices& devices, std::string idn) : devices_(devices), idn_(std::move(idn)) {}

  // Calls `go` once no other link holds the lock (taking it when `take`),
  // or `refused` after `wait`.
  void Acquire(FakeLink* who, bool take, std::chrono::milliseconds wait, std::function<void()> go,
               std::function<void()> refused) {
    // A free lock, or one this link already holds, lets the call go at once; with take false
    // (Run), the lock stays as it is.
    if (!owner_ || owner_ == who) {
      if (take) owner_ = who;
      return go();
    }
    // A zero wait refuses at once and queues nothing.
    if (wait.count() == 0) return refused();
    // Shared, so the timer callback keeps the waiter alive after it leaves the queue.
    auto waiter = std::make_shared<Waiter>(devices_.io);
    waiter->who = who;
    waiter->take = take;
    waiter->go = std::move(go);
    waiters_.push_back(waiter);
    devices_.Update([](FakeCounters& c) { ++c.lockWaiters; });
    waiter->timer.expires_after(wait);
    // The wait ends with an error when Release or Forget cancels the timer. In that case, or when
    // Remove finds the waiter already gone, refused is skipped, so a waiter never gets both go and
    // refused.
    waiter->timer.async_wait([this, waiter, refused = std::move(refused)](boost::system::error_code ec) {
      if (ec || !Remove(waiter)) return;
      refused();
    });
  }

  bool Release(FakeLink* who) {
    if (owner_ != who) return false;
    owner_ = nullptr;
    // Hands the lock on in queue order. Waiters that do not take it (Run) all go through, and the
    // first waiter that takes it stops the loop, leaving the rest queued.
    while (!owner_ && !waiters_.empty()) {
      auto w = waiters_.front();
      Remove(w);
      // Cancelling makes the timer callback see an error, so refused is not called after go.
      w->timer.cancel();
      if (w->take) owner_ = w->who;
      w->go();
    }
    return true;
  }

  // Forgets a link that ends: its lock and its waits.
  void Forget(FakeLink* who) {
    // Drops every queued wait of this link, cancelling each timer so that neither go nor refused
    // runs for it.
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if ((*it)->who == who) {
        (*it)->timer.cancel();
        it = waiters_.erase(it);
        devices_.Update([](FakeCounters& c) { --c.lockWaiters; });
      } else {
        ++it;
      }
    }
    // Done after the waits are dropped, so a lock held by the ending link passes only to other
    // links. Release's false for a link that held nothing is ignored.
    Release(who);
  }

  const std::string& Idn() const { return idn_; }
  FakeDevices& devices() { return devices_; }

 private:
  struct Waiter {
    explicit Waiter(boost::asio::io_context& io) : timer(io) {}
    FakeLink* who = nullptr;
    bool take = false;
    std::function<void()> go;
    boost::asio::steady_timer timer;
  };
  bool Remove(const std::shared_ptr<Waiter>& w) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (*it == w) {
        waiters_.erase(it);
        devices_.Update([](FakeCounters& c) { --c.lockWaiters; });
        return true;
      }
    }
    return false;
  }

  FakeDevices& devices_;
  std::string idn_;
  FakeLink* owner_ = nullptr;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

class FakeLink : public Link {
 public:
  explicit FakeLink(FakeInstrument& instrument) : instrument_(instrument) {
    instrument_.devices().Update([](FakeCounters& c) { ++c.openLinks; });
  }
  ~FakeLink() override {
    if (hang_) {  // abandoned: its callback is never called
      hang_ = nullptr;
      instrument_.devices().Update([](FakeCounters& c) { --c.hanging; });
    }
    instrument_.Forget(this);
    *alive_ = false;
    instrument_.devices().Update([](FakeCounters& c) { --c.openLinks; });
  }

  void Run(std::string message, LockWait wait, std::function<void(Error, std::string)> done) override {
    // The shared flag outlives the link, and go checks it so that Execute never runs on a
    // destroyed link.
    auto alive = alive_;
    instrument_.Acquire(
        this, false, wait,
        [this, alive, message = std::move(message), done]() mutable {
          if (*alive) Execute(std::move(message), std::move(done));
        },
        [done] { done(Error::kDeviceLocked, ""); });
  }
  uint8_t StatusByte() override { return 0x04; }
  void Clear() override {
    instrument_.devices().Update([](FakeCounters& c) { ++c.clears; });
    EndHang(Error::kNone);
  }
  void Lock(LockWait wait, std::function<void(Error)> done) override {
    instrument_.Acquire(
        this, true, wait, [done] { done(Error::kNone); }, [done] { done(Error::kDeviceLocked); });
  }
  // Only the owner can release the lock; any other link gets kNoLockHeld and the lock stays as it
  // is.
  Error Unlock() override { return instrument_.Release(this) ? Error::kNone : Error::kNoLockHeld; }
  void Abort() override {
    instrument_.devices().Update([](FakeCounters& c) { ++c.aborts; });
    EndHang(Error::kAbort);
  }

 private:
  // Trailing CR and LF are stripped first, so "ECHO? hi\r\n" answers "hi\n". rfind at position 0
  // tests for the prefix.
  void Execute(std::string message, std::function<void(Error, std::string)> done) {
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    if (message == "*IDN?") return done(Error::kNone, instrument_.Idn() + "\n");
    if (message.rfind("ECHO? ", 0) == 0) return done(Error::kNone, message.substr(6) + "\n");
    // Keeps `done` without answering; only EndHang, through Clear or Abort, or the link's
    // destructor ends the wait.
    if (message == "HANG?") {
      hang_ = std::move(done);
      instrument_.devices().Update([](FakeCounters& c) { ++c.hanging; });
      return;
    }
    done(Error::kNone, "");
  }
  // hang_ is emptied and the counter lowered before the callback runs, because a moved-from
  // std::function is not certain to be empty; a callback that clears or aborts again then finds
  // nothing to end.
  void EndHang(Error e) {
    if (!hang_) return;
    auto done = std::move(hang_);
    hang_ = nullptr;
    instrument_.devices().Update([](FakeCounters& c) { --c.hanging; });
    done(e, "");
  }

  FakeInstrument& instrument_;
  std::function<void(Error, std::string)> hang_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Instrument k is "inst<k>", and its identity string carries k as its third field.
inline FakeDevices::FakeDevices(boost::asio::io_context& context, int count) : io(context) {
  for (int k = 0; k < count; ++k) {
    instruments_["inst" + std::to_string(k)] =
        std::make_unique<FakeInstrument>(*this, "Ombrix,Fake Ombrix-5," + std::to_string(k) + ",1.0");
  }
}

inline FakeDevices::~FakeDevices() = default;

// Unknown names give null, and the client name is not used.
inline std::unique_ptr<Link> FakeDevices::Open(const std::string& device, const std::string&) {
  const auto it = instruments_.find(device);
  if (it == instruments_.end()) return nullptr;
  return std::make_unique<FakeLink>(*it->second);
}

}  // namespace ombrix::vxi11::testing
