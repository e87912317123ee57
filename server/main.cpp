// ombrixd: Ombrix-5 instruments served to SCPI clients over TCP (raw
// sockets and VXI-11), each over the instrument service that owns its port
// and its state file, all on one io_context.
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discovery/Publisher.h"
#include "discovery/Services.h"
#include "model/SetupStore.h"
#include "server/Commands.h"
#include "server/DeviceSerial.h"
#include "server/Options.h"
#include "server/Server.h"
#include "server/ServiceBackend.h"
#include "service/InstrumentService.h"
#include "web/Metrics.h"
#include "web/Security.h"
#include "web/WebServer.h"
#ifdef OMBRIXD_VXI11
#include "server/Links.h"
#include "vxi11/Server.h"
#endif

using namespace ombrix;

namespace {

std::mutex logMutex;

void Log(const std::string& line) {
  std::lock_guard<std::mutex> lock(logMutex);
  std::fprintf(stderr, "ombrixd: %s\n", line.c_str());
  std::fflush(stderr);
}

const char* LevelWord(service::LogLevel level) {
  return level == service::LogLevel::kError     ? "error: "
         : level == service::LogLevel::kWarning ? "warning: "
                                                : "";
}

// Exit status of a service that could not be made.
int Failure(handle::Result cause) {
  // Another program owns the port, or another server the state file: told
  // apart from a mistake in the options.
  if (cause == handle::Result::kPortBusy || cause == handle::Result::kBusy) return 3;
  return cause == handle::Result::kInvalid || cause == handle::Result::kNotSerial ? 2 : 1;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// The port of a bound address as Server::Addresses tells it
// ("127.0.0.1:5025", "[::1]:5025").
uint16_t PortOf(const std::string& address) {
  return static_cast<uint16_t>(std::strtoul(address.substr(address.rfind(':') + 1).c_str(), nullptr, 10));
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// The raw socket and VXI-11 clients' lines and connections, counted in the
// registry the web page's /metrics shows.
class MetricsMeter : public server::Meter {
 public:
  explicit MetricsMeter(web::Metrics& metrics) : metrics_(metrics) {}
  void Line(const char* front, bool error, double writeSeconds) override {
    metrics_.Request(front);
    if (error) metrics_.Error(front);
    if (writeSeconds >= 0) metrics_.Write(writeSeconds);
  }
  void Clients(const char* front, int delta) override { metrics_.Clients(front, delta); }

 private:
  web::Metrics& metrics_;
};

// An address as Asio takes it.
boost::asio::ip::tcp::endpoint AsioEndpoint(const server::Endpoint& endpoint) {
  boost::asio::ip::tcp::endpoint where;
  std::memcpy(where.data(), &endpoint.address, endpoint.length);
  where.resize(endpoint.length);
  return where;
}

// The MAC address and netmask of the interface that holds `address`, for the
// welcome page and the identification; left as they are when none does.
void InterfaceOf(const boost::asio::ip::address& address, web::Identity* identity) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  std::string interface;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !address.is_v4()) continue;
    const auto* own = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (ntohl(own->sin_addr.s_addr) != address.to_v4().to_uint()) continue;
    interface = entry->ifa_name;
    if (entry->ifa_netmask) {
      const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
      identity->subnetMask = boost::asio::ip::address_v4(ntohl(mask->sin_addr.s_addr)).to_string();
    }
  }
  for (const ifaddrs* entry = list; entry && !interface.empty(); entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET || interface != entry->ifa_name) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    if (link->sll_halen != 6) continue;
    char mac[18];
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", link->sll_addr[0], link->sll_addr[1],
                  link->sll_addr[2], link->sll_addr[3], link->sll_addr[4], link->sll_addr[5]);
    identity->macAddress = mac;
  }
  freeifaddrs(list);
}

// The clients the allow list lets in, as the VXI-11 server and the web page
// ask about them.
std::function<bool(const boost::asio::ip::address&)> AllowedBy(const server::AllowList& allow) {
  return [&allow](const boost::asio::ip::address& address) {
    const boost::asio::ip::tcp::endpoint peer(address, 0);
    return allow.Permits(peer.data());
  };
}

// The serial number *IDN? gives for the instrument on `port`.
std::string SerialOf(const std::string& port) {
  const std::string serial = server::PortSerial(port);
  return serial.empty() ? "0" : serial;
}

