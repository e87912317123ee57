// What the web front says about the server and its instruments: plain data
// the caller fills (from *IDN?'s fields and the addresses it listens on).
#pragma once

#include <string>
#include <vector>

namespace ombrix::web {

struct Identity {
  std::string manufacturer = "Ombrix";
  std::string model = "Ombrix-5";
  std::string serial = "0";
  std::string version;      // the software's, as *IDN? gives it
  std::string description;  // "Ombrix-5 pulse generator, five channels"
  std::string hostname;
  std::string ipAddress;
  std::string subnetMask = "255.255.255.255";
  std::string macAddress = "00:00:00:00:00:00";
  std::string gateway = "0.0.0.0";
  bool dhcp = false;
};

// One instrument as clients address it.
struct InstrumentAddresses {
  std::string name;    // "inst0"
  std::string socket;  // "TCPIP::192.168.1.7::5025::SOCKET"
  std::string instr;   // "TCPIP::192.168.1.7::inst0::INSTR"
};

// The VISA address strings of instrument k of a server at `host` whose first
// raw socket port is `firstPort`: port firstPort + k and device "inst<k>".
InstrumentAddresses AddressesOf(const std::string& host, int firstPort, int k);

}  // namespace ombrix::web
