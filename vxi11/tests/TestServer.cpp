// A VXI-11 server of fake instruments for the tests that drive it with
// other programs (PyVISA, lxi) or inside network namespaces.
//
//   vxi11_test_server [--listen ADDRESS] [--portmap auto|system|own|none]
//                     [--portmap-port N] [--devices N]
//
// Prints "core <port> abort <port> portmap <how>" once it serves, logs to
// standard error, and ends when its standard input closes.
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "vxi11/Server.h"
#include "vxi11/tests/FakeDevices.h"

namespace asio = boost::asio;
using ombrix::vxi11::Portmap;

int main(int argc, char** argv) {
  ombrix::vxi11::ServerOptions options;
  std::string listen = "127.0.0.1";
  int devices = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--listen") {
      listen = value;
    } else if (flag == "--portmap-port") {
      options.portmapPort = static_cast<uint16_t>(std::stoi(value));
    } else if (flag == "--devices") {
      devices = std::stoi(value);
    } else if (flag == "--portmap") {
      const char* names[] = {"auto", "system", "own", "none"};
      const Portmap modes[] = {Portmap::kAuto, Portmap::kSystem, Portmap::kOwn, Portmap::kNone};
      bool known = false;
      for (int k = 0; k < 4; ++k) {
        if (value == names[k]) {
          options.portmap = modes[k];
          known = true;
        }
      }
      if (!known) {
        std::cerr << "unknown --portmap " << value << "\n";
        return 2;
      }
    } else {
      std::cerr << "unknown option " << flag << "\n";
      return 2;
    }
  }
  asio::io_context io;
  ombrix::vxi11::testing::FakeDevices fakes(io, devices);
  options.listen = {asio::ip::tcp::endpoint(asio::ip::make_address(listen), 0)};
  options.log = [](const std::string& line) { std::cerr << line << std::endl; };
  ombrix::vxi11::Server server(io, fakes, options);
  std::string error;
  if (!server.Open(&error)) {
    std::cerr << error << "\n";
    return 1;
  }
  std::printf("core %u abort %u portmap %s\n", server.CorePort(), server.AbortPort(),
              server.PortmapText().c_str());
  std::fflush(stdout);

  asio::posix::stream_descriptor in(io, ::dup(STDIN_FILENO));
  char byte;
  std::function<void()> watch = [&] {
    in.async_read_some(asio::buffer(&byte, 1), [&](boost::system::error_code ec, std::size_t) {
      if (ec) {
        server.Close();
        in.close();
        return;
      }
      watch();
    });
  };
  watch();
  io.run();
  return 0;
}
