/*
 * Turns ombrixd's arguments into a Config, derives the network settings from it, and names an
 * instrument's default state file. ParseCommandLine fills a fresh Config and writes the caller's
 * only on success. It checks each option as it is read and the rules that span options at the end,
 * except when help, version or password hashing was asked for. NetworkOptions is meant to run on a
 * Config that parsed. It turns the allow list and every listening address into ServerOptions and
 * refuses addresses the allow list or the port range cannot cover. StateFileName is independent of
 * both.
 */
#include "server/Options.h"

#include <arpa/inet.h>

namespace ombrix::server {

// The help text; the option names, defaults and exit statuses it lists are the ones the parser and
// Config in this program use.
const char kUsage[] =
    "Usage: ombrixd --port NAME|PATH [--port NAME|PATH ...] [--listen ADDR:PORT ...]\n"
    "               [--allow CIDR,...] [--state FILE ...] [--cfg-file FPGA] [--max-clients N]\n"
    "               [--portmap auto|system|own|none] [--no-vxi11] [--no-mdns]\n"
    "               [--http ADDR:PORT | --no-http] [--tls-cert FILE --tls-key FILE]\n"
    "               [--password-file FILE]\n"
    "       ombrixd --hash-password < password\n"
    "Serves Ombrix-5 instruments to SCPI clients over TCP: raw socket (port 5025)\n"
    "and VXI-11 (TCPIP::host::inst0::INSTR), and to browsers (a web page to look\n"
    "and control, a JSON API, Prometheus metrics).\n"
    "\n"
    "  --port NAME|PATH    an instrument: COM1..COM4, USB1..USB4 or a device path; give\n"
    "                      it once per instrument. Instrument k (0 for the first) is\n"
    "                      VXI-11 device inst<k> and raw socket port P + k, P the port\n"
    "                      of --listen\n"
    "  --listen ADDR:PORT  where to listen (default 127.0.0.1:5025; IPv6 as [::1]:5025;\n"
    "                      port 0 picks free ones, printed at start); may be given\n"
    "                      more than once, each address with its ports P + k\n"
    "  --allow CIDR,...    the networks clients may come from (10.0.0.0/8, fd00::/8, or\n"
    "                      single addresses); without it, loopback clients only. A\n"
    "                      listening address that is not loopback needs it.\n"
    "  --state FILE        where an instrument's setup is kept between runs: none, or\n"
    "                      one per --port in the same order (default\n"
    "                      $XDG_STATE_HOME/Ombrix/ombrixd-<port>.ini for each)\n"
    "  --cfg-file FPGA     the FPGA image (default: the front panel's, Ombrix.fpga\n"
    "                      beside its settings file or in <prefix>/share/ombrix)\n"
    "  --max-clients N     raw socket clients at once, all instruments together\n"
    "                      (default 16); the place of a client whose computer stopped\n"
    "                      answering is freed after about 90 s\n"
    "  --portmap MODE      how VXI-11 clients find the server: auto (default) registers\n"
    "                      with the system's portmapper when one runs, else answers\n"
    "                      on port 111 itself when it may bind it, else warns once;\n"
    "                      system and own only that way; none not at all\n"
    "  --no-vxi11          raw sockets only\n"
    "  --no-mdns           no mDNS announcements; without this option, a server that\n"
    "                      listens beyond loopback announces each instrument's raw\n"
    "                      socket, VXI-11 and LXI services through avahi-daemon\n"
    "  --http ADDR:PORT    where the web page listens (default 127.0.0.1:8080; port 0\n"
    "                      picks a free one); beyond loopback it needs --password-file\n"
    "  --no-http           no web page\n"
    "  --tls-cert FILE, --tls-key FILE\n"
    "                      HTTPS with this certificate and key (PEM); plain HTTP on\n"
    "                      the same port is then redirected to it\n"
    "  --password-file FILE\n"
    "                      a crypt(3) hash, as --hash-password prints it: every change\n"
    "                      from the web (page, API, WebSocket) then needs a login\n"
    "  --hash-password     reads a password as one line on standard input and prints\n"
    "                      its hash for --password-file (a blank one is refused)\n"
    "  --help, --version\n"
    "\n"
    "Every client has its own error queue and status registers. A VXI-11 link's\n"
    "lock holds its instrument against every other client, raw sockets included,\n"
    "until it unlocks or the link ends.\n"
    "\n"
    "A new state file starts from the setup the instrument runs (or, without an FPGA\n"
    "image, the safe setup: nothing runs); *RST applies the safe setup. A damaged\n"
    "state file is kept as FILE.bad and the server starts safe.\n"
    "\n"
    "Exit status: 0 stopped by a signal, the state saved; 1 the state could not be\n"
    "saved, or the network or a state file failed; 2 a mistake in the options or\n"
    "a port that is no serial device; 3 a port is held by another program, or a\n"
    "state file by another server.\n"
    "\n"
    "SIGTERM or SIGINT saves the state and ends the server.\n";

namespace {

// Takes plain decimal digits only, with no sign, space or exponent. At most six of them keep v at
// or below 999999, so the sum cannot overflow an int before the range check. "016" gives 16, while
// "", "-1" and "1e3" fail; *value is left alone on failure.
bool ParseCount(const std::string& text, int min, int max, int* value) {
  if (text.empty() || text.size() > 6) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < min || v > max) return false;
  *value = v;
  return true;
}

}  // namespace

