#include "discovery/Services.h"

#include <string_view>

namespace ombrix::discovery {

namespace {

enum class Scope : uint8_t { kEachInstrument, kServer };

// One row per kind of service a server announces, in the order they go out.
// `port` gives the port for instrument k (kEachInstrument) or the server
// (k = 0), or nothing when the server does not offer that service.
struct ServiceKind {
  const char* type;
  Scope scope;
  std::optional<std::size_t> (*port)(const Offer& offer, std::size_t k);
};

constexpr ServiceKind kServiceKinds[] = {
    {"_scpi-raw._tcp", Scope::kEachInstrument,
     [](const Offer& offer, std::size_t k) -> std::optional<std::size_t> { return offer.rawPort + k; }},
    {"_vxi-11._tcp", Scope::kServer,
     [](const Offer& offer, std::size_t) -> std::optional<std::size_t> { return offer.vxi11Port; }},
    // An LXI browser opens the web page; without one, the raw socket is what
    // the instrument has to offer.
    {"_lxi._tcp", Scope::kServer,
     [](const Offer& offer, std::size_t) -> std::optional<std::size_t> {
       return offer.webPort ? *offer.webPort : offer.rawPort;
     }},
    {"_http._tcp", Scope::kServer,
     [](const Offer& offer, std::size_t) -> std::optional<std::size_t> { return offer.webPort; }},
};

// The TXT keys after "txtvers=1", each with its field.
struct TxtKey {
  const char* key;
  std::string Identity::*field;
};

constexpr TxtKey kTxtKeys[] = {
    {"Manufacturer", &Identity::manufacturer},
    {"Model", &Identity::model},
    {"SerialNumber", &Identity::serialNumber},
    {"FirmwareVersion", &Identity::firmwareVersion},
};

// The length of the UTF-8 character at the start of `text`, 0 when the
// bytes there are not one (bad lead byte, missing or bad continuation,
// overlong form, surrogate, beyond U+10FFFF).
std::size_t CharLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length;
  uint32_t code;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000)) return 0;
  if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
  return length;
}

// `text` as UTF-8 without control characters: each byte that does not
// belong to a character, and each control character, becomes '?'.
std::string CleanText(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = CharLength(text);
    const auto lead = static_cast<unsigned char>(text[0]);
    if (length == 0 || lead < 0x20 || lead == 0x7F) {
      clean += '?';
      text.remove_prefix(1);
    } else {
      clean.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return clean;
}

// Valid UTF-8 `text` cut to at most `limit` bytes, at a character boundary.
std::string CutText(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// "<digits>" as a number from 1 to 999999999 written without a leading 0.
std::optional<uint32_t> Counter(std::string_view digits) {
  if (digits.empty() || digits.size() > 9 || digits[0] == '0') return std::nullopt;
  uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value;
}

}  // namespace

std::string FitName(const std::string& name, std::size_t reserve) {
  const std::size_t limit = reserve < kMaxNameBytes ? kMaxNameBytes - reserve : 0;
  std::string fitted = CutText(CleanText(name), limit);
  return fitted.empty() ? CutText(kDefaultName, limit) : fitted;
}

std::string AlternativeName(const std::string& name) {
  std::string_view base = name;
  uint32_t next = 2;
  const std::size_t open = base.rfind(" (");
  if (!base.empty() && base.back() == ')' && open != std::string_view::npos) {
    if (const auto counter = Counter(base.substr(open + 2, base.size() - open - 3))) {
      base = base.substr(0, open);
      next = *counter + 1;
    }
  }
  const std::string suffix = " (" + std::to_string(next) + ")";
  return FitName(std::string(base), suffix.size()) + suffix;
}

std::vector<std::string> TxtRecords(const Identity& identity) {
  std::vector<std::string> txt{"txtvers=1"};
  for (const TxtKey& key : kTxtKeys) {
    const std::string prefix = std::string(key.key) + "=";
    txt.push_back(prefix + CutText(CleanText(identity.*key.field), kMaxTxtBytes - prefix.size()));
  }
  return txt;
}

std::vector<Service> ServicesFor(const Offer& offer) {
  std::vector<Service> services;
  if (offer.instruments.empty()) return services;
  const std::size_t count = offer.instruments.size();
  const auto add = [&](const ServiceKind& kind, std::size_t k, std::string name) {
    const std::optional<std::size_t> port = kind.port(offer, k);
    if (!port || *port == 0 || *port > 0xFFFF) return;
    services.push_back(
        {std::move(name), kind.type, static_cast<uint16_t>(*port), TxtRecords(offer.instruments[k])});
  };
  for (const ServiceKind& kind : kServiceKinds) {
    if (kind.scope == Scope::kServer) {
      add(kind, 0, FitName(offer.name));
      continue;
    }
    for (std::size_t k = 0; k < count; ++k) {
      const std::string suffix = count > 1 ? " inst" + std::to_string(k) : "";
      add(kind, k, FitName(offer.name, suffix.size()) + suffix);
    }
  }
  return services;
}

}  // namespace ombrix::discovery
