/*
 * Builds text documents from identity and instrument data: VISA address strings, the LXI
 * identification XML and the welcome HTML page. Every value taken from Identity or an instrument
 * passes through EscapeMarkup. Tags, labels and attribute names are literals. Element writes one
 * indented, escaped element, and both documents list instruments in vector order.
 */
#include "web/Pages.h"

namespace ombrix::web {

InstrumentAddresses AddressesOf(const std::string& host, int firstPort, int k) {
  const std::string name = "inst" + std::to_string(k);
  // An IPv6 address in a VISA string goes in brackets.
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return {name, "TCPIP::" + h + "::" + std::to_string(firstPort + k) + "::SOCKET",
          "TCPIP::" + h + "::" + name + "::INSTR"};
}

std::string EscapeMarkup(std::string_view text) {
  std::string out;
  // Reserves the unescaped size; escaping only adds to it.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        // The numeric form of the apostrophe reads the same in HTML and XML.
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// indent sets the nesting: two spaces for children of LXIDevice, four inside Interface.
void Element(std::string* out, const char* name, const std::string& text, const char* indent = "  ") {
  *out += indent;
  *out += '<';
  *out += name;
  *out += '>';
  *out += EscapeMarkup(text);
  *out += "</";
  *out += name;
  *out += ">\n";
}

}  // namespace

std::string IdentificationXml(const Identity& id, const std::vector<InstrumentAddresses>& instruments,
                              const std::string& baseUrl) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<LXIDevice xmlns=\"http://www.lxistandard.org/InstrumentIdentification/1.0\""
      " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n";
  Element(&out, "Manufacturer", id.manufacturer);
  Element(&out, "Model", id.model);
  Element(&out, "SerialNumber", id.serial);
  Element(&out, "FirmwareRevision", id.version);
  Element(&out, "ManufacturerDescription", id.description);
  Element(&out, "HomepageURL", baseUrl + "/");
  Element(&out, "UserDescription", id.description);
  Element(&out, "IdentificationURL", baseUrl + "/lxi/identification");
  // A colon in the address marks it as IPv6 for IPType. Anything else, including an empty address,
  // reports IPv4.
  const bool v6 = id.ipAddress.find(':') != std::string::npos;
  out += "  <Interface xsi:type=\"NetworkInformation\" InterfaceType=\"LXI\" IPType=\"";
  out += v6 ? "IPv6" : "IPv4";
  out += "\" InterfaceName=\"eth0\">\n";
  // Each instrument contributes two address strings, the socket form before the INSTR form.
  for (const InstrumentAddresses& a : instruments) {
    Element(&out, "InstrumentAddressString", a.socket, "    ");
    Element(&out, "InstrumentAddressString", a.instr, "    ");
  }
  Element(&out, "Hostname", id.hostname, "    ");
  Element(&out, "IPAddress", id.ipAddress, "    ");
  Element(&out, "SubnetMask", id.subnetMask, "    ");
  Element(&out, "MACAddress", id.macAddress, "    ");
  Element(&out, "Gateway", id.gateway, "    ");
  Element(&out, "DHCPEnabled", id.dhcp ? "true" : "false", "    ");
  Element(&out, "AutoIPEnabled", "false", "    ");
  out += "  </Interface>\n";
  Element(&out, "LXIVersion", "1.4");
  out += "</LXIDevice>\n";
  return out;
}

std::string WelcomeHtml(const Identity& id, const std::vector<WelcomeInstrument>& instruments) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width\">"
      "<title>" +
      EscapeMarkup(id.manufacturer + " " + id.model) +
      "</title><link rel=\"stylesheet\" href=\"/static/style.css\"></head>\n<body>\n"
      "<header><h1>" +
      EscapeMarkup(id.manufacturer + " " + id.model) +
      "</h1><nav><a href=\"/\">Welcome</a> <a href=\"/lxi/identification\">Identification</a>"
      " <a href=\"/metrics\">Metrics</a></nav></header>\n<main>\n<table class=\"facts\">\n";
  // label and id are literals placed unescaped; only the value is escaped. Here id is the HTML id
  // attribute, and inside the lambda it hides the Identity.
  const auto row = [&out](const char* label, const char* id, const std::string& value) {
    out += "<tr><th>";
    out += label;
    out += "</th><td id=\"";
    out += id;
    out += "\">" + EscapeMarkup(value) + "</td></tr>\n";
  };
  row("Manufacturer", "manufacturer", id.manufacturer);
  row("Model", "model", id.model);
  row("Serial number", "serial", id.serial);
  row("Description", "description", id.description);
  row("Software version", "version", id.version);
  row("Host name", "hostname", id.hostname);
  row("IP address", "ip", id.ipAddress);
  row("MAC address", "mac", id.macAddress);
  out +=
      "</table>\n<h2>Instruments</h2>\n<table class=\"instruments\"><tr><th>Name</th><th>Addresses</th>"
      "<th>Status</th><th></th></tr>\n";
  // Row ids and the Control and Status links use the position k in the vector, not the number in
  // addresses.name.
  for (std::size_t k = 0; k < instruments.size(); ++k) {
    const WelcomeInstrument& i = instruments[k];
    const std::string n = std::to_string(k);
    // detail follows the state in parentheses only when non-empty, giving text such as "absent (no
    // reply)".
    out += "<tr id=\"instrument" + n + "\"><td>" + EscapeMarkup(i.addresses.name) +
           "</td><td><code class=\"visa\">" + EscapeMarkup(i.addresses.socket) +
           "</code><br><code class=\"visa\">" + EscapeMarkup(i.addresses.instr) +
           "</code></td><td class=\"state\">" + EscapeMarkup(i.state) +
           (i.detail.empty() ? "" : " (" + EscapeMarkup(i.detail) + ")") + "</td><td><a href=\"/control/" +
           n + "\">Control</a> <a href=\"/api/instruments/" + n + "\">Status</a></td></tr>\n";
  }
  out += "</table>\n</main>\n</body></html>\n";
  return out;
}

}  // namespace ombrix::web
