// The SCPI line parser and the number text, from tables of lines.
#include "server/Scpi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrix::server {
namespace {

// A parsed line in one string: units joined by " | ", each as
// "*"/":" + nodes with suffixes + "?" + "(params)", where a number is
// "N<mantissa>e<exponent><suffix>", character data "C<text>" and a string
// "S<text>"; a syntax error ends it as "!<code>".
std::string Show(const Message& m) {
  std::string out;
  for (const Command& c : m.commands) {
    if (!out.empty()) out += " | ";
    // A common command shows '*' even if it were also marked rooted.
    out += c.common ? "*" : c.rooted ? ":" : "";
    for (std::size_t i = 0; i < c.nodes.size(); ++i) {
      if (i) out += ':';
      out += c.nodes[i].mnemonic;
      // The suffix is printed after '#' so that it stands apart from digits inside the mnemonic:
      // "A_1B2" shows as "A_1B#2".
      if (c.nodes[i].suffix >= 0) out += "#" + std::to_string(c.nodes[i].suffix);
    }
    if (c.query) out += '?';
    // A command without parameters gets no parentheses at all.
    if (c.parameters.empty()) continue;
    out += '(';
    for (std::size_t i = 0; i < c.parameters.size(); ++i) {
      const Parameter& p = c.parameters[i];
      if (i) out += ',';
      switch (p.type) {
        case Parameter::Type::kNumber:
          // The exponent is always printed, so a plain "1" shows as "N1e0".
          out += "N" + p.number.mantissa + "e" + std::to_string(p.number.exponent) + p.number.suffix;
          break;
        case Parameter::Type::kCharacter:
          out += "C" + p.text;
          break;
        case Parameter::Type::kString:
          out += "S" + p.text;
          break;
      }
    }
    out += ')';
  }
  // The error comes after any commands that parsed; a line that failed in its first unit shows
  // only "!code".
  if (m.error != kNoError) out += (out.empty() ? "!" : " | !") + std::to_string(m.error);
  return out;
}

struct ParseCase {
  const char* line;
  const char* parsed;
};

TEST(ScpiParseTest, Lines) {
  // The cases show saturation ("CHAN99999999999", "1E999999999"), a bare E read as suffix "E", and
  // every syntax error keeping the units before it.
  const std::vector<ParseCase> cases = {
      // Headers: forms, case, suffixes, the leading colon, queries.
      {"*IDN?", "*IDN?"},
      {"*rst", "*rst"},
      {":CHANnel2:DELay?", ":CHANnel#2:DELay?"},
      {"chan5:widt 1", "chan#5:widt(N1e0)"},
      {"SYST:ERR:NEXT?", "SYST:ERR:NEXT?"},
      {"CHAN12:DEL?", "CHAN#12:DEL?"},
      {"CHAN99999999999:DEL?", "CHAN#999999:DEL?"},
      {"A_1B2:X", "A_1B#2:X"},
      // Numbers: signs, points, exponents, suffixes with or without a blank.
      {"X 1.5US", "X(N1.5e0US)"},
      {"X -.5e-3", "X(N-.5e-3)"},
      {"X +2.E+2 ms", "X(N+2.e2MS)"},
      {"X 1E999999999", "X(N1e100000)"},
      {"X 1e", "X(N1e0E)"},
      {"X 7,ON,'it''s',\"a\"\"b\"", "X(N7e0,CON,Sit's,Sa\"b)"},
      {"X ''", "X(S)"},
      {"X \"a;b\"", "X(Sa;b)"},
      // Joining, blanks, empty units and the CR of CR LF.
      {"A;B?;:C 1\r", "A | B? | :C(N1e0)"},
      {"  A ;; ;B  ", "A | B"},
      {"\tA\t1\t,\t2", "A(N1e0,N2e0)"},
      {"", ""},
      {";", ""},
      // Syntax errors end the line; what came before stands.
      {"A;B C D", "A | !-103"},
      {"A 1 2", "!-103"},
      {"A,1", "!-102"},
      {"A 1,", "!-102"},
      {"A 1,,2", "!-102"},
      {"A::B", "!-102"},
      {"A:", "!-102"},
      {":", "!-102"},
      {"*", "!-102"},
      {"A ?", "!-102"},
      {"1A", "!-102"},
      {"A #H1F", "!-102"},
      {"A \"open", "!-151"},
      {"A 1.2.3", "!-121"},
      {"A -", "!-121"},
      {"A .", "!-121"},
      {"A 1.5US2", "!-131"},
      {"ABCDEFGHIJKLM", "!-112"},
      {"ABCDEFGHIJKL1", "ABCDEFGHIJKL#1"},
      {"A ABCDEFGHIJKLM", "!-112"},
      {"A \x01", "!-101"},
      {"\xff", "!-101"},
      {"A;\x80", "A | !-101"},
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(Show(ParseMessage(c.line)), c.parsed) << "line: " << c.line;
  }
}

TEST(ScpiParseTest, BinaryBytesInsideALineAreInvalidCharacters) {
  // The explicit length 9 keeps the NUL inside the string; constructing from the bare literal
  // would stop at it.
  const Message m = ParseMessage(std::string("*IDN?;A\0B", 9));
  // The unit holding the byte is dropped whole, so A does not appear.
  EXPECT_EQ(Show(m), "*IDN? | !-101") << "the unit with the byte is not run";
  EXPECT_EQ(m.detail, "byte 0x00 after the header");
}

TEST(ScpiNumberTest, ValuesAreDecimalExact) {
  struct Case {
    const char* text;
    int shift;
    double value;
  };
  const std::vector<Case> cases = {
      {"1.5", -6, 1.5e-6}, {"200", -3, 0.2}, {"2", 3, 2000}, {"1E-6", 6, 1},
      {"-0.01", 0, -0.01}, {".5", 0, 0.5},   {"7.", 0, 7},   {"0.000001E6", 0, 1},
  };
  for (const Case& c : cases) {
    Number n;
    const std::string text = c.text;
    // Case texts use only an upper-case E and are split by hand into mantissa and exponent, the
    // way the parser would store them.
    const std::size_t e = text.find('E');
    n.mantissa = text.substr(0, e);
    n.exponent = e == std::string::npos ? 0 : std::stol(text.substr(e + 1));
    double value = 0;
    ASSERT_TRUE(NumberValue(n, c.shift, &value)) << c.text;
    // Exact equality holds because each value comes from decimal text in one conversion: "1.5"
    // with shift -6 must equal the literal 1.5e-6.
    EXPECT_EQ(value, c.value) << c.text;
  }
  Number huge{"1", 100000, ""};
  double value = 0;
  // 10^100006 is beyond a double, so conversion is refused.
  EXPECT_FALSE(NumberValue(huge, 6, &value));
}

TEST(ScpiFormatTest, SecondsAndErrors) {
  EXPECT_EQ(FormatSeconds(1.5), "1.5000000E-06");
  EXPECT_EQ(FormatSeconds(0), "0.0000000E+00");
  // 0.01 µs is 10 ns, shown with a two-digit negative exponent.
  EXPECT_EQ(FormatSeconds(0.01), "1.0000000E-08");
  EXPECT_EQ(FormatSeconds(200000), "2.0000000E-01");
  EXPECT_EQ(FormatSeconds(1234567.89), "1.23456789E+00") << "a second or more keeps its 10 ns";
  EXPECT_EQ(FormatSeconds(10000000), "1.00000000E+01");

  EXPECT_EQ(FormatError(0, ""), "0,\"No error\"");
  EXPECT_EQ(FormatError(-240, "Not an Ombrix-5: \"x\"\n"),
            "-240,\"Hardware error;Not an Ombrix-5: \"\"x\"\" \"");
  const std::string longest = FormatError(-222, std::string(1000, 'x'));
  // The quoted text is exactly 255 characters, plus the code, the comma and the two quotes.
  EXPECT_EQ(longest.size(), std::string("-222,\"\"").size() + 255);
}

}  // namespace
}  // namespace ombrix::server
