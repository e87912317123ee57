/*
 * Table-driven checks of the DNS-SD helpers: TXT strings, fitted and alternative instance names,
 * and the service rows built from an Offer. Each loop wraps its cases in SCOPED_TRACE so a failure
 * names the input that caused it. Expected rows in the ServicesFor test get their TXT from
 * TxtRecords itself, so those cases check names, types, ports and which instrument's identity a
 * row carries. PrintTo lets gtest print a mismatched Service as readable text.
 */
#include "discovery/Services.h"

#include <gtest/gtest.h>

namespace ombrix::discovery {
// Shows a service as text when a comparison fails.
void PrintTo(const Service& service, std::ostream* out) {
  *out << "{" << service.name << ", " << service.type << ", " << service.port << ",";
  // TXT strings follow the port, separated by spaces, in the order they are sent.
  for (const std::string& txt : service.txt) *out << " " << txt;
  *out << "}";
}

namespace {

// The two identities differ only in serial number, so an expected row shows whose TXT it must
// carry.
const Identity kFirst{"Ombrix", "Ombrix-5", "1234", "1.0.0"};
const Identity kSecond{"Ombrix", "Ombrix-5", "5678", "1.0.0"};

// Builds long inputs for the byte limits; times 0 gives an empty string.
std::string Repeat(const std::string& text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

TEST(TxtRecords, VersionFirstThenTheIdentityInOrder) {
  EXPECT_EQ(TxtRecords(kFirst),
            (std::vector<std::string>{"txtvers=1", "Manufacturer=Ombrix", "Model=Ombrix-5",
                                      "SerialNumber=1234", "FirmwareVersion=1.0.0"}));
}

TEST(TxtRecords, ValuesAreCleanedAndCutToOneTxtString) {
  struct Case {
    std::string serial;
    std::string expected;  // the SerialNumber string
  };
  // 300 bytes, well past kMaxTxtBytes, so the value must be cut.
  const std::string longSerial = Repeat("9", 300);
  const Case cases[] = {
      {"", "SerialNumber="},
      {"A\x01"
       "B\x7f",
       "SerialNumber=A?B?"},
      {"\xff\xc3", "SerialNumber=??"},
      // 255 bytes in all: "SerialNumber=" takes 13.
      {longSerial, "SerialNumber=" + Repeat("9", 242)},
      // A two-byte character that would straddle byte 255 is left out whole.
      {"x" + Repeat("\xc3\xa9", 150), "SerialNumber=x" + Repeat("\xc3\xa9", 120)},
  };
  // Each case changes only the serial number; it is txt[3] because "txtvers=1" comes first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    Identity identity = kFirst;
    identity.serialNumber = c.serial;
    const std::vector<std::string> txt = TxtRecords(identity);
    // ASSERT ends this case before txt[3] could be read out of range.
    ASSERT_EQ(txt.size(), 5u);
    EXPECT_EQ(txt[3], c.expected);
    EXPECT_LE(txt[3].size(), kMaxTxtBytes);
  }
}

TEST(FitName, CleansCutsAndDefaults) {
  struct Case {
    std::string name;
    std::size_t reserve;
    std::string expected;
  };
  // With reserve 6 the limit is 63 - 6 = 57. In the last case, 40 two-byte characters make 80
  // bytes; byte 63 is a continuation byte, so the cut backs up to 62 bytes, 31 characters.
  const Case cases[] = {
      {"Ombrix-5 on lab1", 0, "Ombrix-5 on lab1"},
      {"", 0, kDefaultName},
      {"tab\there", 0, "tab?here"},
      {"\xff", 0, "?"},
      {"cut \xc3", 0, "cut ?"},         // a character missing its second byte
      {"\xe0\x80\x80", 0, "???"},       // overlong form of U+0000
      {"\xed\xa0\x80", 0, "???"},       // a UTF-16 surrogate
      {"\xf4\x90\x80\x80", 0, "????"},  // beyond U+10FFFF
      {"caf\xc3\xa9 \xe2\x82\xac", 0, "caf\xc3\xa9 \xe2\x82\xac"},
      {Repeat("a", 64), 0, Repeat("a", 63)},
      {Repeat("a", 63), 6, Repeat("a", 57)},
      {Repeat("\xc3\xa9", 40), 0, Repeat("\xc3\xa9", 31)},  // 62 bytes: half a character is not kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FitName(c.name, c.reserve), c.expected);
  }
}

TEST(AlternativeName, CountsUpInParenthesesWithinTheNameLimit) {
  // "Lab (9)" reads counter 9, so the next is 10. For 59 'a' + " (9)", the suffix " (10)" takes 5
  // bytes, leaving 58. For 31 two-byte characters + "a" (63 bytes, no counter), " (2)" leaves 59;
  // byte 59 is a continuation byte, so 58 bytes, 29 characters, remain.
  const std::pair<std::string, std::string> cases[] = {
      {"Lab", "Lab (2)"},
      {"Lab (2)", "Lab (3)"},
      {"Lab (9)", "Lab (10)"},
      {"Lab (1)", "Lab (2)"},
      // Not a counter of ours: the suffix stays part of the name.
      {"Lab (0)", "Lab (0) (2)"},
      {"Lab (02)", "Lab (02) (2)"},
      {"Lab ()", "Lab () (2)"},
      {"Lab (x)", "Lab (x) (2)"},
      {"Lab#2", "Lab#2 (2)"},
      {Repeat("a", 63), Repeat("a", 59) + " (2)"},
      {Repeat("a", 59) + " (9)", Repeat("a", 58) + " (10)"},
      {Repeat("\xc3\xa9", 31) + "a", Repeat("\xc3\xa9", 29) + " (2)"},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(AlternativeName(name), expected);
    // The result must also fit one DNS label, whatever the base.
    EXPECT_LE(AlternativeName(name).size(), kMaxNameBytes);
  }
}

TEST(ServicesFor, OneRowPerServiceTheServerOffers) {
  struct Expected {
    std::string name;
    std::string type;
    uint16_t port;
    const Identity* identity;
  };
  struct Case {
    const char* what;
    Offer offer;
    std::vector<Expected> expected;
  };
  // In the third case instrument 1 would need port 65536, and VXI-11, web and so LXI all get port
  // 0, so only one row is left. In the fourth, " inst0" reserves 6 bytes (57 'n'), while
  // server-wide names keep 63.
  const Case cases[] = {
      {"raw socket only: LXI points at it",
       Offer{"Lab", {kFirst}, 5025, std::nullopt, std::nullopt},
       {{"Lab", "_scpi-raw._tcp", 5025, &kFirst}, {"Lab", "_lxi._tcp", 5025, &kFirst}}},
      {"two instruments, VXI-11 and a web page",
       Offer{"Lab", {kFirst, kSecond}, 5025, 111, 8080},
       {{"Lab inst0", "_scpi-raw._tcp", 5025, &kFirst},
        {"Lab inst1", "_scpi-raw._tcp", 5026, &kSecond},
        {"Lab", "_vxi-11._tcp", 111, &kFirst},
        {"Lab", "_lxi._tcp", 8080, &kFirst},
        {"Lab", "_http._tcp", 8080, &kFirst}}},
      {"ports past 65535 or 0 are left out",
       Offer{"Lab", {kFirst, kSecond}, 65535, 0, 0},
       {{"Lab inst0", "_scpi-raw._tcp", 65535, &kFirst}}},
      {"the suffix of a long name survives",
       Offer{Repeat("n", 70), {kFirst, kSecond}, 5025, std::nullopt, 80},
       {{Repeat("n", 57) + " inst0", "_scpi-raw._tcp", 5025, &kFirst},
        {Repeat("n", 57) + " inst1", "_scpi-raw._tcp", 5026, &kSecond},
        {Repeat("n", 63), "_lxi._tcp", 80, &kFirst},
        {Repeat("n", 63), "_http._tcp", 80, &kFirst}}},
      {"no instrument, nothing to offer", Offer{"Lab", {}, 5025, 111, 8080}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Service> expected;
    for (const Expected& e : c.expected)
      expected.push_back({e.name, e.type, e.port, TxtRecords(*e.identity)});
    // Service equality compares name, type, port and the TXT list in order.
    EXPECT_EQ(ServicesFor(c.offer), expected);
  }
}

}  // namespace
}  // namespace ombrix::discovery
