// The web front: HTTP/1.1 and WebSocket on the caller's Asio io_context
// (Boost.Beast), HTTPS when given a certificate and key (then a plain HTTP
// request on the same port is redirected to it).
//
//   /, /lxi                  the welcome page (read-only)
//   /lxi/identification      the identification XML
//   /control/<k>             instrument k's control page
//   /api/...                 the JSON API (Routes.h lists it)
//   /ws                      setup and status of every instrument, pushed
//   /metrics                 Prometheus text
//
// Looking is open to every allowed client. With a password hash every
// change (page, API, WebSocket) needs a login; without one changes are
// open, which the caller allows only on loopback (CheckListen).
//
// Threads: the sessions run on the io_context (one strand each, so it may
// be run by several threads); the instruments' calls, which may wait for
// the instrument, and password checks run on a small pool of the server's
// own. The services must outlive the server.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/InstrumentService.h"
#include "web/Identity.h"
#include "web/Metrics.h"

namespace ombrix::web {

struct WebInstrument {
  service::InstrumentService* service = nullptr;
  InstrumentAddresses addresses;
};

struct WebConfig {
  boost::asio::ip::tcp::endpoint endpoint{boost::asio::ip::make_address("127.0.0.1"), 8080};
  std::vector<WebInstrument> instruments;
  Identity identity;
  // Which clients may connect; empty: every one.
  std::function<bool(const boost::asio::ip::address&)> allow;
  int maxClients = 64;  // connections at one time, pages and sockets together
  // A crypt(3) hash (ReadPasswordFile); empty: no login, changes open.
  std::string passwordHash;
  // PEM files; both given: HTTPS.
  std::string tlsCert, tlsKey;
  // Where named setups live; "" the per-user folder (model::SetupStore).
  std::string setupFolder;
  // Host header names accepted besides IP addresses and "localhost".
  std::vector<std::string> hostNames;
  // The registry /metrics shows, shared with the other fronts; null: the
  // server's own.
  Metrics* metrics = nullptr;
  // Never given a secret.
  std::function<void(const std::string&)> log;
};

class WebServer {
 public:
  // Binds and listens; throws std::runtime_error saying why it cannot (the
  // address is taken, a TLS file does not load).
  WebServer(boost::asio::io_context& io, WebConfig config);
  // Stop(), then waits for the pool.
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Starts accepting (on the io_context's threads).
  void Start();
  // The port it listens on (the one the system chose for port 0).
  unsigned short Port() const;
  // Stops accepting and closes every connection; the io_context's run()
  // then returns once nothing else keeps it busy. Call it on a thread that
  // runs the io_context or while it does not run.
  void Stop();
  Metrics& metrics();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace ombrix::web
