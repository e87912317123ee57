// The command line, the listening address and allow list, and the files
// the server finds by default.
#include "server/Options.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace ombrix::server {
namespace {

// Returns the endpoint even when parsing fails, after recording the failure with its error, so a
// table loop keeps going.
Endpoint Address(const char* text) {
  Endpoint endpoint;
  std::string error;
  EXPECT_TRUE(ParseEndpoint(text, &endpoint, &error)) << text << ": " << error;
  return endpoint;
}

// Exposes the stored socket address as a sockaddr, the form AllowList::Permits and FormatAddress
// take.
const sockaddr* Raw(const Endpoint& endpoint) { return reinterpret_cast<const sockaddr*>(&endpoint.address); }

TEST(OptionsTest, CommandLine) {
  Config config;
  std::string error;
  ASSERT_TRUE(ParseCommandLine(
      {"--port", "COM2", "--listen=[::1]:0", "--max-clients", "3", "--state", "/s.ini"}, &config, &error))
      << error;
  EXPECT_EQ(config.ports, std::vector<std::string>{"COM2"});
  EXPECT_EQ(config.listen, std::vector<std::string>{"[::1]:0"});
  EXPECT_EQ(config.maxClients, 3);
  EXPECT_EQ(config.states, std::vector<std::string>{"/s.ini"});
  EXPECT_TRUE(config.vxi11);
  EXPECT_TRUE(config.mdns);
  EXPECT_EQ(config.http, "127.0.0.1:8080");
  EXPECT_EQ(config.portmap, "auto");

  // Instruments and addresses in the order given; a given --listen replaces
  // the default one.
  ASSERT_TRUE(ParseCommandLine({"--port", "COM1", "--port=USB2", "--listen", "127.0.0.1:6000", "--listen",
                                "[::1]:7000", "--portmap", "none", "--no-vxi11", "--no-mdns", "--no-http"},
                               &config, &error))
      << error;
  EXPECT_EQ(config.ports, (std::vector<std::string>{"COM1", "USB2"}));
  EXPECT_EQ(config.listen, (std::vector<std::string>{"127.0.0.1:6000", "[::1]:7000"}));
  // The same Config held "/s.ini" from the parse above, so an empty list here shows that values
  // from an earlier parse do not carry over.
  EXPECT_TRUE(config.states.empty());
  EXPECT_FALSE(config.vxi11);
  EXPECT_FALSE(config.mdns);
  EXPECT_EQ(config.http, "");
  EXPECT_EQ(config.portmap, "none");
  ASSERT_TRUE(ParseCommandLine({"--port", "COM1"}, &config, &error));
  // Without --listen the default address comes back, even though config last held two given
  // addresses.
  EXPECT_EQ(config.listen, std::vector<std::string>{"127.0.0.1:5025"});

  // Each entry pairs an argument list with the whole error text expected; the --state case shows
  // it must be given once per --port or not at all.
  const std::vector<std::pair<std::vector<std::string>, const char*>> refused = {
      {{}, "--port is needed: the instrument's port (COM1..COM4, USB1..USB4 or a device path)"},
      {{"--port"}, "--port needs a value"},
      {{"--port="}, "--port needs a value"},
      {{"--port", "COM1", "--max-clients", "0"}, "--max-clients takes a number 1..1000, not 0"},
      {{"--port", "COM1", "--max-clients", "many"}, "--max-clients takes a number 1..1000, not many"},
      {{"--port", "COM1", "--bogus"}, "unknown option --bogus"},
      {{"--port", "COM1", "--port", "COM2", "--state", "/a.ini"},
       "--state is given 1 times for 2 instruments: give it once per --port, or not at all"},
      {{"--port", "COM1", "--portmap", "rpcbind"}, "--portmap takes auto, system, own or none, not rpcbind"},
      {{"--port", "COM1", "--no-vxi11=yes"}, "--no-vxi11 takes no value"},
      {{"--port", "COM1", "--tls-cert", "c.pem"},
       "--tls-cert and --tls-key go together: HTTPS needs the certificate and its key"},
  };
  for (const auto& [args, why] : refused) {
    EXPECT_FALSE(ParseCommandLine(args, &config, &error)) << why;
    // The message is compared in full, so any change of wording in ParseCommandLine has to be made
    // here too.
    EXPECT_EQ(error, why);
  }
  // --help succeeds alone, although every other parse needs a --port.
  EXPECT_TRUE(ParseCommandLine({"--help"}, &config, &error));
}

TEST(OptionsTest, ListeningAddressAndWhoMayConnect) {
  struct Case {
    const char* listen;
    const char* allow;
    const char* error;  // "" when taken
  };
  // An expected error is matched only as a prefix, so "[::]:5025" without --allow checks just the
  // start of the loopback message.
  const std::vector<Case> cases = {
      {"127.0.0.1:5025", "", ""},
      {"[::1]:0", "", ""},
      {"127.0.0.2", "", ""},
      {"192.168.1.10:5025", "192.168.1.0/24", ""},
      {"[::]:5025", "fd00::/8,10.1.2.3", ""},
      {"0.0.0.0:5025", "",
       "--listen 0.0.0.0:5025 is not a loopback address: name the clients that may connect with --allow "
       "CIDR[,CIDR...] (laboratory hardware is never opened to a whole network by accident)"},
      {"[::]:5025", "", "--listen [::]:5025 is not a loopback address"},
      {"localhost:5025", "", "--listen \"localhost:5025\" is not ADDRESS:PORT"},
      {"127.0.0.1:65536", "", "--listen \"127.0.0.1:65536\": the port must be a number 0..65535"},
      {"[::1:5025", "", "--listen \"[::1:5025\": no ']' after the IPv6 address"},
      {"127.0.0.1", "10.0.0.1/8", "--allow \"10.0.0.1/8\" has address bits set past its prefix length"},
      {"127.0.0.1", "10.0.0.0/33", "--allow \"10.0.0.0/33\" is not a network"},
      {"127.0.0.1", "10.0.0.0/8,,::1", "--allow \"\" is not a network"},
      {"127.0.0.1", "example.org", "--allow \"example.org\" is not a network"},
  };
  for (const Case& c : cases) {
    Config config;
    config.ports = {"COM1"};
    config.listen = {c.listen};
    config.allow = c.allow;
    ServerOptions options;
    std::string error;
    // NetworkOptions must succeed exactly when the expected error is empty.
    EXPECT_EQ(NetworkOptions(config, &options, &error), c.error[0] == '\0') << c.listen << " " << c.allow;
    // For accepted cases the expected prefix is empty and always matches, so the error text left
    // behind is not checked.
    EXPECT_EQ(error.substr(0, std::string(c.error).size()), c.error) << c.listen << " " << c.allow;
  }

  // Instrument k listens on each address's port + k.
  Config config;
  // With three instruments, instrument k listens on port + k, so the highest port used is the
  // given port + 2.
  config.ports = {"COM1", "COM2", "COM3"};
  config.listen = {"127.0.0.1:65533", "[::1]:65534"};
  ServerOptions options;
  std::string error;
  EXPECT_FALSE(NetworkOptions(config, &options, &error));
  // 65534 + 2 = 65536 is refused, while 65533 + 2 = 65535 fits.
  EXPECT_EQ(error, "--listen [::1]:65534: the ports of 3 instruments run past 65535");
  config.listen = {"127.0.0.1:65533", "[::1]:0"};
  // A port of 0 is never offset, so it cannot run past 65535, and the set is accepted.
  ASSERT_TRUE(NetworkOptions(config, &options, &error)) << error;
  // There is one entry per given address, not one per instrument: two addresses give 2 whatever
  // the number of ports.
  EXPECT_EQ(options.listen.size(), 2u);
}

TEST(OptionsTest, AllowListPermits) {
  struct Case {
    const char* allow;  // "" for none given
    const char* client;
    bool permitted;
  };
  const std::vector<Case> cases = {
      {"", "127.0.0.1:1", true},
      {"", "127.8.9.10:1", true},
      {"", "[::1]:1", true},
      {"", "[::ffff:127.0.0.1]:1", true},
      {"", "10.0.0.1:1", false},
      {"", "[fe80::1]:1", false},
      {"10.0.0.0/8", "10.255.0.1:1", true},
      {"10.0.0.0/8", "11.0.0.1:1", false},
      {"10.0.0.0/8", "127.0.0.1:1", false},  // loopback only when listed
      {"10.0.0.0/8", "[::ffff:10.1.1.1]:1", true},
      {"192.168.1.7", "192.168.1.7:1", true},
      {"192.168.1.7", "192.168.1.8:1", false},
      {"192.168.0.0/23", "192.168.1.200:1", true},
      {"192.168.0.0/23", "192.168.2.1:1", false},
      {"fd00::/8", "[fd12::5]:1", true},
      {"fd00::/8", "[fe00::5]:1", false},
      {"::1,127.0.0.0/8", "[::1]:1", true},
      {"0.0.0.0/0", "8.8.8.8:1", true},
      {"0.0.0.0/0", "[2001:db8::1]:1", false},
  };
  for (const Case& c : cases) {
    AllowList list;
    std::string error;
    // An empty allow text leaves the default-constructed list, which stands for "none given".
    if (c.allow[0] != '\0') {
      ASSERT_TRUE(AllowList::Parse(c.allow, &list, &error)) << error;
    }
    EXPECT_EQ(list.Permits(Raw(Address(c.client))), c.permitted) << c.allow << " / " << c.client;
  }
  // Mapped addresses print in plain IPv4 form.
  EXPECT_EQ(FormatAddress(Raw(Address("[::ffff:10.1.1.1]:7"))), "10.1.1.1:7");
  // An address given without a port comes back with port 5025, so parsing fills in that default.
  EXPECT_EQ(FormatAddress(Raw(Address("[::1]"))), "[::1]:5025");
}

TEST(OptionsTest, StateFile) {
  // The leading '/' is dropped and each later '/' or space becomes '_', while ".." is kept as
  // typed: "/tmp/a b/../x" gives "tmp_a_b_.._x".
  EXPECT_EQ(StateFileName("COM1"), "ombrixd-COM1.ini");
  EXPECT_EQ(StateFileName("/dev/ttyUSB0"), "ombrixd-dev_ttyUSB0.ini");
  EXPECT_EQ(StateFileName("/tmp/a b/../x"), "ombrixd-tmp_a_b_.._x.ini");
}

}  // namespace
}  // namespace ombrix::server
