// Instruments that an ombrixd serves, named the way VISA names network
// instruments: "TCPIP::host::5025::SOCKET" (raw SCPI over TCP) and
// "TCPIP::host[::inst0][::INSTR]" (VXI-11; the device name defaults to
// inst0). A board number may follow TCPIP ("TCPIP0::..."), the words are
// matched without regard to case, and an IPv6 host is written in brackets
// ("TCPIP::[::1]::5025::SOCKET"). Pure text: no name is resolved here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ombrix::handle {

struct Resource {
  enum class Kind { kSocket, kInstr };
  Kind kind = Kind::kSocket;
  std::string host;    // without the brackets of an IPv6 address
  uint16_t port = 0;   // kSocket: the TCP port
  std::string device;  // kInstr: the VXI-11 device name
};

// Whether `text` is written as a resource ("<word>::...") rather than as a
// port name or a device path: the one test that sends a name to the network.
bool IsResourceName(std::string_view text);

// Parses a resource; false with a reason in *error for anything else
// ("TCPIP::host::SOCKET: a raw socket needs a port, as in
// TCPIP::host::5025::SOCKET").
bool ParseResource(std::string_view text, Resource* resource, std::string* error);

}  // namespace ombrix::handle
