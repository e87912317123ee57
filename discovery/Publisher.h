// Announces services by mDNS/DNS-SD through the host's avahi-daemon, from a
// thread of its own beside the caller's event loop.
//
//   discovery::Publisher mdns([](const std::string& line) { ... });
//   mdns.Publish(discovery::ServicesFor(offer));
//   ...
//   mdns.Stop();  // or the destructor: the services are withdrawn
//
// The daemon is not required: without it (or without the system bus) the
// publisher logs one line and waits; when the daemon comes, or comes back
// after a restart, everything is published again. A name that another host
// (or another program here) already uses moves to "Name (2)", "Name (3)" ...,
// one log line each time. Services that share an instance name are
// published together and renamed together.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "discovery/Services.h"

namespace ombrix::discovery {

class Publisher {
 public:
  // One line per event worth an administrator's attention (daemon missing,
  // services published, a name taken, a failure). Called on the publisher's
  // thread, or on the caller's inside Publish(), with the publisher's lock
  // held: it must not call back into the Publisher.
  using Log = std::function<void(const std::string&)>;

  // Starts the publisher's thread; never waits for the daemon.
  explicit Publisher(Log log);
  ~Publisher();  // Stop()
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Replaces what is announced by `services` (an empty list withdraws
  // everything). Names are fitted with FitName. The publisher's thread takes
  // the list: the caller never waits on the bus or the daemon; without a
  // daemon the list waits for one. Not after Stop().
  void Publish(std::vector<Service> services);

  // The services as announced now, each under the name it has after any
  // clash (the name asked for until the daemon has answered).
  std::vector<Service> Current() const;

  // Withdraws everything and ends the thread (waiting for a call to the bus
  // that the thread is in to end). Idempotent; not from Log.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrix::discovery
