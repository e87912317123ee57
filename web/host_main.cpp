// ombrix-web-host: the web front alone over instrument services, for tests
// and benchmarks until ombrixd embeds it. Prints "http <port>" once it
// listens and serves until SIGTERM or SIGINT.
//
//   ombrix-web-host --port DEVICE [--port DEVICE ...] [--fpga FILE]
//                   [--http ADDR:PORT] [--password-file FILE]
//                   [--tls-cert FILE --tls-key FILE] [--setups DIR]
//   ombrix-web-host --hash-password < password
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "web/Security.h"
#include "web/WebServer.h"

using namespace ombrix;

namespace {

// Prints the reason and the usage text to stderr, then returns 2 so that main can hand it back as
// the exit status; failures after parsing return 1 instead.
int Usage(const std::string& why) {
  std::cerr
      << "ombrix-web-host: " << why
      << "\nusage: ombrix-web-host --port DEVICE... [--fpga FILE] [--http ADDR:PORT] [--password-file FILE]"
         " [--tls-cert FILE --tls-key FILE] [--setups DIR] | --hash-password\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> ports;
  std::string fpga, http = "127.0.0.1:0", passwordFile, cert, key, setups;
  // Every option except --hash-password takes the next argument as its value, so a flag given last
  // is rejected with "needs a value".
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // --hash-password runs at once, reads from stdin and returns that command's result, so no
    // other option matters.
    if (a == "--hash-password") return web::HashPasswordCommand(std::cin, std::cout, std::cerr);
    if (i + 1 >= argc) return Usage(a + " needs a value");
    const std::string v = argv[++i];
    if (a == "--port") {
      // --port can repeat, and each device becomes its own instrument service below.
      ports.push_back(v);
    } else if (a == "--fpga") {
      fpga = v;
    } else if (a == "--http") {
      http = v;
    } else if (a == "--password-file") {
      passwordFile = v;
    } else if (a == "--tls-cert") {
      cert = v;
    } else if (a == "--tls-key") {
      key = v;
    } else if (a == "--setups") {
      setups = v;
    } else {
      return Usage("unknown option " + a);
    }
  }
  if (ports.empty()) return Usage("no --port");
  const std::size_t colon = http.rfind(':');
  if (colon == std::string::npos) return Usage("--http takes ADDR:PORT");
  std::string address = http.substr(0, colon);
  if (address.size() > 1 && address.front() == '[') address = address.substr(1, address.size() - 2);
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(address, ec);
  if (ec) return Usage("not an address: " + address);

  web::WebConfig config;
  config.endpoint = {ip, static_cast<unsigned short>(std::stoi(http.substr(colon + 1)))};
  if (!passwordFile.empty()) {
    std::string error;
    if (!web::ReadPasswordFile(passwordFile, &config.passwordHash, &error)) {
      std::cerr << "ombrix-web-host: " << error << "\n";
      return 1;
    }
  }
  // CheckListen is told the address and whether a password hash was loaded, and it returns a
  // non-empty reason when the server must not start.
  if (const std::string why = web::CheckListen(address, !config.passwordHash.empty()); !why.empty()) {
    std::cerr << "ombrix-web-host: " << why << "\n";
    return 1;
  }
  config.tlsCert = cert;
  config.tlsKey = key;
  config.setupFolder = setups;
  config.log = [](const std::string& text) { std::cerr << text << std::endl; };

  std::vector<std::unique_ptr<service::InstrumentService>> services;
  for (std::size_t k = 0; k < ports.size(); ++k) {
    service::ServiceConfig sc;
    sc.port = ports[k];
    sc.cfgFile = fpga;
    sc.keepState = false;
    sc.settleAfterImage = std::chrono::milliseconds(0);
    sc.log = [](service::LogLevel, const std::string& text) { std::cerr << text << std::endl; };
    std::string error;
    auto s = service::InstrumentService::Create(sc, &error);
    // If any device fails, startup stops with exit 1, and the unique_ptrs destroy the services
    // already created.
    if (!s) {
      std::cerr << "ombrix-web-host: " << ports[k] << ": " << error << "\n";
      return 1;
    }
    services.push_back(std::move(s));
    // The config holds raw pointers. The services vector is declared before the server and
    // outlives it, so the pointers stay valid while the server runs.
    config.instruments.push_back(
        {services.back().get(), web::AddressesOf(address, 5025, static_cast<int>(k))});
  }
  // The buffer is zeroed and gethostname gets one byte less than its size, so the name stays
  // NUL-terminated even if it is truncated.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  config.identity.hostname = host;
  config.identity.ipAddress = address;
  config.identity.version = OMBRIX_VERSION;
  config.identity.description = "Ombrix-5 pulse generator, five channels";
  config.hostNames = {host};

  boost::asio::io_context io;
  try {
    // Failures in construction or Start are caught below and give exit 1.
    web::WebServer server(io, config);
    server.Start();
    boost::asio::signal_set signals(io, SIGTERM, SIGINT);
    // The handler captures the server by reference, which is sound because io.run() returns inside
    // this same scope.
    signals.async_wait([&](const boost::system::error_code&, int) { server.Stop(); });
    // Port() reports the port that was actually bound, which is needed when 0 was requested;
    // std::endl flushes the line so a parent process reading the pipe sees it at once.
    std::cout << "http " << server.Port() << std::endl;
    io.run();
  } catch (const std::exception& e) {
    std::cerr << "ombrix-web-host: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
