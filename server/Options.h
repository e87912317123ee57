// ombrixd's command line and where its state file goes by default. Pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/Server.h"

namespace ombrix::server {

extern const char kUsage[];

struct Config {
  // The instruments, in order (at least one): instrument k is VXI-11 device
  // "inst<k>" and listens on each listening port + k.
  std::vector<std::string> ports;
  std::vector<std::string> listen = {"127.0.0.1:5025"};
  std::string allow;  // "" when not given
  // One state file per instrument, in their order, or none for the default.
  std::vector<std::string> states;
  std::string cfgFile;
  int maxClients = 16;
  bool vxi11 = true;
  // Announce the services by mDNS (through avahi-daemon) when listening
  // beyond loopback.
  bool mdns = true;
  // The web page: where it listens ("" with --no-http), HTTPS with both TLS
  // files, and the file of the password hash that changes need.
  std::string http = "127.0.0.1:8080";
  std::string tlsCert, tlsKey;
  std::string passwordFile;
  bool hashPassword = false;
  std::string portmap = "auto";  // auto, system, own or none
  bool help = false;
  bool version = false;
};

// Reads the arguments after the program name ("--opt value" or
// "--opt=value"). False with the reason for anything it cannot take.
bool ParseCommandLine(const std::vector<std::string>& args, Config* config, std::string* error);

// The listening addresses and the allow list. A listening address that is
// not loopback needs an allow list: false, saying why, without one.
bool NetworkOptions(const Config& config, ServerOptions* options, std::string* error);

// "ombrixd-<port>.ini", the port made a file name: letters, digits, '-',
// '_' and '.' kept, every other character '_', a leading '/' dropped
// ("/dev/ttyUSB0" -> "ombrixd-dev_ttyUSB0.ini").
std::string StateFileName(std::string_view port);

}  // namespace ombrix::server
