// The portmapper's protocol (program 100000, version 2) as far as a VXI-11
// server answers it for itself: NULL, GETPORT and DUMP over a fixed table
// of mappings. SET and UNSET are refused (false): nobody registers with us
// over the network. Pure code: one call record in, one reply record out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vxi11/Xdr.h"

namespace ombrix::vxi11::portmap {

constexpr uint32_t kProgram = 100000;
constexpr uint32_t kVersion = 2;
constexpr uint32_t kProtoTcp = 6;
constexpr uint32_t kProtoUdp = 17;

enum class Proc : uint32_t { kNull = 0, kSet = 1, kUnset = 2, kGetPort = 3, kDump = 4, kCallIt = 5 };

struct Mapping {
  uint32_t program = 0;
  uint32_t version = 0;
  uint32_t protocol = 0;
  uint32_t port = 0;
  bool Decode(XdrReader& in);
  void Encode(XdrWriter& out) const;
  bool operator==(const Mapping& o) const {
    return program == o.program && version == o.version && protocol == o.protocol && port == o.port;
  }
};

// The reply to one call record, or "" when the record is no call at all
// (nothing can be answered: a stream peer is then cut off, a datagram
// dropped).
std::string Answer(std::string_view call, const std::vector<Mapping>& table);

// A DUMP reply's list, for the client side and the tests.
bool DecodeDump(XdrReader& in, std::vector<Mapping>* table);

}  // namespace ombrix::vxi11::portmap
