// What a server announces by DNS-SD, as plain data: the services of one
// server (raw SCPI per instrument, VXI-11, LXI, the web page), their TXT
// records and the instance names, including the name a clash moves to.
// Pure code, no I/O: the Publisher sends what these functions build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::discovery {

// The longest instance name DNS allows (one label) and the longest TXT string.
constexpr std::size_t kMaxNameBytes = 63;
constexpr std::size_t kMaxTxtBytes = 255;
// The instance name when the caller gives none.
constexpr const char* kDefaultName = "Ombrix-5";

// One instrument as it names itself (the fields of *IDN?).
struct Identity {
  std::string manufacturer;
  std::string model;
  std::string serialNumber;
  std::string firmwareVersion;
};

// One DNS-SD service: instance name, type ("_scpi-raw._tcp"), port and TXT
// strings ("key=value", in the order they are sent).
struct Service {
  std::string name;
  std::string type;
  uint16_t port = 0;
  std::vector<std::string> txt;

  bool operator==(const Service& other) const {
    return name == other.name && type == other.type && port == other.port && txt == other.txt;
  }
};

// What one server offers on the network.
struct Offer {
  // The instance name of the server's services (fitted by FitName).
  std::string name;
  // Instrument k speaks raw SCPI on rawPort + k.
  std::vector<Identity> instruments;
  uint16_t rawPort = 5025;
  // The VXI-11 portmapper's port (111) when the server speaks VXI-11.
  std::optional<uint16_t> vxi11Port;
  // The web page's port once the server has one.
  std::optional<uint16_t> webPort;
};

// The services of `offer`, one row of the service table after another:
// `_scpi-raw._tcp` for each instrument (named "<name> inst<k>" when there
// are several), then `_vxi-11._tcp`, `_lxi._tcp` (on the web page's port,
// else on instrument 0's raw port) and `_http._tcp` (only with a web page).
// The server-wide services carry instrument 0's TXT. A service whose port
// would be 0 or beyond 65535 is left out; no instrument, no services.
std::vector<Service> ServicesFor(const Offer& offer);

// The TXT strings of one instrument: `txtvers=1` first, then Manufacturer,
// Model, SerialNumber, FirmwareVersion. Bytes that are not UTF-8 and
// control characters become '?'; a value too long for one TXT string is cut
// at a character boundary.
std::vector<std::string> TxtRecords(const Identity& identity);

// `name` as an instance name: bytes that are not UTF-8 and control
// characters become '?', cut at a character boundary so that `reserve`
// more bytes still fit in kMaxNameBytes; empty (or nothing left), kDefaultName.
std::string FitName(const std::string& name, std::size_t reserve = 0);

// The name to try after `name` clashed with another on the network:
// "Name" -> "Name (2)", "Name (2)" -> "Name (3)", the base cut so that the
// result fits in kMaxNameBytes.
std::string AlternativeName(const std::string& name);

}  // namespace ombrix::discovery