bool ParseCommandLine(const std::vector<std::string>& args, Config* config, std::string* error) {
  // A default Config, so every option not given keeps its default, and an error returns before
  // *config is touched.
  Config parsed;
  // Whether a --listen was seen yet; the first one replaces the default address instead of adding
  // to it.
  bool listenGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool hasValue = false;
    // Only an argument starting with "--" is split, at its first '='. "--allow=a=b" gives name
    // "--allow" and value "a=b". A value taken with args[++i] is consumed before the loop reaches
    // it, so it is never split.
    const std::size_t eq = name.find('=');
    if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "--help" || name == "--version" || name == "--no-vxi11" || name == "--no-mdns" ||
        name == "--no-http" || name == "--hash-password") {
      // "--no-vxi11=1" is refused rather than silently ignoring the value.
      if (hasValue) {
        *error = name + " takes no value";
        return false;
      }
      if (name == "--help") parsed.help = true;
      if (name == "--version") parsed.version = true;
      if (name == "--no-vxi11") parsed.vxi11 = false;
      if (name == "--no-mdns") parsed.mdns = false;
      // Clearing http lets a later "--http ADDR" set it again; between --no-http and --http the
      // last one given wins.
      if (name == "--no-http") parsed.http.clear();
      if (name == "--hash-password") parsed.hashPassword = true;
      continue;
    }
    // Options given once per instrument or address gather their values.
    std::vector<std::string>* list = nullptr;
    if (name == "--port") list = &parsed.ports;
    if (name == "--listen") list = &parsed.listen;
    if (name == "--state") list = &parsed.states;
    std::string* target = nullptr;
    if (name == "--allow") target = &parsed.allow;
    if (name == "--cfg-file") target = &parsed.cfgFile;
    if (name == "--portmap") target = &parsed.portmap;
    if (name == "--http") target = &parsed.http;
    if (name == "--tls-cert") target = &parsed.tlsCert;
    if (name == "--tls-key") target = &parsed.tlsKey;
    if (name == "--password-file") target = &parsed.passwordFile;
    std::string count;
    // --max-clients is read into a local string first, so its number is checked by ParseCount
    // after the value is taken.
    if (name == "--max-clients") target = &count;
    if (target == nullptr && list == nullptr) {
      *error = "unknown option " + args[i];
      return false;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        *error = name + " needs a value";
        return false;
      }
      // The next argument is taken whatever it is: "--port --listen" gives the port "--listen" and
      // consumes both.
      value = args[++i];
    }
    // "--port=" and an empty next argument are refused alike.
    if (value.empty()) {
      *error = name + " needs a value";
      return false;
    }
    if (list == &parsed.listen && !listenGiven) {
      parsed.listen.clear();  // the default gives way
      listenGiven = true;
    }
    if (list != nullptr) list->push_back(value);
    if (target != nullptr) *target = value;
    // Only for --max-clients is count filled; "0" or "1001" fail with the text as given.
    if (name == "--max-clients" && !ParseCount(count, 1, 1000, &parsed.maxClients)) {
      *error = "--max-clients takes a number 1..1000, not " + count;
      return false;
    }
    if (name == "--portmap" && value != "auto" && value != "system" && value != "own" && value != "none") {
      *error = "--portmap takes auto, system, own or none, not " + value;
      return false;
    }
  }
  // Help, version and password hashing return before the checks below, so "--help" alone succeeds
  // without any --port.
  if (parsed.help || parsed.version || parsed.hashPassword) {
    *config = std::move(parsed);
    return true;
  }
  if (parsed.ports.empty()) {
    *error = "--port is needed: the instrument's port (COM1..COM4, USB1..USB4 or a device path)";
    return false;
  }
  // Either no --state at all, when each instrument gets its default file, or exactly one per
  // --port; two states for three ports fail.
  if (!parsed.states.empty() && parsed.states.size() != parsed.ports.size()) {
    *error = "--state is given " + std::to_string(parsed.states.size()) + " times for " +
             std::to_string(parsed.ports.size()) + " instruments: give it once per --port, or not at all";
    return false;
  }
  // Both TLS files or neither; one alone is refused.
  if (parsed.tlsCert.empty() != parsed.tlsKey.empty()) {
    *error = "--tls-cert and --tls-key go together: HTTPS needs the certificate and its key";
    return false;
  }
  *config = std::move(parsed);
  return true;
}

