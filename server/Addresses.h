// Network addresses as the server's command line names them: the address to
// listen on and the networks clients may come from. Pure text and address
// arithmetic (inet_pton, no name lookup, no socket).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::server {

inline constexpr uint16_t kDefaultTcpPort = 5025;

struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// "127.0.0.1:5025", "[::1]:5025", or an address alone ("127.0.0.1", "::1",
// "[::1]") for port 5025. Port 0 lets the system pick a free one. Numeric
// addresses only. False with a reason in *error.
bool ParseEndpoint(std::string_view text, Endpoint* endpoint, std::string* error);

// "127.0.0.1:5025" or "[::1]:5025"; an IPv4 address mapped into IPv6 is
// shown as IPv4.
std::string FormatAddress(const sockaddr* address);

// 127.0.0.0/8, ::1, and IPv4 loopback mapped into IPv6.
bool IsLoopback(const sockaddr* address);
// The unspecified address (0.0.0.0, ::): every interface.
bool IsWildcard(const sockaddr* address);

// The networks clients may come from.
class AllowList {
 public:
  // Loopback clients only.
  AllowList() = default;
  // "10.0.0.0/8,192.168.1.7,::1,fd00::/8": networks, and single addresses
  // for a host. False with a reason in *error for anything else (a prefix
  // length beyond the address, bits set past the prefix, an empty entry).
  static bool Parse(std::string_view text, AllowList* list, std::string* error);

  // The client may connect: it lies in one of the networks, or, with no
  // list given, it is a loopback address. IPv4 clients reaching an IPv6
  // socket (::ffff:a.b.c.d) are matched as IPv4.
  bool Permits(const sockaddr* address) const;
  bool LoopbackOnly() const { return networks_.empty(); }
  std::string Text() const;

 private:
  struct Network {
    int family;  // AF_INET or AF_INET6
    uint8_t bytes[16];
    int prefix;
  };
  std::vector<Network> networks_;
};

}  // namespace ombrix::server
