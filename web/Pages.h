// The documents the web front builds from data: the identification XML
// that discovery tools read and the welcome page. Pure text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web/Identity.h"

namespace ombrix::web {

// Text made safe inside HTML or XML: & < > " ' as entities.
std::string EscapeMarkup(std::string_view text);

// The identification document: LXIDevice in the InstrumentIdentification
// 1.0 namespace, elements in the schema's order, one Interface of type
// NetworkInformation listing every instrument's address strings.
// `baseUrl` is "http://host:port" as the client reached us.
std::string IdentificationXml(const Identity& identity, const std::vector<InstrumentAddresses>& instruments,
                              const std::string& baseUrl);

// One instrument's line on the welcome page.
struct WelcomeInstrument {
  InstrumentAddresses addresses;
  std::string state;   // "online", "absent", ...
  std::string detail;  // the status's message or the instrument's text
};

// The welcome page: identity, network, every instrument's addresses and
// status, links to each control page, the status and the identification.
std::string WelcomeHtml(const Identity& identity, const std::vector<WelcomeInstrument>& instruments);

}  // namespace ombrix::web
