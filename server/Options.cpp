#include "server/Options.h"

namespace ombrix::server {

const char kUsage[] =
    "Usage: ombrixd --port NAME|PATH [--listen ADDR:PORT] [--allow CIDR,...] [--state FILE]\n"
    "               [--cfg-file FPGA] [--max-clients N]\n"
    "Serves one Ombrix-5 to SCPI clients over TCP (raw socket, port 5025).\n"
    "\n"
    "  --port NAME|PATH    the instrument: COM1..COM4, USB1..USB4 or a device path\n"
    "  --listen ADDR:PORT  where to listen (default 127.0.0.1:5025; IPv6 as [::1]:5025;\n"
    "                      port 0 picks a free one, printed at start)\n"
    "  --allow CIDR,...    the networks clients may come from (10.0.0.0/8, fd00::/8, or\n"
    "                      single addresses); without it, loopback clients only. A\n"
    "                      listening address that is not loopback needs it.\n"
    "  --state FILE        where the setup is kept between runs (default\n"
    "                      $XDG_STATE_HOME/Ombrix/ombrixd-<port>.ini)\n"
    "  --cfg-file FPGA     the FPGA image (default: the front panel's, Ombrix.fpga\n"
    "                      beside its settings file or in <prefix>/share/ombrix)\n"
    "  --max-clients N     clients at once (default 16); the place of a client whose\n"
    "                      computer stopped answering is freed after about 90 s\n"
    "  --help, --version\n"
    "\n"
    "A new state file starts from the setup the instrument runs (or, without an FPGA\n"
    "image, the safe setup: nothing runs); *RST applies the safe setup. A damaged\n"
    "state file is kept as FILE.bad and the server starts safe.\n"
    "\n"
    "Exit status: 0 stopped by a signal, the state saved; 1 the state could not be\n"
    "saved, or the network or the state file failed; 2 a mistake in the options or\n"
    "a port that is no serial device; 3 the port is held by another program, or the\n"
    "state file by another server.\n"
    "\n"
    "SIGTERM or SIGINT saves the state and ends the server.\n";

namespace {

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
  Config parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool hasValue = false;
    const std::size_t eq = name.find('=');
    if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "--help" || name == "--version") {
      (name == "--help" ? parsed.help : parsed.version) = true;
      continue;
    }
    std::string* target = nullptr;
    if (name == "--port") target = &parsed.port;
    if (name == "--listen") target = &parsed.listen;
    if (name == "--allow") target = &parsed.allow;
    if (name == "--state") target = &parsed.state;
    if (name == "--cfg-file") target = &parsed.cfgFile;
    std::string count;
    if (name == "--max-clients") target = &count;
    if (target == nullptr) {
      *error = "unknown option " + args[i];
      return false;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        *error = name + " needs a value";
        return false;
      }
      value = args[++i];
    }
    if (value.empty()) {
      *error = name + " needs a value";
      return false;
    }
    *target = value;
    if (name == "--max-clients" && !ParseCount(count, 1, 1000, &parsed.maxClients)) {
      *error = "--max-clients takes a number 1..1000, not " + count;
      return false;
    }
  }
  if (parsed.port.empty() && !parsed.help && !parsed.version) {
    *error = "--port is needed: the instrument's port (COM1..COM4, USB1..USB4 or a device path)";
    return false;
  }
  *config = std::move(parsed);
  return true;
}

bool NetworkOptions(const Config& config, ServerOptions* options, std::string* error) {
  Endpoint endpoint;
  if (!ParseEndpoint(config.listen, &endpoint, error)) {
    *error = "--listen " + *error;
    return false;
  }
  AllowList allow;
  if (!config.allow.empty() && !AllowList::Parse(config.allow, &allow, error)) {
    *error = "--allow " + *error;
    return false;
  }
  const auto* address = reinterpret_cast<const sockaddr*>(&endpoint.address);
  if (!IsLoopback(address) && config.allow.empty()) {
    *error = "--listen " + config.listen +
             " is not a loopback address: name the clients that may connect with --allow CIDR[,CIDR...]"
             " (laboratory hardware is never opened to a whole network by accident)";
    return false;
  }
  options->listen = {endpoint};
  options->allow = std::move(allow);
  options->maxClients = config.maxClients;
  return true;
}

std::string StateFileName(std::string_view port) {
  if (!port.empty() && port.front() == '/') port.remove_prefix(1);
  std::string name = "ombrixd-";
  for (char c : port) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
    name.push_back(keep ? c : '_');
  }
  return name + ".ini";
}

}  // namespace ombrix::server
