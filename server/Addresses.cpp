/*
 * Turns the server's address text into socket addresses and checks client addresses against an
 * allow-list. AddressBytes reduces any sockaddr to 4 or 16 raw bytes and unwraps IPv4 mapped into
 * IPv6. FormatAddress, IsLoopback, IsWildcard and AllowList::Permits all work on those bytes, so a
 * client reaching an IPv6 socket over IPv4 is judged as IPv4. ParseEndpoint and AllowList::Parse
 * share ParseHost, which takes only numeric addresses through inet_pton.
 */
#include "server/Addresses.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace ombrix::server {
namespace {

// The 4 or 16 address bytes of `address`, IPv4 in IPv6 turned back into
// IPv4. False for another family.
bool AddressBytes(const sockaddr* address, int* family, uint8_t bytes[16]) {
  // Only AF_INET and AF_INET6 are read, and each cast to the family's struct comes after sa_family
  // has said which one it is.
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    std::memcpy(bytes, &v4->sin_addr, 4);
    *family = AF_INET;
    return true;
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      std::memcpy(bytes, v6->sin6_addr.s6_addr + 12, 4);
      *family = AF_INET;
    } else {
      std::memcpy(bytes, v6->sin6_addr.s6_addr, 16);
      *family = AF_INET6;
    }
    return true;
  }
  return false;
}

// Digits only. The five-digit cap keeps `value` at most 99999 before the range check: "123456"
// fails on length, "65536" after the loop, and "05025" reads as 5025.
bool ParsePort(std::string_view text, uint16_t* port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// Used for prefix lengths: "/033" reads as 33 and is refused against an IPv4 limit of 32.
bool ParseNumber(std::string_view text, int max, int* value) {
  if (text.empty() || text.size() > 3) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  *value = v;
  return true;
}

// A bare numeric address into `bytes`; its family, or 0.
int ParseHost(std::string_view text, uint8_t bytes[16]) {
  // inet_pton needs a NUL-terminated string, which a string_view does not promise. IPv4 is tried
  // first.
  const std::string host(text);
  if (inet_pton(AF_INET, host.c_str(), bytes) == 1) return AF_INET;
  if (inet_pton(AF_INET6, host.c_str(), bytes) == 1) return AF_INET6;
  return 0;
}

// Whole bytes are compared with memcmp, then the leftover high bits of the next byte. For prefix
// 12, whole is 1, rest is 4 and the mask is 0xF0. Prefix 32 on IPv4 stops at rest 0 without
// reading a[4], and prefix 0 matches every address.
bool InPrefix(const uint8_t* a, const uint8_t* b, int prefix) {
  const int whole = prefix / 8;
  if (std::memcmp(a, b, static_cast<std::size_t>(whole)) != 0) return false;
  const int rest = prefix % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

// Text starting with '[' is a bracketed IPv6 address with an optional ":port". Text with exactly
// one ':' is IPv4:port. Anything else, with no colon or with the several colons of "::1", is a
// host alone on kDefaultTcpPort.
bool ParseEndpoint(std::string_view text, Endpoint* endpoint, std::string* error) {
  if (text.empty()) {
    *error = "an empty address";
    return false;
  }
  std::string_view host = text;
  uint16_t port = kDefaultTcpPort;
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) {
      *error = "\"" + std::string(text) + "\": no ']' after the IPv6 address";
      return false;
    }
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    // After ']' only nothing, or ':' and a port, may follow, so "[::1]x" and "[::1]:" are refused.
    if (!rest.empty() && (rest.front() != ':' || !ParsePort(rest.substr(1), &port))) {
      *error = "\"" + std::string(text) + "\": the port must be a number 0..65535";
      return false;
    }
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    const std::size_t colon = text.find(':');
    host = text.substr(0, colon);
    if (!ParsePort(text.substr(colon + 1), &port)) {
      *error = "\"" + std::string(text) + "\": the port must be a number 0..65535";
      return false;
    }
  }
  uint8_t bytes[16] = {};
  const int family = ParseHost(host, bytes);
  *endpoint = Endpoint{};
  if (family == AF_INET && text.front() != '[') {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&endpoint->address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    std::memcpy(&v4->sin_addr, bytes, 4);
    endpoint->length = sizeof(sockaddr_in);
    return true;
  }
  if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&endpoint->address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    std::memcpy(&v6->sin6_addr, bytes, 16);
    endpoint->length = sizeof(sockaddr_in6);
    return true;
  }
  *error = "\"" + std::string(text) + "\" is not ADDRESS:PORT with a numeric IPv4 or [IPv6] address";
  return false;
}

