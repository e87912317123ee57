#include "server/Links.h"

#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <deque>
#include <functional>

namespace ombrix::server {
namespace {

using vxi11::Error;
using vxi11::LockWait;

// A link's client: runs the link's messages line by line on its station,
// and waits for another client's lock for as long as each call allows.
class LinkClient : public Client {
 public:
  LinkClient(Station& station, std::string peer)
      : Client(station, std::move(peer), "vxi11"), timer_(station.Io()) {}

  void Run(std::string message, LockWait wait, std::function<void(Error, std::string)> done) {
    lines_.clear();
    std::size_t start = 0;
    while (start < message.size()) {
      std::size_t lf = message.find('\n', start);
      if (lf == std::string::npos) lf = message.size();
      lines_.emplace_back(message, start, lf - start);
      start = lf + 1;
    }
    done_ = std::move(done);
    aborted_ = false;
    deadline_ = std::chrono::steady_clock::now() + wait;
    Next();
  }

  uint8_t StatusByte() {
    if (!Busy()) stb_ = session_.StatusByte();
    return stb_;
  }

  void Clear() {
    lines_.clear();
    // The worker has the session until its line ends.
    if (Busy()) {
      clearing_ = true;
      return;
    }
    session_.output.clear();
    session_.replies.clear();
    session_.pending.clear();
  }

  void Lock(LockWait wait, std::function<void(Error)> done) {
    Acquire(std::chrono::steady_clock::now() + wait,
            [this, self = shared_from_this(), done = std::move(done)](Error error) {
              if (error == Error::kNone) Where().Take(this);
              done(error);
            });
  }

  Error Unlock() {
    if (!Where().HeldBy(this)) return Error::kNoLockHeld;
    Where().Release(this);
    return Error::kNone;
  }

  void Abort() {
    aborted_ = true;
    if (acquired_) Settle(Error::kAbort);
  }

  // The link ends: its lock is released, its callbacks never called.
  void Close() {
    closed_ = true;
    done_ = nullptr;
    acquired_ = nullptr;
    timer_.cancel();
    Where().Release(this);
  }

  void Resume() override {
    if (closed_ || !acquired_) return;
    if (!Where().FreeFor(this)) return Where().Await(shared_from_this());
    Settle(Error::kNone);
  }

 private:
  // Runs the message's lines one after the other, each once the lock lets
  // it; then tells the link what they answered.
  void Next() {
    while (!closed_ && done_) {
      if (aborted_) return Finish(Error::kAbort);
      if (lines_.empty()) return Finish(Dropped().empty() ? Error::kNone : Error::kIoError);
      if (!Where().FreeFor(this)) {
        return Acquire(deadline_, [this, self = shared_from_this()](Error error) {
          if (error == Error::kNone) return Next();
          Finish(error);
        });
      }
      const std::string line = std::move(lines_.front());
      lines_.pop_front();
      if (!StartLine(line)) return;  // LineEnded() goes on
    }
  }

  void LineEnded() override {
    if (clearing_) {
      clearing_ = false;
      Clear();
    }
    stb_ = session_.StatusByte();
    Next();
  }

  void Finish(Error error) {
    if (!done_) return;
    auto done = std::move(done_);
    done_ = nullptr;
    std::string output;
    output.swap(session_.output);
    lines_.clear();
    // Replies that piled up are dropped with the message; the link goes on.
    if (!Dropped().empty()) {
      ForgetLine();
      session_.replies.clear();
      Drop("");
    }
    done(error, error == Error::kNone ? std::move(output) : std::string());
  }

  // Waits until nobody else holds the station's lock (kNone), or until
  // `deadline` (kDeviceLocked), or Abort() (kAbort).
  void Acquire(std::chrono::steady_clock::time_point deadline, std::function<void(Error)> then) {
    if (Where().FreeFor(this)) return then(Error::kNone);
    if (std::chrono::steady_clock::now() >= deadline) return then(Error::kDeviceLocked);
    acquired_ = std::move(then);
    Where().Await(shared_from_this());
    const uint64_t round = ++round_;
    timer_.expires_at(deadline);
    timer_.async_wait([weak = std::weak_ptr<Client>(shared_from_this()), this, round](const auto& error) {
      const std::shared_ptr<Client> self = weak.lock();
      if (!self || error || round != round_ || !acquired_) return;
      Settle(Error::kDeviceLocked);
    });
  }

  void Settle(Error error) {
    ++round_;
    timer_.cancel();
    auto then = std::move(acquired_);
    acquired_ = nullptr;
    if (then) then(error);
  }

  boost::asio::steady_timer timer_;
  std::deque<std::string> lines_;  // of the message in progress
  std::function<void(Error, std::string)> done_;
  std::function<void(Error)> acquired_;  // waiting for the lock
  std::chrono::steady_clock::time_point deadline_;
  uint64_t round_ = 0;  // of the lock waits: a timer of an earlier one is ignored
  uint8_t stb_ = 0;
  bool aborted_ = false;
  bool clearing_ = false;  // a device clear waits for the line in progress
  bool closed_ = false;
};

class LinkHandle : public vxi11::Link {
 public:
  explicit LinkHandle(std::shared_ptr<LinkClient> client) : client_(std::move(client)) {}
  ~LinkHandle() override { client_->Close(); }

  void Run(std::string message, LockWait wait, std::function<void(Error, std::string)> done) override {
    client_->Run(std::move(message), wait, std::move(done));
  }
  uint8_t StatusByte() override { return client_->StatusByte(); }
  void Clear() override { client_->Clear(); }
  void Lock(LockWait wait, std::function<void(Error)> done) override { client_->Lock(wait, std::move(done)); }
  Error Unlock() override { return client_->Unlock(); }
  void Abort() override { client_->Abort(); }

 private:
  std::shared_ptr<LinkClient> client_;
};

}  // namespace

std::unique_ptr<vxi11::Link> Links::Open(const std::string& device, const std::string& client) {
  // Device names are told apart regardless of case ("INST0" is inst0).
  std::string name = device;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Station* station = server_.Find(name);
  if (station == nullptr) return nullptr;
  return std::make_unique<LinkHandle>(std::make_shared<LinkClient>(*station, client));
}

}  // namespace ombrix::server
