// An instrument that an ombrixd serves, reached by a resource name
// (Resource.h): the Generator's calls as SCPI messages over a Transport,
// each followed by the server's error query, so that every call gets the
// server's verdict in the same round trip. One client's state: calls must
// be serialised by the caller (the Generator does).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "handle/Generator.h"
#include "handle/Transport.h"
#include "model/Setup.h"

namespace ombrix::handle {

class Remote {
 public:
  // How long one exchange may take: a setting waits for the server's
  // instrument.
  static constexpr std::chrono::milliseconds kTimeout{5000};

  // Connects to the server `name` names and checks that it serves an
  // Ombrix-5: kInvalid for a name that is no resource, kNoDevice when
  // nothing or something else answers there, kNoReply when it does not
  // answer in time.
  static std::unique_ptr<Remote> Open(const std::string& name, Result* cause, std::string* error,
                                      std::chrono::milliseconds timeout = kTimeout);
  Remote(std::string name, std::unique_ptr<Transport> transport);

  const std::string& Name() const { return name_; }

  // The instrument's text (SYSTem:INFO?); kNoReply while the server's
  // instrument is not online.
  Result Info(std::string* text, std::string* error);
  // Sets the values, one message each, in order; stops at the first the
  // server refuses (*done tells how many went through).
  Result Set(const std::vector<std::pair<int, double>>& values, std::string* error, std::size_t* done);
  // One parameter as the server holds it (times as whole ticks).
  Result Get(int index, double* value, std::string* error);
  // Every parameter, in one exchange.
  Result GetAll(model::Setup* setup, std::string* error);

 private:
  // Sends `message` with the error query after it; on success *values holds
  // the replies to the message's `queries` queries.
  Result Exchange(const std::string& message, std::size_t queries, std::vector<std::string>* values,
                  std::string* error);

  const std::string name_;
  std::unique_ptr<Transport> transport_;
};

}  // namespace ombrix::handle
