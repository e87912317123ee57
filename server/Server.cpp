#include "server/Server.h"

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

namespace ombrix::server {
namespace {

using boost::asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t kReadChunk = 16 * 1024;
// The kernel's share of a client's unsent replies: bounded, so that a
// client that does not read reaches maxOutput soon.
constexpr int kSendBuffer = 256 * 1024;
// A peer that vanished without closing (a crashed PC, a pulled cable) is
// probed after this long without traffic, then every kKeepInterval seconds;
// kKeepProbes unanswered probes end the connection, about 90 s in all. A
// client that is there but quiet answers the probes and stays.
constexpr int kKeepIdle = 60;
constexpr int kKeepInterval = 10;
constexpr int kKeepProbes = 3;
// A peer that vanished while replies were on their way to it is not probed
// (its connection is not idle): it ends when they have gone unacknowledged
// this long, instead of after the system's quarter of an hour of retries.
constexpr unsigned kUnackedLimitMs = 90 * 1000;

std::string Name(const tcp::endpoint& endpoint) { return FormatAddress(endpoint.data()); }

tcp::endpoint ToAsio(const Endpoint& endpoint, int portOffset) {
  tcp::endpoint result;
  std::memcpy(result.data(), &endpoint.address, endpoint.length);
  result.resize(endpoint.length);
  if (result.port() != 0) result.port(static_cast<uint16_t>(result.port() + portOffset));
  return result;
}

}  // namespace

// One TCP connection of a raw SCPI client.
class Server::RawClient : public Client {
 public:
  RawClient(Server& server, Station& station, tcp::socket socket, std::string peer)
      : Client(station, std::move(peer)), server_(server), socket_(std::move(socket)) {}

  void Start() { Read(); }
  void Close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    socket_.close(ignored);
  }
  void Resume() override {
    if (closed_ || !waiting_) return;
    waiting_ = false;
    Go();
  }

 private:
  std::shared_ptr<RawClient> Self() { return std::static_pointer_cast<RawClient>(shared_from_this()); }

  // Runs what can run, sends what is ready, reads on, or ends.
  void Go() {
    if (closed_) return;
    Process();
    Flush();
    if (Finished()) return End();
    Read();
  }

  void LineEnded() override { Go(); }

  // The worker sends what its line answered, unless the network thread is
  // still writing earlier replies (then those go first, from there). While
  // the worker has the client, the network thread neither writes to it nor
  // closes it.
  void Deliver() override {
    if (writing_ || gone_) return;
    std::string& out = session_.output;
    const ssize_t n = send(socket_.native_handle(), out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) out.erase(0, static_cast<std::size_t>(n));
  }

  // Closed when dropped, gone, or when it hung up once its last line ran
  // and its replies went out.
  bool Finished() const {
    if (Busy()) return false;
    if (!Dropped().empty() || gone_) return true;
    return ended_ && !waiting_ && !InLine() && !writing_ && session_.output.empty();
  }

  void End() {
    if (!Dropped().empty()) server_.Log("dropped " + Peer() + ": " + Dropped());
    Close();
    server_.Remove(this);
  }

  void Read() {
    // Input waits in bounded amounts while the client cannot run it.
    if (closed_ || reading_ || ended_ || input_.size() > Where().Limit().maxLine) return;
    reading_ = true;
    socket_.async_read_some(boost::asio::buffer(buffer_),
                            [self = Self()](const error_code& error, std::size_t n) {
                              self->reading_ = false;
                              if (self->closed_) return;
                              self->input_.append(self->buffer_.data(), n);
                              if (error == boost::asio::error::eof) {
                                self->ended_ = true;
                                // A last line without its LF is run and answered all the same.
                                if (!self->input_.empty() && self->input_.back() != '\n')
                                  self->input_.push_back('\n');
                                if (self->waiting_)
                                  self->Drop("it left while the instrument was locked by another client");
                              } else if (error) {
                                self->ended_ = true;  // reset by the peer: nothing more to run or send
                                self->gone_ = true;
                                self->input_.clear();
                              }
                              self->Go();
                            });
  }

  void Process() {
    std::size_t start = 0;
    const std::size_t maxLine = Where().Limit().maxLine;
    while (!Busy() && Dropped().empty() && !gone_) {
      const std::size_t lf = input_.find('\n', start + scanned_);
      if (lf == std::string::npos) {
        const std::size_t held = input_.size() - start;
        if (discarding_) {
          start = input_.size();
        } else if (held > maxLine) {
          session_.Error(kInputBufferOverrun,
                         "a line is longer than " + std::to_string(maxLine) + " bytes: it is dropped");
          discarding_ = true;
          start = input_.size();
        }
        scanned_ = input_.size() - start;
        break;
      }
      if (!discarding_ && !Where().FreeFor(this)) {
        // Nobody is left to answer once the lock is released.
        if (ended_) {
          Drop("it left while the instrument was locked by another client");
          break;
        }
        waiting_ = true;
        Where().Await(shared_from_this());
        break;
      }
      const std::string_view line(input_.data() + start, lf - start);
      start = lf + 1;
      scanned_ = 0;
      if (discarding_) {
        discarding_ = false;  // the end of the overlong line
        continue;
      }
      if (line.size() > maxLine) {
        session_.Error(kInputBufferOverrun,
                       "a line is longer than " + std::to_string(maxLine) + " bytes: it is dropped");
        continue;
      }
      StartLine(line);
    }
    input_.erase(0, start);
  }

