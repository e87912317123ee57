// Resource names as a table: what each good one reaches, and the reason
// each bad one gives.
#include "handle/Resource.h"

#include <gtest/gtest.h>

#include <string>

namespace ombrix::handle {
namespace {

using Kind = Resource::Kind;

// Each row gives every field of the expected Resource; port 0 and device "" are the defaults that
// ParseResource leaves for the other kind. The rows cover words in any case, board numbers, a
// bracketed IPv6 address with a zone, the top port 65535 and the default device inst0.
TEST(Resource, ReadsWhatVisaWrites) {
  struct Case {
    const char* text;
    Kind kind;
    const char* host;
    uint16_t port;
    const char* device;
  } cases[] = {
      {"TCPIP::127.0.0.1::5025::SOCKET", Kind::kSocket, "127.0.0.1", 5025, ""},
      {"tcpip0::lab-pc.local::5026::socket", Kind::kSocket, "lab-pc.local", 5026, ""},
      {"TCPIP::[::1]::5025::SOCKET", Kind::kSocket, "::1", 5025, ""},
      {"TCPIP3::[fe80::1%lo]::1::SOCKET", Kind::kSocket, "fe80::1%lo", 1, ""},
      {"TCPIP::127.0.0.1::65535::SOCKET", Kind::kSocket, "127.0.0.1", 65535, ""},
      {"TCPIP::127.0.0.1::INSTR", Kind::kInstr, "127.0.0.1", 0, "inst0"},
      {"TCPIP0::127.0.0.1::inst1::INSTR", Kind::kInstr, "127.0.0.1", 0, "inst1"},
      {"TCPIP::host::gpib0,5::instr", Kind::kInstr, "host", 0, "gpib0,5"},
      {"TCPIP::host", Kind::kInstr, "host", 0, "inst0"},
      {"TCPIP::host::inst2", Kind::kInstr, "host", 0, "inst2"},
      {"TCPIP::[::1]::INSTR", Kind::kInstr, "::1", 0, "inst0"},
      {"TCPIP::[::1]", Kind::kInstr, "::1", 0, "inst0"},
  };
  // SCOPED_TRACE tags every failure below with the row's text, since all rows share one test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Every good name must also pass IsResourceName, so the two functions agree on what goes to
    // the network.
    EXPECT_TRUE(IsResourceName(c.text));
    Resource resource;
    std::string error;
    // ASSERT ends the whole test at the first refused row, printing the parser's reason; the rows
    // after it are not tried.
    ASSERT_TRUE(ParseResource(c.text, &resource, &error)) << error;
    EXPECT_EQ(resource.kind, c.kind);
    EXPECT_EQ(resource.host, c.host);
    EXPECT_EQ(resource.port, c.port);
    EXPECT_EQ(resource.device, c.device);
  }
}

// The full message is compared, so rewording a reason in ParseResource means editing these rows.
TEST(Resource, RefusesWithTheReason) {
  struct Case {
    const char* text;
    const char* reason;  // what the message says after "<text>: "
  } cases[] = {
      {"TCPIP::host::SOCKET", "a raw socket needs a port, as in TCPIP::host::5025::SOCKET"},
      {"TCPIP::host::5025", "\"5025\" is a port: add ::SOCKET for a raw socket"},
      {"TCPIP::host::5025::INSTR", "\"5025\" is a port: add ::SOCKET for a raw socket"},
      {"TCPIP::host::0::SOCKET", "port 0 is not within 1..65535"},
      {"TCPIP::host::65536::SOCKET", "port 65536 is not within 1..65535"},
      {"TCPIP::host::5o25::SOCKET", "\"5o25\" is no port number"},
      {"TCPIP::host::1234567::SOCKET", "\"1234567\" is no port number"},
      {"TCPIP::host::5025::RAW", "\"RAW\" is neither SOCKET nor INSTR"},
      {"TCPIP::host::inst0::INSTR::x",
       "too many fields: TCPIP::host::port::SOCKET or TCPIP::host[::device]::INSTR"},
      {"TCPIP::::5025::SOCKET", "no host"},
      {"TCPIP::host::", "an empty field"},
      {"TCPIP::host::::SOCKET", "an empty field"},
      {"TCPIP::fe80::1::5025::SOCKET",
       "too many fields: TCPIP::host::port::SOCKET or TCPIP::host[::device]::INSTR"},
      {"TCPIP::[::1::5025::SOCKET", "the IPv6 address has no closing ']'"},
      {"TCPIP::[::1]5025::SOCKET", "'::' must follow the IPv6 address"},
      {"TCPIP::[host]::5025::SOCKET", "\"host\" is not an IPv6 address"},
      {"TCPIP::ho st::INSTR", "\"ho st\" is no host name or address (an IPv6 address goes in [])"},
      {"TCPIP::host::in/st::INSTR", "\"in/st\" is no device name (inst0)"},
      {"GPIB0::12::INSTR",
       "only network instruments can be reached: TCPIP::host::port::SOCKET or TCPIP::host::INSTR"},
      {"TCPIPX::host::INSTR",
       "only network instruments can be reached: TCPIP::host::port::SOCKET or TCPIP::host::INSTR"},
      {"ASRL1::INSTR",
       "only network instruments can be reached: TCPIP::host::port::SOCKET or TCPIP::host::INSTR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Resource resource;
    std::string error;
    EXPECT_FALSE(ParseResource(c.text, &resource, &error));
    // ParseResource puts the whole input and ": " before each reason; the socket hint quotes the
    // parsed host, here "host".
    EXPECT_EQ(error, std::string(c.text) + ": " + c.reason);
  }
}

// Port names and device paths stay local, whatever they hold.
TEST(Resource, LeavesPortNamesAndPathsLocal) {
  // "" and "TCPIP" hold no "::", nor do the port names, and "/tmp/odd::name" has one but starts
  // with '/'.
  for (const char* text : {"COM1", "USB4", "/dev/ttyUSB0", "/tmp/odd::name", "", "TCPIP"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(IsResourceName(text));
  }
}

}  // namespace
}  // namespace ombrix::handle
