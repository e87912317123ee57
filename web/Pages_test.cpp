/*
 * Tests the page builders. It covers VISA strings for IPv4 and bracketed IPv6, the order and
 * escaping of the identification elements, and the welcome page's escaping, instruments, status
 * text and control links.
 */
#include "web/Pages.h"

#include <gtest/gtest.h>

namespace ombrix::web {
namespace {

TEST(Pages, AddressStrings) {
  // k 1 over first port 5025 gives port 5026 and device inst1.
  const InstrumentAddresses a = AddressesOf("192.168.1.7", 5025, 1);
  EXPECT_EQ(a.name, "inst1");
  EXPECT_EQ(a.socket, "TCPIP::192.168.1.7::5026::SOCKET");
  EXPECT_EQ(a.instr, "TCPIP::192.168.1.7::inst1::INSTR");
  EXPECT_EQ(AddressesOf("::1", 5025, 0).socket, "TCPIP::[::1]::5025::SOCKET");
}

// The schema wants its elements in one order; the browser test validates
// the document against the schema itself, this keeps the order visible.
TEST(Pages, IdentificationInTheSchemasOrderAndEscaped) {
  Identity id;
  // The serial carries <, > and &, so all three entities are checked in the XML.
  id.serial = "A<1>&";
  id.version = "1.0.0";
  id.ipAddress = "10.0.0.2";
  const std::string xml = IdentificationXml(
      id, {AddressesOf("10.0.0.2", 5025, 0), AddressesOf("10.0.0.2", 5025, 1)}, "http://10.0.0.2");
  // Each search starts where the previous element was found. An element placed before its
  // predecessor therefore fails as missing. Manufacturer and Model come from Identity's defaults.
  std::size_t at = 0;
  for (const char* element : {"<Manufacturer>Ombrix<",
                              "<Model>Ombrix-5<",
                              "<SerialNumber>A&lt;1&gt;&amp;<",
                              "<FirmwareRevision>1.0.0<",
                              "<ManufacturerDescription>",
                              "<HomepageURL>http://10.0.0.2/<",
                              "<UserDescription>",
                              "<IdentificationURL>http://10.0.0.2/lxi/identification<",
                              "<Interface xsi:type=\"NetworkInformation\"",
                              "<InstrumentAddressString>TCPIP::10.0.0.2::5025::SOCKET<",
                              "<InstrumentAddressString>TCPIP::10.0.0.2::inst0::INSTR<",
                              "<InstrumentAddressString>TCPIP::10.0.0.2::5026::SOCKET<",
                              "<Hostname>",
                              "<IPAddress>10.0.0.2<",
                              "<SubnetMask>",
                              "<MACAddress>",
                              "<Gateway>",
                              "<DHCPEnabled>false<",
                              "<AutoIPEnabled>",
                              "</Interface>",
                              "<LXIVersion>"}) {
    const std::size_t found = xml.find(element, at);
    ASSERT_NE(found, std::string::npos) << element << " missing or out of order in\n" << xml;
    at = found;
  }
}

TEST(Pages, WelcomeShowsEveryInstrumentAndEscapes) {
  Identity id;
  id.hostname = "<script>";
  // The first instrument has an empty detail, so only the second shows a message in parentheses.
  const std::string html = WelcomeHtml(id, {{AddressesOf("127.0.0.1", 5025, 0), "online", ""},
                                            {AddressesOf("127.0.0.1", 5025, 1), "absent", "no reply"}});
  EXPECT_NE(html.find("&lt;script&gt;"), std::string::npos);
  // The raw tag must appear nowhere, which holds only because the page itself contains no script
  // element.
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_NE(html.find("TCPIP::127.0.0.1::inst1::INSTR"), std::string::npos);
  EXPECT_NE(html.find("absent (no reply)"), std::string::npos);
  // The second instrument, at index 1, links to /control/1.
  EXPECT_NE(html.find("href=\"/control/1\""), std::string::npos);
}

}  // namespace
}  // namespace ombrix::web