bool NetworkOptions(const Config& config, ServerOptions* options, std::string* error) {
  // Left empty when --allow is absent; the parser's error text gets the option name in front.
  AllowList allow;
  if (!config.allow.empty() && !AllowList::Parse(config.allow, &allow, error)) {
    *error = "--allow " + *error;
    return false;
  }
  std::vector<Endpoint> endpoints;
  for (const std::string& listen : config.listen) {
    Endpoint endpoint;
    if (!ParseEndpoint(listen, &endpoint, error)) {
      *error = "--listen " + *error;
      return false;
    }
    // endpoint.address holds the parsed socket address; its family decides which structure the
    // port is read from below.
    const auto* address = reinterpret_cast<const sockaddr*>(&endpoint.address);
    if (!IsLoopback(address) && config.allow.empty()) {
      *error = "--listen " + listen +
               " is not a loopback address: name the clients that may connect with --allow CIDR[,CIDR...]"
               " (laboratory hardware is never opened to a whole network by accident)";
      // Returns with *options still unchanged, since options is written only after every endpoint
      // has passed.
      return false;
    }
    const unsigned port =
        ntohs(address->sa_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(address)->sin6_port
                                             : reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    // Instrument k listens on port + k. With port 65534 and 3 instruments the last is 65536, which
    // is refused; with 2 it is 65535, which passes. Port 0 is exempt because free ports are picked
    // at start.
    if (port != 0 && port + config.ports.size() - 1 > 65535) {
      *error = "--listen " + listen + ": the ports of " + std::to_string(config.ports.size()) +
               " instruments run past 65535";
      return false;
    }
    endpoints.push_back(endpoint);
  }
  // All fields are written only after every check has passed.
  options->listen = std::move(endpoints);
  options->allow = std::move(allow);
  options->maxClients = config.maxClients;
  return true;
}

std::string StateFileName(std::string_view port) {
  // Only one leading '/' is dropped: "//x" gives "ombrixd-_x.ini", and "USB1" gives
  // "ombrixd-USB1.ini".
  if (!port.empty() && port.front() == '/') port.remove_prefix(1);
  std::string name = "ombrixd-";
  for (char c : port) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
    // Each byte outside the kept set, a multibyte character's bytes included, becomes its own '_'.
    name.push_back(keep ? c : '_');
  }
  return name + ".ini";
}

}  // namespace ombrix::server
