// Fuzzes the locale-proof number text.
//
// ParseFloat is checked against a small reading of the same syntax written
// here (blanks, sign, digits with at most one ".", an exponent read while it
// is below 500, blanks) and against the C library's strtod for the value.
// Whatever it accepts must survive FormatFloat in the general form with 17
// significant digits and parse back to the same double. FormatFloat itself
// gets every format and precision, and doubles made of raw input bits.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "model/text/FloatText.h"

namespace {

using ombrix::model::text::FormatFloat;
using ombrix::model::text::ParseFloat;
using ombrix::model::text::TFloatFormat;

void Check(bool condition) {
  if (!condition) std::abort();
}

struct Syntax {
  bool valid = false;
  // Decimal place of the first significant digit plus the exponent: the
  // number's order of magnitude, or a very negative value for zero.
  long long magnitude = -100000;
};

Syntax ReadSyntax(std::string_view s) {
  Syntax r;
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto digit = [&](std::size_t at) { return at < n && s[at] >= '0' && s[at] <= '9'; };
  while (i < n && s[i] == ' ') ++i;
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  long long place = 0;  // place of the first significant digit, counted from the point
  bool significant = false;
  std::size_t intDigits = 0;
  while (digit(i)) {
    if (!significant && s[i] != '0') {
      significant = true;
      place = 0;
    } else if (significant) {
      ++place;
    }
    ++intDigits;
    ++i;
  }
  bool point = false;
  if (i < n && s[i] == '.') {
    point = true;
    ++i;
    long long fracPlace = -1;
    while (digit(i)) {
      if (!significant && s[i] != '0') {
        significant = true;
        place = fracPlace;
      }
      --fracPlace;
      ++i;
    }
  }
  if (intDigits == 0 && !point) return r;
  long long exponent = 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    while (digit(i) && exponent < 500) exponent = exponent * 10 + (s[i++] - '0');
    if (negative) exponent = -exponent;
  }
  while (i < n && s[i] == ' ') ++i;
  if (i != n) return r;
  r.valid = true;
  if (significant) r.magnitude = place + exponent;
  return r;
}

void CheckRoundTrip(double value) {
  const std::string text = FormatFloat(value, ombrix::model::text::ffGeneral, 17, 0);
  double back = 0;
  Check(ParseFloat(text, &back));
  Check(back == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Syntax syntax = ReadSyntax(text);

  double value = 12345.0;
  const bool accepted = ParseFloat(text, &value);
  if (accepted) {
    Check(syntax.valid);
    Check(std::isfinite(value));
    // strtod reads the same syntax in the "C" locale (the fuzzer never sets
    // another one); a NUL inside the text cannot be valid syntax.
    const std::string copy(text);
    const double reference = std::strtod(copy.c_str(), nullptr);
    Check(reference == value);
    CheckRoundTrip(value);
  } else {
    Check(value == 12345.0);  // left alone
    // Valid syntax is refused only for a number too large for a double.
    if (syntax.valid) Check(syntax.magnitude >= 308);
  }

  // Every format, precision and digits count formats without crashing and
  // gives text; the general form at 17 digits reads back exactly.
  if (size >= 10) {
    double bits;
    std::memcpy(&bits, data, sizeof bits);
    const int precision = data[8] % 24 - 2;
    const int digits = data[9] % 24 - 2;
    const auto format = static_cast<TFloatFormat>(data[8] / 24 % 5);
    Check(!FormatFloat(bits, format, precision, digits).empty());
    if (std::isfinite(bits)) CheckRoundTrip(bits);
  }
  return 0;
}
