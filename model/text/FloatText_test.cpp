#include "model/text/FloatText.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <locale>
#include <random>
#include <string>

namespace ombrix::model::text {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct FormatCase {
  double value;
  TFloatFormat format;
  int precision;
  int digits;
  const char* text;
};

const FormatCase kFormatCases[] = {
    // The entry fields of the front panel: fixed, precision 10, 2 decimals.
    {10, ffFixed, 10, 2, "10.00"},
    {0.02, ffFixed, 10, 2, "0.02"},
    {10000000, ffFixed, 10, 2, "10000000.00"},
    {1.234, ffFixed, 10, 2, "1.23"},
    {0.125, ffFixed, 10, 2, "0.13"},  // an exact tie rounds away from zero
    {-0.125, ffFixed, 10, 2, "-0.13"},
    {1.005, ffFixed, 10, 2, "1.00"},    // really 1.00499999999999989...
    {2.675, ffFixed, 10, 2, "2.67"},    // really 2.67499999999999982...
    {0.995, ffFixed, 10, 2, "0.99"},    // really 0.99499999999999999555...
    {9.995, ffFixed, 10, 2, "9.99"},    // really 9.99499999999999921...
    {9.9951, ffFixed, 10, 2, "10.00"},  // the carry adds an integer digit
    {-0.005, ffFixed, 10, 2, "-0.01"},  // really -0.005000000000000000104...
    {-0.001, ffFixed, 10, 2, "0.00"},   // rounds to zero: no "-"
    {-0.0, ffFixed, 10, 2, "0.00"},
    {0.00001, ffFixed, 10, 2, "0.00"},  // no exponent form for small values
    {0.5, ffFixed, 10, 0, "1"},
    {-2.5, ffFixed, 10, 0, "-3"},
    {-0.4, ffFixed, 10, 0, "0"},
    {123456789.126, ffFixed, 10, 2, "123456789.10"},  // 10 significant digits, then zeros
    {9999999999.4, ffFixed, 10, 2, "9999999999.00"},
    {9999999999.5, ffFixed, 10, 2, "1E10"},  // rounds to 11 integer digits
    {12345678901.0, ffFixed, 10, 2, "1.23456789E10"},
    {-12345678901.0, ffFixed, 10, 2, "-1.23456789E10"},
    {12.5, ffFixed, 1, 2, "13.00"},  // precision 1 counts as 2
    {123.0, ffFixed, 2, 2, "1.2E2"},
    {0.1, ffFixed, 30, 25, "0.100000000000000006"},  // precision 18, 18 decimals
    {0.0, ffFixed, 5, 5, "0.00000"},
    {1e15, ffFixed, 18, 2, "1000000000000000.00"},

    // Grouped: ffNumber, and ffCurrency which is the same form.
    {1234567.891, ffNumber, 18, 2, "1,234,567.89"},
    {-1234567.0, ffNumber, 18, 2, "-1,234,567.00"},
    {123.0, ffNumber, 18, 2, "123.00"},
    {1234.0, ffNumber, 18, 0, "1,234"},
    {100000.0, ffNumber, 18, 1, "100,000.0"},
    {0.5, ffNumber, 18, 2, "0.50"},
    {999.5, ffNumber, 10, 0, "1,000"},
    {12345678901.0, ffNumber, 10, 2, "1.23456789E10"},
    {-1234.5, ffCurrency, 18, 2, "-1,234.50"},
    {1234567.0, ffCurrency, 10, 0, "1,234,567"},

    // General, as the settings file writes floats (precision 15).
    {10, ffGeneral, 15, 0, "10"},
    {0.02, ffGeneral, 15, 0, "0.02"},
    {10000000, ffGeneral, 15, 0, "10000000"},
    {0, ffGeneral, 15, 0, "0"},
    {-0.0, ffGeneral, 15, 0, "0"},
    {0.00005, ffGeneral, 15, 0, "5E-5"},
    {12.5, ffGeneral, 15, 0, "12.5"},
    {0.1 + 0.2, ffGeneral, 15, 0, "0.3"},
    {1.0 / 3, ffGeneral, 15, 0, "0.333333333333333"},
    {-2.0 / 3, ffGeneral, 15, 0, "-0.666666666666667"},
    {0.0001, ffGeneral, 15, 0, "0.0001"},  // the exponent switch lies below 0.0001
    {0.000099999, ffGeneral, 15, 0, "9.9999E-5"},
    {-2.5e-7, ffGeneral, 15, 0, "-2.5E-7"},
    {999999999999999.0, ffGeneral, 15, 0, "999999999999999"},
    {1e15, ffGeneral, 15, 0, "1E15"},  // 16 integer digits
    {1.5e20, ffGeneral, 15, 0, "1.5E20"},
    {123456789012345678.0, ffGeneral, 15, 0, "1.23456789012346E17"},
    {1e-300, ffGeneral, 15, 0, "1E-300"},
    {5e-324, ffGeneral, 15, 0, "4.94065645841247E-324"},
    {DBL_MAX, ffGeneral, 15, 0, "1.79769313486232E308"},
    {99.5, ffGeneral, 2, 0, "1E2"},  // rounding adds an integer digit
    {9.95, ffGeneral, 2, 0, "9.9"},  // really 9.9499999999999992894...
    {0.00012345, ffGeneral, 2, 0, "0.00012"},
    {0.1, ffGeneral, 17, 0, "0.10000000000000001"},
    {0.1, ffGeneral, 40, 0, "0.100000000000000006"},  // precision 18

    // Exponent: precision - 1 further digits, a signed exponent of at least
    // `digits` digits while digits < 4.
    {1234.5678, ffExponent, 5, 2, "1.2346E+03"},
    {1234.5678, ffExponent, 5, 0, "1.2346E+3"},
    {1234.5678, ffExponent, 5, 3, "1.2346E+003"},
    {1234.5678, ffExponent, 5, 4, "1.2346E+3"},
    {-0.000123456, ffExponent, 5, 2, "-1.2346E-04"},
    {9.96, ffExponent, 2, 2, "1.0E+01"},
    {1.0, ffExponent, 1, 2, "1.0E+00"},  // precision 2
    {0.0, ffExponent, 5, 2, "0.0000E+00"},
    {-0.0, ffExponent, 5, 2, "0.0000E+00"},
    {1e300, ffExponent, 5, 2, "1.0000E+300"},
    {5e-324, ffExponent, 3, 2, "4.94E-324"},
    {0.1, ffExponent, 18, 2, "1.00000000000000006E-01"},

    // Not a number, infinities.
    {kNan, ffFixed, 10, 2, "NAN"},
    {kInf, ffGeneral, 15, 0, "INF"},
    {-kInf, ffNumber, 10, 2, "-INF"},
    {-kInf, ffExponent, 5, 2, "-INF"},
};

struct ParseCase {
  const char* text;
  bool ok;
  double value;
};

// Beyond the range by the digits alone, not by the exponent.
const std::string kHugeInteger = "1" + std::string(400, '0');
const std::string kTinyFraction = "0." + std::string(400, '0') + "1";

const ParseCase kParseCases[] = {
    {"0", true, 0},
    {"12.5", true, 12.5},
    {"  12.5  ", true, 12.5},
    {"+1", true, 1},
    {"-1", true, -1},
    {".", true, 0},
    {"-.", true, 0},
    {"5.", true, 5},
    {".5", true, 0.5},
    {"007", true, 7},
    {"0.1", true, 0.1},
    {"1e3", true, 1000},
    {"1E3", true, 1000},
    {"1e+3", true, 1000},
    {"-1.5e-3", true, -0.0015},
    {"1e", true, 1},  // an exponent without digits counts as 0
    {"1e- ", true, 1},
    {".e5", true, 0},
    {"0.30000000000000000000000000000000001", true, 0.3},
    {"1.7976931348623158e308", true, DBL_MAX},
    {"0.001e311", true, 1e308},
    {"2.4703282292062328e-324", true, 5e-324},  // rounds up to the smallest denormal
    {"1e-400", true, 0},                        // underflow is zero
    {"1e0000000005", true, 1e5},                // leading zeros keep the exponent small
    {"1e499", false, 0},                        // read whole, beyond a double
    {"1e500", false, 0},
    {"0e500", true, 0},
    {"0e4999", true, 0},   // 499 is below 500, so one more digit is read
    {"0e5000", false, 0},  // the fifth digit is not read: text left over
    {"1e-5000", false, 0},
    {"1.7976931348623159e308", false, 0},
    {kHugeInteger.c_str(), false, 0},
    {kTinyFraction.c_str(), true, 0},
    {"", false, 0},
    {"   ", false, 0},
    {"+", false, 0},
    {"-", false, 0},
    {"e5", false, 0},
    {"1,5", false, 0},
    {"1.2.3", false, 0},
    {"1 000", false, 0},
    {" 1 e3", false, 0},
    {"1e3x", false, 0},
    {"0x10", false, 0},
    {"\t1", false, 0},  // blanks are spaces only
    {"1\n", false, 0},
    {"--1", false, 0},
    {"+-1", false, 0},
    {"1e--3", false, 0},
    {"inf", false, 0},
    {"nan", false, 0},
    {"1.5f", false, 0},
};

constexpr double kUntouched = -1234.5;

void ExpectTablesHold() {
  for (const auto& c : kFormatCases) {
    EXPECT_EQ(FormatFloat(c.value, c.format, c.precision, c.digits), c.text)
        << "value " << c.value << " format " << int(c.format) << " precision " << c.precision << " digits "
        << c.digits;
  }
  for (const auto& c : kParseCases) {
    double v = kUntouched;
    EXPECT_EQ(ParseFloat(c.text, &v), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(v, c.ok ? c.value : kUntouched) << '"' << c.text << '"';
  }
}

// Runs the tables under the C locale and again under a comma locale, with
// the C library's and the C++ global locale switched. (The library links no
// Qt, so Qt's locale cannot reach it.)
class NumberText : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const char* name = GetParam();
    if (!std::setlocale(LC_ALL, name)) {
      GTEST_SKIP() << "locale " << name << " is not installed (scripts/bootstrap generates it)";
    }
    std::locale::global(std::locale(name));
  }
  void TearDown() override {
    std::setlocale(LC_ALL, "C");
    std::locale::global(std::locale::classic());
  }
};

