// The SCPI server's network side on Boost.Asio: one io_context serves every
// instrument's raw socket clients (and whatever else the program runs on
// it: the VXI-11 server, see server/Links.h), on the one thread that calls
// Run().
//
// Instrument k (0-based) listens on port P + k of every listening address
// (P their own port; with P = 0 each instrument gets a free port of its
// own). Each is a Station (server/Station.h): the lines of its clients that
// wait for the instrument or the disk run on the station's worker thread,
// one at a time, and the network thread goes on serving everyone else;
// lines answered from memory (a query of the setup, the error queue,
// *IDN?) run at once on the network thread. One client's lines run in
// order, and it reads no further line until its line in progress ends.
//
// A raw client is one TCP connection: a session of its own, its input read
// in bounded chunks, its replies written as its lines end. Limits, each
// with its reaction: a line longer than maxLine queues -363 and the rest of
// the line is dropped; replies that pile up beyond maxOutput, unsent or
// gathered for the line in progress, drop the client; a client beyond
// maxClients is told so and closed; a client outside the allow list is
// closed at once. All are logged. While another client (a VXI-11 link)
// holds the instrument's lock, a raw client's lines wait for the unlock; if
// it leaves meanwhile it is dropped. TCP keepalive ends the connection of a
// peer that vanished without closing after about 90 s; a client that is
// there but quiet stays as long as it likes.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "server/Addresses.h"
#include "server/Commands.h"
#include "server/Station.h"

namespace ombrix::server {

struct ServerOptions {
  // The listening addresses of the first instrument; instrument k listens
  // on the same addresses, each port + k.
  std::vector<Endpoint> listen;
  AllowList allow;
  // Raw socket clients at once, of all instruments together.
  int maxClients = 16;
  std::size_t maxLine = 64 * 1024;
  // Replies held for a client: unsent, and those of its line in progress.
  std::size_t maxOutput = 1024 * 1024;
  // One line per event worth an administrator's attention.
  std::function<void(const std::string&)> log;
  // Told of every client and line, for the metrics; may be null.
  Meter* meter = nullptr;
};

class Server {
 public:
  // The instruments in order: the first is "inst0" on the listening ports.
  Server(boost::asio::io_context& io, ServerOptions options, const std::vector<Interpreter*>& instruments);
  Server(boost::asio::io_context& io, ServerOptions options, Interpreter& instrument)
      : Server(io, std::move(options), std::vector<Interpreter*>{&instrument}) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on every address of every instrument. False with a
  // reason ("Cannot listen on 127.0.0.1:5025: Address already in use").
  bool Open(std::string* error);
  // Instrument k's addresses with their ports as bound ("127.0.0.1:5025").
  std::vector<std::string> Addresses(std::size_t k = 0) const;

  std::size_t Size() const { return stations_.size(); }
  Station& At(std::size_t k) { return *stations_.at(k); }
  // By name ("inst1"); null when there is none.
  Station* Find(const std::string& name);

  // Runs the io_context on the calling thread until Stop(); then lets the
  // jobs in progress finish and closes every client and listening socket.
  void Run();
  // From any thread (not a signal handler: use a signal_set).
  void Stop();

  void Log(const std::string& line) const;

 private:
  class RawClient;
  struct Listener {
    std::size_t station;
    boost::asio::ip::tcp::acceptor acceptor;
  };

  void Accept(Listener& listener);
  void Admit(Listener& listener, boost::asio::ip::tcp::socket socket);
  void Remove(RawClient* client);
  void CloseAll();

  boost::asio::io_context& io_;
  ServerOptions options_;
  std::vector<std::unique_ptr<Station>> stations_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::unordered_set<std::shared_ptr<RawClient>> clients_;
};

}  // namespace ombrix::server
