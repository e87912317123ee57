// The VXI-11 server: core and abort channels over TCP for the instruments
// behind a Devices, and the portmapper registration that lets clients find
// the core channel.
//
// Portmapper: when a portmapper runs on this host, the core channel is
// registered with it (and unregistered on Close); when none runs and port
// 111 may be bound, the server answers the portmapper's NULL, GETPORT and
// DUMP itself on TCP and UDP (so broadcast discovery finds it); otherwise it
// logs one warning and serves the channels to clients that know the port.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vxi11/Device.h"

namespace ombrix::vxi11 {

enum class Portmap : uint8_t {
  kAuto,    // the system's portmapper, else our own on 111, else none
  kSystem,  // the system's portmapper only
  kOwn,     // our own on 111 only
  kNone,    // no registration: clients must be told the core port
};

struct ServerOptions {
  // Addresses for the core and abort channels; port 0 picks a free one.
  std::vector<boost::asio::ip::tcp::endpoint> listen;
  // Where the server's own portmapper listens when it runs one (port 111
  // of each listening address, unless a test moves it).
  uint16_t portmapPort = 111;
  Portmap portmap = Portmap::kAuto;
  // A peer for which this is false is closed at once.
  std::function<bool(const boost::asio::ip::address&)> allow;
  int maxLinks = 64;
  // One line per event worth an administrator's attention.
  std::function<void(const std::string&)> log;
};

class Server {
 public:
  Server(boost::asio::io_context& io, Devices& devices, ServerOptions options);
  ~Server();  // Close()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the channels and sets up the portmapper. False with a reason.
  bool Open(std::string* error);
  uint16_t CorePort() const;
  uint16_t AbortPort() const;
  // "system portmapper", "own portmapper on 111", or "no portmapper".
  std::string PortmapText() const;
  // Unregisters, closes every link (destroying their Link objects) and the
  // listening sockets. On the io_context's thread, or after it stopped.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrix::vxi11
