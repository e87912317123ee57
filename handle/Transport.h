// How a remote instrument's messages travel: one message out, one reply in.
// Two kinds: raw SCPI over a TCP socket (a message is a line) and VXI-11 (a
// message ends with END). A failed transfer closes the connection, so that a
// late reply is never taken for the next one; the next Send connects again.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "handle/Generator.h"
#include "handle/Resource.h"

namespace ombrix::handle {

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one message (without its terminator). kNoReply when the server
  // went away or took too long, kNoDevice when it cannot be reached,
  // kBusy when another client holds the instrument.
  virtual Result Send(std::string_view message, std::string* error) = 0;
  // Receives one reply (without its terminator); kNoReply after the
  // time-out.
  virtual Result Receive(std::string* reply, std::string* error) = 0;
};

// Connects to what `resource` names: kNoDevice, with a reason, when nothing
// answers there (connection refused, unknown host), kNoReply when the
// connection timed out. Every later transfer waits at most `timeout`.
std::unique_ptr<Transport> ConnectSocket(const Resource& resource, std::chrono::milliseconds timeout,
                                         Result* cause, std::string* error);
// The same over VXI-11, where this build has a VXI-11 client (kInvalid
// with a reason where it has not).
std::unique_ptr<Transport> ConnectVxi11(const Resource& resource, std::chrono::milliseconds timeout,
                                        Result* cause, std::string* error);

}  // namespace ombrix::handle
