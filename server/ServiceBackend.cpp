/*
 * Answers the Backend's queries from the instrument service's status and turns the service's
 * futures into results. Set and Apply block in Outcome; a reconfiguration gets an id from
 * StartReconfigure, and its shared future waits in operations_, under mutex_, until Finish reads
 * it. Finish then erases the entry, so a repeated or unknown id returns true with result and error
 * untouched.
 */
#include "server/ServiceBackend.h"

#include "server/DeviceSerial.h"

namespace ombrix::server {

std::string ServiceBackend::Info() const {
  const service::Status status = service_.CurrentStatus();
  return status.state == service::State::kAbsent ? std::string() : status.info;
}

std::string ServiceBackend::Serial() const { return PortSerial(service_.Config().port); }

// Unusable maps to not ready; only online reaches the final return.
Backend::Readiness ServiceBackend::State() const {
  switch (service_.CurrentStatus().state) {
    case service::State::kAbsent:
      return Readiness::kAbsent;
    case service::State::kLoading:
      return Readiness::kLoading;
    case service::State::kUnusable:
      return Readiness::kNotReady;
    case service::State::kOnline:
      break;
  }
  return Readiness::kOnline;
}

handle::Result ServiceBackend::Outcome(std::future<service::Outcome> future, std::string* error) {
  service::Outcome outcome = future.get();
  if (!outcome.Ok()) *error = std::move(outcome.text);
  return outcome.result;
}

uint64_t ServiceBackend::StartReconfigure() {
  std::shared_future<service::Outcome> loading = service_.LoadImage().share();
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t id = nextOperation_++;
  operations_.emplace(id, std::move(loading));
  return id;
}

bool ServiceBackend::Finish(uint64_t operation, bool wait, handle::Result* result, std::string* error) {
  std::shared_future<service::Outcome> loading;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = operations_.find(operation);
    if (found == operations_.end()) return true;  // told already
    loading = found->second;
  }
  // A zero wait only polls: false leaves the operation for a later call.
  if (!wait && loading.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
  const service::Outcome& outcome = loading.get();
  *result = outcome.result;
  *error = outcome.text;
  std::lock_guard<std::mutex> lock(mutex_);
  operations_.erase(operation);
  return true;
}

}  // namespace ombrix::server
