// discovery-publish: announces the services of a made-up server through
// avahi-daemon until its standard input closes, printing the publisher's
// log lines. The mDNS tests run it where they will later run the server.
//
//   discovery-publish --name NAME [--instruments N] [--raw-port P]
//                     [--vxi11-port P] [--web-port P] [--serial S] [--firmware V]
#include <iostream>
#include <string>

#include "discovery/Publisher.h"
#include "discovery/Services.h"

namespace {

using ombrix::discovery::Identity;
using ombrix::discovery::Offer;
using ombrix::discovery::Publisher;

int Usage(const std::string& why) {
  std::cerr << "discovery-publish: " << why
            << "\nusage: discovery-publish --name NAME [--instruments N] [--raw-port P] [--vxi11-port P]"
               " [--web-port P] [--serial S] [--firmware V]\n";
  return 2;
}

// A number from 0 to 65535.
bool Number(const std::string& text, uint16_t* number) {
  try {
    std::size_t used = 0;
    const unsigned long value = std::stoul(text, &used);
    if (used != text.size() || value > 0xFFFF) return false;
    *number = static_cast<uint16_t>(value);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Offer offer;
  Identity identity{"Ombrix", "Ombrix-5", "0", "1.0.0"};
  uint16_t instruments = 1;
  for (int i = 1; i < argc; i += 2) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return Usage(option + " needs a value");
    const std::string value = argv[i + 1];
    uint16_t port = 0;
    bool ok = true;
    if (option == "--name") {
      offer.name = value;
    } else if (option == "--serial") {
      identity.serialNumber = value;
    } else if (option == "--firmware") {
      identity.firmwareVersion = value;
    } else if (option == "--instruments") {
      ok = Number(value, &instruments);
    } else if (option == "--raw-port") {
      ok = Number(value, &offer.rawPort);
    } else if (option == "--vxi11-port") {
      ok = Number(value, &port);
      offer.vxi11Port = port;
    } else if (option == "--web-port") {
      ok = Number(value, &port);
      offer.webPort = port;
    } else {
      ok = false;
    }
    if (!ok) return Usage("bad option " + option + " " + value);
  }
  for (uint16_t k = 0; k < instruments; ++k) offer.instruments.push_back(identity);

  Publisher publisher([](const std::string& line) { std::cout << line << std::endl; });
  publisher.Publish(ServicesFor(offer));
  std::string line;
  while (std::getline(std::cin, line)) {
    // Runs until its standard input closes.
  }
  publisher.Stop();
  std::cout << "stopped" << std::endl;
  return 0;
}
