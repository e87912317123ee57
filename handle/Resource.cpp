/*
 * Turns VISA-style network resource text into a Resource without resolving any name.
 * IsResourceName only looks for a "::" and no leading '/', so such text reaches ParseResource,
 * which refuses with a reason whatever it cannot read. ParseResource checks the interface word,
 * takes the host either in brackets or up to the next "::", splits the rest on "::" and picks the
 * kind by the number of fields and their last keyword. *resource is written only on success; each
 * failure sets *error to the whole input, ": " and the reason.
 */
#include "handle/Resource.h"

#include <vector>

#include "model/text/AsciiCase.h"

namespace ombrix::handle {
namespace {

using model::text::EqualIgnoringCase;

constexpr std::string_view kSeparator = "::";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!IsDigit(c)) return false;
  return true;
}

// A host name or IPv4 address: letters, digits, '.', '-', '_'.
bool ValidHostName(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host)
    if (!IsAlpha(c) && !IsDigit(c) && c != '.' && c != '-' && c != '_') return false;
  return true;
}

// An IPv6 address as written between brackets: hex digits, ':' and '.',
// with an optional zone ("%lo").
bool ValidIpv6(std::string_view host) {
  // Without a '%', zone is npos and address is the whole text. The address needs at least one ':',
  // so a bracketed name such as "host" is refused; "fe80::1%lo" splits into address "fe80::1" and
  // zone "lo", which must be a non-empty host name.
  const std::size_t zone = host.find('%');
  const std::string_view address = host.substr(0, zone);
  if (address.find(':') == std::string_view::npos) return false;
  for (char c : address) {
    const bool hex = IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.') return false;
  }
  return zone == std::string_view::npos || ValidHostName(host.substr(zone + 1));
}

// A VXI-11 device name: "inst0", "gpib0,5".
bool ValidDeviceName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!IsAlpha(c) && !IsDigit(c) && c != '_' && c != ',' && c != '.' && c != '-') return false;
  return true;
}

// Always yields at least one field: "5025::SOCKET" gives {"5025", "SOCKET"}, "inst0::" gives
// {"inst0", ""} and empty text gives {""}; the caller refuses the empty ones.
std::vector<std::string_view> Split(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t at = text.find(kSeparator);
    fields.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return fields;
    text.remove_prefix(at + kSeparator.size());
  }
}

}  // namespace

// The word before "::" is not checked here, so "GPIB0::12::INSTR" counts as a resource and is
// refused by ParseResource with its reason; a leading '/' keeps a path like "/tmp/odd::name"
// local.
bool IsResourceName(std::string_view text) {
  return !text.empty() && text.front() != '/' && text.find(kSeparator) != std::string_view::npos;
}

bool ParseResource(std::string_view text, Resource* resource, std::string* error) {
  const std::string quoted = std::string(text);
  auto fail = [&](const std::string& why) {
    *error = quoted + ": " + why;
    return false;
  };
  const std::size_t first = text.find(kSeparator);
  if (first == std::string_view::npos) return fail("not a resource (TCPIP::host::port::SOCKET)");
  std::string_view interface = text.substr(0, first);
  // The interface is "TCPIP" in any case, optionally followed by a board number of digits only:
  // "TCPIP0" and "tcpip3" pass, "TCPIPX" and "GPIB0" fail.
  if (interface.size() < 5 || !EqualIgnoringCase(interface.substr(0, 5), "TCPIP") ||
      (interface.size() > 5 && !AllDigits(interface.substr(5)))) {
    return fail("only network instruments can be reached: TCPIP::host::port::SOCKET or TCPIP::host::INSTR");
  }
  std::string_view rest = text.substr(first + kSeparator.size());

  Resource parsed;
  bool more = false;  // a separator follows the host
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return fail("the IPv6 address has no closing ']'");
    // rest[0] is '[', so close is at least 1; "[]" gives an empty host, which ValidIpv6 refuses
    // for lacking ':'.
    parsed.host = std::string(rest.substr(1, close - 1));
    if (!ValidIpv6(parsed.host)) return fail("\"" + parsed.host + "\" is not an IPv6 address");
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.substr(0, kSeparator.size()) != kSeparator) {
      return fail("'::' must follow the IPv6 address");
    }
    more = !rest.empty();
    if (more) rest.remove_prefix(kSeparator.size());
  } else {
    // An unbracketed IPv6 address stops at its first "::": "fe80::1::5025::SOCKET" gives host
    // "fe80" and three fields, refused as too many.
    const std::size_t end = rest.find(kSeparator);
    const std::string_view host = rest.substr(0, end);
    if (host.empty()) return fail("no host");
    if (!ValidHostName(host)) {
      return fail("\"" + std::string(host) + "\" is no host name or address (an IPv6 address goes in [])");
    }
    parsed.host = std::string(host);
    more = end != std::string_view::npos;
    rest = more ? rest.substr(end + kSeparator.size()) : std::string_view();
  }
  const std::vector<std::string_view> fields = more ? Split(rest) : std::vector<std::string_view>{};
  for (std::string_view field : fields)
    if (field.empty()) return fail("an empty field");

  const auto isWord = [](std::string_view field, std::string_view word) {
    return EqualIgnoringCase(field, word);
  };
  const std::string socketHint = "a raw socket needs a port, as in TCPIP::" + parsed.host + "::5025::SOCKET";
  // A digits-only name is refused as a port, so "host::5025" and "host::5025::INSTR" point to
  // ::SOCKET instead of naming a device "5025". Returns false with *error set, or true after
  // filling parsed.
  auto device = [&](std::string_view name) {
    if (AllDigits(name))
      return fail("\"" + std::string(name) + "\" is a port: add ::SOCKET for a raw socket");
    if (!ValidDeviceName(name)) return fail("\"" + std::string(name) + "\" is no device name (inst0)");
    parsed.kind = Resource::Kind::kInstr;
    parsed.device = std::string(name);
    return true;
  };

  if (fields.empty()) {
    parsed.kind = Resource::Kind::kInstr;
    parsed.device = "inst0";
  } else if (fields.size() == 1) {
    if (isWord(fields[0], "SOCKET")) return fail(socketHint);
    if (isWord(fields[0], "INSTR")) {
      parsed.kind = Resource::Kind::kInstr;
      parsed.device = "inst0";
    } else if (!device(fields[0])) {
      return false;
    }
  } else if (fields.size() == 2 && isWord(fields[1], "SOCKET")) {
    // At most five digits keep stoi within int and clear of out_of_range; the range test then
    // catches 0 and 65536 to 99999.
    if (!AllDigits(fields[0]) || fields[0].size() > 5) {
      return fail("\"" + std::string(fields[0]) + "\" is no port number");
    }
    const int port = std::stoi(std::string(fields[0]));
    if (port < 1 || port > 65535) return fail("port " + std::to_string(port) + " is not within 1..65535");
    parsed.kind = Resource::Kind::kSocket;
    parsed.port = static_cast<uint16_t>(port);
  } else if (fields.size() == 2 && isWord(fields[1], "INSTR")) {
    if (!device(fields[0])) return false;
  } else if (fields.size() == 2) {
    return fail("\"" + std::string(fields[1]) + "\" is neither SOCKET nor INSTR");
  } else {
    return fail("too many fields: TCPIP::host::port::SOCKET or TCPIP::host[::device]::INSTR");
  }
  *resource = std::move(parsed);
  return true;
}

}  // namespace ombrix::handle
