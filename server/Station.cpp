#include "server/Station.h"

#include <algorithm>
#include <boost/asio/post.hpp>

namespace ombrix::server {

Station::Station(boost::asio::io_context& io, std::string name, Interpreter& interpreter, Limits limits,
                 Meter* meter)
    : io_(io), name_(std::move(name)), interpreter_(interpreter), limits_(limits), meter_(meter) {}

Station::~Station() { StopWorker(); }

void Station::StopWorker() {
  worker_.stop();
  worker_.join();
}

void Station::Release(const Client* client) {
  if (holder_ != client) return;
  holder_ = nullptr;
  std::vector<std::weak_ptr<Client>> waiting;
  waiting.swap(waiting_);
  // Each tries again from a handler of its own, so that the one that
  // released the lock finishes first.
  for (std::weak_ptr<Client>& weak : waiting) {
    boost::asio::post(io_, [weak = std::move(weak)] {
      if (const std::shared_ptr<Client> client = weak.lock()) client->Resume();
    });
  }
}

void Station::Await(const std::shared_ptr<Client>& client) {
  for (const std::weak_ptr<Client>& weak : waiting_) {
    if (weak.lock() == client) return;
  }
  // Clients that went away while waiting leave their places here.
  waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(),
                                [](const std::weak_ptr<Client>& weak) { return weak.expired(); }),
                 waiting_.end());
  waiting_.push_back(client);
}

Client::Client(Station& station, std::string peer, const char* front)
    : station_(station), peer_(std::move(peer)), front_(front), meter_(station.Metering()) {
  if (meter_) meter_->Clients(front_, +1);
}

// A client may go after its station (its last handler destroyed with the
// io_context): it keeps the meter itself rather than asking the station.
Client::~Client() {
  if (meter_) meter_->Clients(front_, -1);
}

bool Client::StartLine(std::string_view line) {
  if (!drop_.empty()) return true;
  steps_ = Compile(line);
  next_ = 0;
  lineStart_ = std::chrono::steady_clock::now();
  errorsBefore_ = session_.errorsQueued;
  // MAV: replies of earlier lines that have not gone out yet.
  session_.replyWaiting = !session_.output.empty() || sending_ > 0;
  return RunSteps();
}

bool Client::FinishStep() {
  station_.Commands().Run(steps_[next_++], session_);
  if (next_ == steps_.size()) {
    Interpreter::EndLine(session_);
    if (meter_) {
      const bool wrote = std::any_of(steps_.begin(), steps_.end(), [](const Step& step) {
        return step.row != nullptr && !step.query && step.row->settable;
      });
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - lineStart_;
      meter_->Line(front_, session_.errorsQueued != errorsBefore_, wrote ? took.count() : -1.0);
    }
    ForgetLine();
  }
  const std::size_t held = session_.output.size() + session_.replies.size() + sending_;
  if (held > station_.Limit().maxOutput) {
    drop_ = "it does not read its replies (more than " + std::to_string(station_.Limit().maxOutput) +
            " bytes wait)";
    return false;
  }
  return true;
}

bool Client::RunSteps() {
  while (!steps_.empty()) {
    if (steps_[next_].Waits()) {
      busy_ = true;
      station_.Post([self = shared_from_this()] {
        while (self->InLine() && self->FinishStep()) {
        }
        if (self->drop_.empty()) self->Deliver();
        boost::asio::post(self->station_.Io(), [self] {
          self->busy_ = false;
          self->LineEnded();
        });
      });
      return false;
    }
    if (!FinishStep()) return true;
  }
  return true;
}

}  // namespace ombrix::server