// The web page over the instruments, instrument k on raw port rawPort + k.
web::WebConfig WebConfigFor(const server::Config& config, const server::ServerOptions& serverOptions,
                            const service::Registry& instruments, uint16_t rawPort) {
  web::WebConfig webConfig;
  // The address clients reach the instruments at: the first listening one,
  // or this host's name where that is every address.
  const boost::asio::ip::address listenAddress = AsioEndpoint(serverOptions.listen.front()).address();
  const std::string host = listenAddress.is_unspecified() ? HostName() : listenAddress.to_string();
  for (std::size_t k = 0; k < instruments.Size(); ++k) {
    webConfig.instruments.push_back(
        {&instruments.At(k), web::AddressesOf(host, rawPort, static_cast<int>(k))});
  }
  webConfig.identity.serial = SerialOf(config.ports.front());
  webConfig.identity.version = OMBRIX_VERSION;
  webConfig.identity.description = "Ombrix-5 pulse generator, five channels";
  webConfig.identity.hostname = HostName();
  webConfig.identity.ipAddress = host;
  InterfaceOf(listenAddress, &webConfig.identity);
  webConfig.allow = AllowedBy(serverOptions.allow);
  webConfig.tlsCert = config.tlsCert;
  webConfig.tlsKey = config.tlsKey;
  webConfig.hostNames = {HostName()};
  webConfig.log = Log;
  return webConfig;
}

#ifdef OMBRIXD_VXI11
vxi11::Portmap PortmapOf(const std::string& word) {
  return word == "system" ? vxi11::Portmap::kSystem
         : word == "own"  ? vxi11::Portmap::kOwn
         : word == "none" ? vxi11::Portmap::kNone
                          : vxi11::Portmap::kAuto;
}
#endif