std::string FormatAddress(const sockaddr* address) {
  int family = 0;
  uint8_t bytes[16];
  if (!AddressBytes(address, &family, bytes)) return "?";
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, bytes, text, sizeof text);
  const uint16_t port = address->sa_family == AF_INET
                            ? ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port)
                            : ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  if (family == AF_INET6) return "[" + std::string(text) + "]:" + std::to_string(port);
  return std::string(text) + ":" + std::to_string(port);
}

bool IsLoopback(const sockaddr* address) {
  int family = 0;
  uint8_t bytes[16];
  if (!AddressBytes(address, &family, bytes)) return false;
  if (family == AF_INET) return bytes[0] == 127;
  static const uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(bytes, kLoopback6, 16) == 0;
}

bool IsWildcard(const sockaddr* address) {
  int family = 0;
  uint8_t bytes[16];
  if (!AddressBytes(address, &family, bytes)) return false;
  static const uint8_t kZero[16] = {};
  return std::memcmp(bytes, kZero, family == AF_INET ? 4 : 16) == 0;
}

// Entries are built into a local list, and *list is replaced only when every entry passes. Empty
// text or a stray comma gives an empty entry, which ParseHost refuses.
bool AllowList::Parse(std::string_view text, AllowList* list, std::string* error) {
  AllowList parsed;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t comma = text.find(',', begin);
    const std::string_view entry =
        text.substr(begin, comma == std::string_view::npos ? text.npos : comma - begin);
    const std::size_t slash = entry.find('/');
    Network network{};
    network.family = ParseHost(entry.substr(0, slash), network.bytes);
    const int bits = network.family == AF_INET ? 32 : 128;
    // Without "/n" the entry is one host: prefix 32 or 128.
    network.prefix = bits;
    if (network.family == 0 ||
        (slash != std::string_view::npos && !ParseNumber(entry.substr(slash + 1), bits, &network.prefix))) {
      *error = "\"" + std::string(entry) +
               "\" is not a network: use ADDRESS/PREFIX (10.0.0.0/8, fd00::/8) or ADDRESS";
      return false;
    }
    uint8_t masked[16];
    std::memcpy(masked, network.bytes, 16);
    for (int bit = network.prefix; bit < bits; ++bit)
      masked[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
    if (std::memcmp(masked, network.bytes, 16) != 0) {
      *error = "\"" + std::string(entry) + "\" has address bits set past its prefix length";
      return false;
    }
    parsed.networks_.push_back(network);
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  *list = std::move(parsed);
  return true;
}

bool AllowList::Permits(const sockaddr* address) const {
  // An empty list admits loopback clients only.
  if (networks_.empty()) return IsLoopback(address);
  int family = 0;
  uint8_t bytes[16];
  if (!AddressBytes(address, &family, bytes)) return false;
  // A client matches only networks of its own normalized family.
  for (const Network& network : networks_) {
    if (network.family == family && InPrefix(bytes, network.bytes, network.prefix)) return true;
  }
  return false;
}

std::string AllowList::Text() const {
  if (networks_.empty()) return "loopback only";
  std::string text;
  for (const Network& network : networks_) {
    char host[INET6_ADDRSTRLEN] = {};
    inet_ntop(network.family, network.bytes, host, sizeof host);
    text += (text.empty() ? "" : ",") + std::string(host) + "/" + std::to_string(network.prefix);
  }
  return text;
}

}  // namespace ombrix::server