TEST_P(NumberText, TablesHoldWhateverTheLocale) {
  if (std::strcmp(GetParam(), "C") != 0) {
    // Make sure the switch took: the environment now writes a comma.
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  }
  ExpectTablesHold();
}

INSTANTIATE_TEST_SUITE_P(Locales, NumberText, ::testing::Values("C", "de_DE.UTF-8"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(std::strcmp(info.param, "C") == 0 ? "C" : "de_DE");
                         });

// True when the C library's text `exact` (all digits of a double) holds an
// exact tie at the digit after index `kept` of its digit string: a 5 and
// then only zeros. There the C library rounds to even, we away from zero.
bool IsTie(const std::string& exact, std::size_t kept) {
  std::string digits;
  for (char c : exact) {
    if (c == 'E') break;
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return kept < digits.size() && digits[kept] == '5' &&
         digits.find_first_not_of('0', kept + 1) == std::string::npos;
}

std::string Printf(const char* format, int precision, double v) {
  static char buf[2000];
  std::snprintf(buf, sizeof buf, format, precision, v);
  return buf;
}

// Random doubles of every magnitude: the general form with 17 digits reads
// back to the same double, and the exponent and fixed forms agree with the C
// library's conversion (this test keeps the C locale) except at exact ties.
TEST(NumberTextRandom, AgreesWithTheCLibraryAndReadsBack) {
  std::mt19937_64 rng(20240501);
  std::uniform_int_distribution<int> precisionDist(2, 17), digitsDist(0, 6);
  int compared = 0;
  for (int i = 0; i < 10000; ++i) {
    const uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v) || v == 0) continue;
    SCOPED_TRACE(testing::Message() << "bits 0x" << std::hex << bits);

    double back = 0;
    ASSERT_TRUE(ParseFloat(FormatFloat(v, ffGeneral, 17, 0), &back));
    EXPECT_EQ(back, v);

    const int precision = precisionDist(rng);
    const std::string exact = Printf("%.*E", 800, v);
    if (!IsTie(exact, std::size_t(precision))) {
      EXPECT_EQ(FormatFloat(v, ffExponent, precision, 2), Printf("%.*E", precision - 1, v));
      ++compared;
    }

    // Magnitudes from 1e-6 to 1e6 for the fixed form.
    const double w =
        std::copysign(std::ldexp(std::fabs(v) / std::ldexp(1.0, std::ilogb(v)), int(rng() % 40) - 20), v);
    const int digits = digitsDist(rng);
    const std::string exactFixed = Printf("%.*f", 1100, w);
    const std::size_t intDigits = exactFixed.find('.') - (w < 0 ? 1 : 0);
    if (!IsTie(exactFixed, intDigits + std::size_t(digits))) {
      std::string expected = Printf("%.*f", digits, w);
      // We show no "-" on a value that rounds to zero.
      if (expected[0] == '-' && expected.find_first_not_of("-0.") == std::string::npos) expected.erase(0, 1);
      EXPECT_EQ(FormatFloat(w, ffFixed, 18, digits), expected);
    }
  }
  EXPECT_GT(compared, 5000);  // ties stay rare; the comparison did run
}

}  // namespace
}  // namespace ombrix::model::text