int Serve(const server::Config& config) {
  server::ServerOptions serverOptions;
  std::string error;
  if (!server::NetworkOptions(config, &serverOptions, &error)) {
    Log(error);
    return 2;
  }
  // The web page's address and password, checked before anything starts.
  server::Endpoint httpAt;
  std::string passwordHash;
  if (!config.http.empty()) {
    if (!server::ParseEndpoint(config.http, &httpAt, &error)) {
      Log("--http " + error);
      return 2;
    }
    if (!config.passwordFile.empty() && !web::ReadPasswordFile(config.passwordFile, &passwordHash, &error)) {
      Log(error);
      return 2;
    }
    const std::string refused =
        web::CheckListen(AsioEndpoint(httpAt).address().to_string(), !passwordHash.empty());
    if (!refused.empty()) {
      Log(refused);
      return 2;
    }
  }

  // Signals reach the network loop through the io_context; the set is in
  // place before any thread starts.
  // The metrics outlive the io_context: a connection's last handler, and
  // with it the connection, may go only when the io_context does.
  web::Metrics metrics;
  MetricsMeter meter(metrics);
  boost::asio::io_context io;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signal(SIGPIPE, SIG_IGN);

  service::Registry instruments;
  std::vector<std::unique_ptr<server::ServiceBackend>> backends;
  std::vector<std::unique_ptr<server::Interpreter>> interpreters;
  std::vector<server::Interpreter*> served;
  for (std::size_t k = 0; k < config.ports.size(); ++k) {
    service::ServiceConfig serviceConfig;
    serviceConfig.port = config.ports[k];
    serviceConfig.cfgFile = config.cfgFile;
    if (!config.states.empty()) serviceConfig.stateFile = config.states[k];
    const std::string stateName = server::StateFileName(config.ports[k]);
    serviceConfig.stateName = stateName.substr(0, stateName.size() - 4);  // without ".ini"
    serviceConfig.log = [](service::LogLevel level, const std::string& text) {
      Log(std::string(LevelWord(level)) + text);
    };
    handle::Result cause = handle::Result::kOk;
    std::unique_ptr<service::InstrumentService> instrument =
        service::InstrumentService::Create(serviceConfig, &error, &cause);
    if (!instrument) {
      Log(error);
      return Failure(cause);
    }
    backends.push_back(std::make_unique<server::ServiceBackend>(*instrument, model::SetupStore::Default()));
    interpreters.push_back(std::make_unique<server::Interpreter>(*backends.back(), OMBRIX_VERSION));
    served.push_back(interpreters.back().get());
    instruments.Add("inst" + std::to_string(k), std::move(instrument));
  }

  serverOptions.log = Log;
  serverOptions.meter = &meter;
  server::Server server(io, serverOptions, served);
  if (!server.Open(&error)) {
    Log(error);
    return 1;
  }
#ifdef OMBRIXD_VXI11
  server::Links links(server);
  std::unique_ptr<vxi11::Server> vxi;
  if (config.vxi11) {
    vxi11::ServerOptions options;
    for (const server::Endpoint& endpoint : serverOptions.listen) {
      boost::asio::ip::tcp::endpoint where = AsioEndpoint(endpoint);
      where.port(0);
      options.listen.push_back(where);
    }
    options.portmap = PortmapOf(config.portmap);
    options.allow = AllowedBy(serverOptions.allow);
    options.log = Log;
    vxi = std::make_unique<vxi11::Server>(io, links, options);
    if (!vxi->Open(&error)) {
      Log(error);
      return 1;
    }
  }
#endif

  const std::size_t count = instruments.Size();
  const uint16_t rawPort = PortOf(server.Addresses(0).front());

  // The web page, on the same io_context.
  std::unique_ptr<web::WebServer> webServer;
  if (!config.http.empty()) {
    web::WebConfig webConfig = WebConfigFor(config, serverOptions, instruments, rawPort);
    webConfig.endpoint = AsioEndpoint(httpAt);
    webConfig.passwordHash = passwordHash;
    webConfig.metrics = &metrics;
    try {
      webServer = std::make_unique<web::WebServer>(io, std::move(webConfig));
    } catch (const std::exception& failure) {
      Log(std::string("web page: ") + failure.what());
      return 1;
    }
    webServer->Start();
  }

  // mDNS: each instrument's raw socket, and the VXI-11 and LXI services,
  // announced only when clients beyond this host can reach them.
  bool beyondLoopback = false;
  for (const server::Endpoint& endpoint : serverOptions.listen)
    beyondLoopback |= !server::IsLoopback(reinterpret_cast<const sockaddr*>(&endpoint.address));
  std::unique_ptr<discovery::Publisher> mdns;
  if (config.mdns && beyondLoopback) {
    discovery::Offer offer;
    offer.name = "Ombrix-5 on " + HostName();
    for (std::size_t k = 0; k < count; ++k)
      offer.instruments.push_back({"Ombrix", "Ombrix-5", SerialOf(config.ports[k]), OMBRIX_VERSION});
    offer.rawPort = rawPort;
    // The web page only where it reaches beyond this host too.
    if (webServer && !server::IsLoopback(reinterpret_cast<const sockaddr*>(&httpAt.address)))
      offer.webPort = webServer->Port();
#ifdef OMBRIXD_VXI11
    // Discovery of VXI-11 goes through the portmapper on port 111.
    if (vxi && config.portmap != "none") offer.vxi11Port = 111;
#endif
    mdns = std::make_unique<discovery::Publisher>(Log);
    mdns->Publish(discovery::ServicesFor(offer));
  }

  for (std::size_t k = 0; k < count; ++k) {
    const service::ServiceConfig& used = instruments.At(k).Config();
    if (count == 1) {
      std::printf("ombrixd %s: instrument on %s, state in %s, FPGA image %s\n", OMBRIX_VERSION,
                  used.port.c_str(), used.stateFile.c_str(), used.cfgFile.c_str());
    } else {
      std::printf("ombrixd %s: inst%zu on %s, state in %s, FPGA image %s\n", OMBRIX_VERSION, k,
                  used.port.c_str(), used.stateFile.c_str(), used.cfgFile.c_str());
    }
  }
  std::string addresses;
  for (std::size_t k = 0; k < count; ++k) {
    addresses += (k == 0 ? "" : ", ") + Joined(server.Addresses(k));
    if (count > 1) addresses += " (inst" + std::to_string(k) + ")";
  }
  std::printf("listening on %s (clients: %s)\n", addresses.c_str(), serverOptions.allow.Text().c_str());
#ifdef OMBRIXD_VXI11
  if (vxi) {
    std::printf("VXI-11 on port %u (abort channel %u), devices inst0..inst%zu, %s\n", vxi->CorePort(),
                vxi->AbortPort(), count - 1, vxi->PortmapText().c_str());
  } else {
    std::printf("VXI-11: off (--no-vxi11)\n");
  }
#else
  std::printf("VXI-11: not built in\n");
#endif
  if (webServer) {
    std::printf("web page on %s://%s:%u/ (%s)\n", config.tlsCert.empty() ? "http" : "https",
                config.http.substr(0, config.http.rfind(':')).c_str(), webServer->Port(),
                passwordHash.empty() ? "changes open to loopback clients" : "changes need a login");
  } else {
    std::printf("web page: off (--no-http)\n");
  }
  std::fflush(stdout);

  signals.async_wait([&server](const boost::system::error_code& failed, int) {
    if (!failed) server.Stop();
  });
  server.Run();
  if (mdns) mdns->Stop();
  if (webServer) webServer->Stop();
#ifdef OMBRIXD_VXI11
  if (vxi) vxi->Close();
#endif
  // What the closing left behind in the io_context (the aborted reads and
  // writes of every connection, the web page's answers from its pool) runs
  // now, so that no connection outlives the instruments, stations and
  // metrics it counts on. Bounded: nothing starts anything new by then.
  signals.cancel();
  webServer.reset();
  io.restart();
  io.run_for(std::chrono::seconds(5));
  bool saved = true;
  for (std::size_t k = 0; k < count; ++k) {
    if (!instruments.At(k).Flush()) saved = false;
  }
  if (!saved) return 1;
  for (std::size_t k = 0; k < count; ++k)
    Log("stopped; state saved in " + instruments.At(k).Config().stateFile);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  server::Config config;
  std::string error;
  if (!server::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), &config, &error)) {
    std::fprintf(stderr, "ombrixd: %s\n\n%s", error.c_str(), server::kUsage);
    return 2;
  }
  if (config.help) {
    std::fputs(server::kUsage, stdout);
    return 0;
  }
  if (config.version) {
    std::printf("ombrixd %s\n", OMBRIX_VERSION);
    return 0;
  }
  if (config.hashPassword) return web::HashPasswordCommand(std::cin, std::cout, std::cerr);
  return Serve(config);
}
