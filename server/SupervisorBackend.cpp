/*
 * Answers the status queries from the supervisor's current status: connected only while online,
 * and no info text while absent.
 */
#include "SupervisorBackend.h"

#include <stdexcept>

namespace ombrix::server {

using State = handle::Supervisor::State;

bool SupervisorBackend::Connected() const { return supervisor_.CurrentStatus().state == State::kOnline; }

std::string SupervisorBackend::Info() const {
  const handle::Supervisor::Status status = supervisor_.CurrentStatus();
  return status.state == State::kAbsent ? std::string() : status.info;
}

}  // namespace ombrix::server