  void Flush() {
    if (Busy() || writing_ || closed_ || session_.output.empty()) return;
    if (gone_) {
      session_.output.clear();
      return;
    }
    outgoing_.swap(session_.output);
    session_.output.clear();
    sending_ = outgoing_.size();
    writing_ = true;
    boost::asio::async_write(socket_, boost::asio::buffer(outgoing_),
                             [self = Self()](const error_code& error, std::size_t) {
                               self->writing_ = false;
                               self->sending_ = 0;
                               self->outgoing_.clear();
                               if (self->closed_) return;
                               // The peer is gone: what is left can never be delivered.
                               if (error) {
                                 self->ended_ = true;
                                 self->gone_ = true;
                               }
                               self->Go();
                             });
  }

  Server& server_;
  tcp::socket socket_;
  std::array<char, kReadChunk> buffer_;
  std::string input_;                 // received, not yet run
  std::size_t scanned_ = 0;           // bytes of input known to hold no LF
  bool discarding_ = false;           // dropping the rest of an overlong line
  std::string outgoing_;              // the replies being written
  bool reading_ = false;              // a read is on its way
  std::atomic<bool> writing_{false};  // outgoing_ is on its way (read by the worker)
  bool waiting_ = false;              // for another client's lock
  bool ended_ = false;                // the peer sent its last byte
  std::atomic<bool> gone_{false};     // the peer can receive nothing more (read by the worker)
  bool closed_ = false;
};

Server::Server(boost::asio::io_context& io, ServerOptions options,
               const std::vector<Interpreter*>& instruments)
    : io_(io), options_(std::move(options)) {
  Limits limits;
  limits.maxLine = options_.maxLine;
  limits.maxOutput = options_.maxOutput;
  for (std::size_t k = 0; k < instruments.size(); ++k) {
    stations_.push_back(
        std::make_unique<Station>(io_, "inst" + std::to_string(k), *instruments[k], limits, options_.meter));
  }
}

Server::~Server() {
  for (auto& station : stations_) station->StopWorker();
  CloseAll();
}

void Server::Log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

Station* Server::Find(const std::string& name) {
  for (auto& station : stations_) {
    if (station->Name() == name) return station.get();
  }
  return nullptr;
}

bool Server::Open(std::string* error) {
  for (std::size_t k = 0; k < stations_.size(); ++k) {
    for (const Endpoint& endpoint : options_.listen) {
      const tcp::endpoint where = ToAsio(endpoint, static_cast<int>(k));
      const std::string name = Name(where);
      auto listener = std::make_unique<Listener>(Listener{k, tcp::acceptor(io_)});
      error_code failed;
      tcp::acceptor& acceptor = listener->acceptor;
      acceptor.open(where.protocol(), failed);
      if (!failed) acceptor.set_option(tcp::acceptor::reuse_address(true), failed);
      // "[::]" takes IPv4 clients too; the allow list sees them as IPv4.
      if (!failed && where.protocol() == tcp::v6())
        acceptor.set_option(boost::asio::ip::v6_only(false), failed);
      if (!failed) acceptor.bind(where, failed);
      if (!failed) acceptor.listen(boost::asio::socket_base::max_listen_connections, failed);
      if (failed) {
        *error = "Cannot listen on " + name + ": " + std::strerror(failed.value());
        return false;
      }
      listeners_.push_back(std::move(listener));
    }
  }
  for (auto& listener : listeners_) Accept(*listener);
  return true;
}

std::vector<std::string> Server::Addresses(std::size_t k) const {
  std::vector<std::string> names;
  for (const auto& listener : listeners_) {
    error_code ignored;
    if (listener->station == k) names.push_back(Name(listener->acceptor.local_endpoint(ignored)));
  }
  return names;
}

void Server::Accept(Listener& listener) {
  listener.acceptor.async_accept([this, &listener](const error_code& error, tcp::socket socket) {
    if (error == boost::asio::error::operation_aborted || !listener.acceptor.is_open()) return;
    if (error) {
      Log("accept: " + error.message());
    } else {
      Admit(listener, std::move(socket));
    }
    Accept(listener);
  });
}

void Server::Admit(Listener& listener, tcp::socket socket) {
  error_code error;
  const tcp::endpoint peer = socket.remote_endpoint(error);
  if (error) return;  // gone already
  const std::string name = Name(peer);
  if (!options_.allow.Permits(peer.data())) {
    Log("refused " + name + ": not an allowed client (" + options_.allow.Text() + ")");
    return;
  }
  if (clients_.size() >= static_cast<std::size_t>(options_.maxClients)) {
    const std::string why = "too many clients (at most " + std::to_string(options_.maxClients) + ")";
    const std::string text = FormatError(kDeviceSpecificError, why) + "\n";
    [[maybe_unused]] const ssize_t n =
        send(socket.native_handle(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    Log("refused " + name + ": " + why);
    return;
  }
  const int fd = socket.native_handle();
  // Replies are small and awaited one by one: send each at once.
  socket.set_option(tcp::no_delay(true), error);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
  // A dead peer's connection ends (its read fails) and frees the place.
  socket.set_option(boost::asio::socket_base::keep_alive(true), error);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdle, sizeof kKeepIdle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepInterval, sizeof kKeepInterval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepProbes, sizeof kKeepProbes);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUnackedLimitMs, sizeof kUnackedLimitMs);
  auto client = std::make_shared<RawClient>(*this, *stations_[listener.station], std::move(socket), name);
  clients_.insert(client);
  client->Start();
}

void Server::Remove(RawClient* client) {
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (it->get() == client) {
      clients_.erase(it);
      return;
    }
  }
}

void Server::Run() {
  io_.run();
  // The jobs in progress finish; their ends are never run.
  for (auto& station : stations_) station->StopWorker();
  CloseAll();
}

void Server::Stop() { io_.stop(); }

void Server::CloseAll() {
  for (auto& listener : listeners_) {
    error_code ignored;
    listener->acceptor.close(ignored);
  }
  for (const auto& client : clients_) client->Close();
  clients_.clear();
}

}  // namespace ombrix::server
