// Raw SCPI over TCP on Boost.Asio: blocking calls built from asynchronous
// operations that the io_context runs for at most the time-out.
#include <boost/asio.hpp>

#include "handle/Transport.h"

namespace ombrix::handle {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The longest reply line taken; a server that sends more without a line
// end is not ours.
constexpr std::size_t kMaxReply = 1 << 20;

// Holds one TCP connection whose io_context runs only inside RunFor, so each public call blocks
// until its one asynchronous operation ends or the time-out passes. A failure or time-out closes
// the socket, and the next Send connects again.
class SocketTransport final : public Transport {
 public:
  SocketTransport(const Resource& resource, std::chrono::milliseconds timeout)
      : host_(resource.host), port_(std::to_string(resource.port)), timeout_(timeout) {}

  // Closes any old connection first, then resolves and connects, each step under its own time-out.
  Result Connect(std::string* error) {
    Close();
    // would_block marks a handler that has not run yet; the handler overwrites it with the real
    // result.
    boost::system::error_code failure = asio::error::would_block;
    tcp::resolver::results_type endpoints;
    resolver_.async_resolve(host_, port_,
                            [&](const boost::system::error_code& ec, tcp::resolver::results_type r) {
                              failure = ec;
                              endpoints = std::move(r);
                            });
    if (!RunFor()) return TimedOut("looking up " + host_, error);
    if (failure) return Failed(Result::kNoDevice, "cannot find " + host_ + ": " + failure.message(), error);
    failure = asio::error::would_block;
    asio::async_connect(socket_, endpoints,
                        [&](const boost::system::error_code& ec, const tcp::endpoint&) { failure = ec; });
    if (!RunFor()) return TimedOut("connecting to " + Where(), error);
    if (failure)
      return Failed(Result::kNoDevice, "cannot connect to " + Where() + ": " + failure.message(), error);
    // Nagle's delay is turned off so that each short command goes out at once.
    socket_.set_option(tcp::no_delay(true), failure);
    connected_ = true;
    return Result::kOk;
  }

  Result Send(std::string_view message, std::string* error) override {
    if (!connected_) {
      const Result connected = Connect(error);
      if (connected != Result::kOk) return connected;
    }
    // The line is kept in a member so that its buffer outlives the asynchronous write.
    out_.assign(message);
    out_ += '\n';
    boost::system::error_code failure = asio::error::would_block;
    asio::async_write(socket_, asio::buffer(out_),
                      [&](const boost::system::error_code& ec, std::size_t) { failure = ec; });
    if (!RunFor()) return TimedOut("sending to " + Where(), error);
    if (failure) return Failed(Result::kNoReply, "sending to " + Where() + ": " + failure.message(), error);
    return Result::kOk;
  }

  Result Receive(std::string* reply, std::string* error) override {
    // Unlike Send, Receive does not reconnect.
    if (!connected_) return Failed(Result::kNoReply, Where() + ": not connected", error);
    boost::system::error_code failure = asio::error::would_block;
    std::size_t length = 0;
    // Bytes past the newline stay in in_ for the next Receive; a line longer than kMaxReply ends
    // in an error, which closes the connection.
    asio::async_read_until(socket_, asio::dynamic_buffer(in_, kMaxReply), '\n',
                           [&](const boost::system::error_code& ec, std::size_t n) {
                             failure = ec;
                             length = n;
                           });
    if (!RunFor()) return TimedOut("waiting for a reply from " + Where(), error);
    if (failure == asio::error::eof)
      return Failed(Result::kNoReply, Where() + " closed the connection", error);
    if (failure) return Failed(Result::kNoReply, "reading from " + Where() + ": " + failure.message(), error);
    // length counts the '\n', so length - 1 drops it; a '\r' before it is dropped too, so
    // "1.0\r\n" gives "1.0".
    reply->assign(in_, 0, length - 1);
    if (!reply->empty() && reply->back() == '\r') reply->pop_back();
    in_.erase(0, length);
    return Result::kOk;
  }

 private:
  std::string Where() const {
    return (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" + port_;
  }

  // Runs the started operation; false when it did not end in time (it is
  // then cancelled and the connection closed).
  bool RunFor() {
    // restart is needed because the previous run left the context stopped. stopped() is true only
    // when the context ran out of work, that is when the handler has run.
    io_.restart();
    io_.run_for(timeout_);
    if (io_.stopped()) return true;
    // Closing cancels the pending operation; run() then lets its handler finish, since that
    // handler refers to the caller's locals.
    Close();
    io_.restart();
    io_.run();  // the cancelled handlers
    return false;
  }

  // Clearing in_ drops a partial reply, so a new connection never reads bytes left from the old
  // one.
  void Close() {
    boost::system::error_code ignored;
    resolver_.cancel();
    socket_.close(ignored);
    in_.clear();
    connected_ = false;
  }

  Result Failed(Result result, std::string text, std::string* error) {
    Close();
    *error = std::move(text);
    return result;
  }

  // No Close here: RunFor has already closed the connection.
  Result TimedOut(const std::string& what, std::string* error) {
    *error = what + ": no answer within " + std::to_string(timeout_.count()) + " ms";
    return Result::kNoReply;
  }

  // io_ is declared first so that it outlives the resolver and socket bound to it.
  asio::io_context io_;
  tcp::resolver resolver_{io_};
  tcp::socket socket_{io_};
  const std::string host_, port_;
  const std::chrono::milliseconds timeout_;
  std::string out_, in_;
  bool connected_ = false;
};

}  // namespace

// Connects at once, so the caller gets either a connected transport or nullptr with *cause and
// *error set.
std::unique_ptr<Transport> ConnectSocket(const Resource& resource, std::chrono::milliseconds timeout,
                                         Result* cause, std::string* error) {
  auto transport = std::make_unique<SocketTransport>(resource, timeout);
  *cause = transport->Connect(error);
  if (*cause != Result::kOk) return nullptr;
  return transport;
}

}  // namespace ombrix::handle
