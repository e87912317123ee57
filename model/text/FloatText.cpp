#include "model/text/FloatText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace ombrix::model::text {
namespace {

constexpr int kMinPrecision = 2;
constexpr int kMaxPrecision = 18;
constexpr int kMaxDigits = 18;

// A non-negative decimal number: digits d0 d1 ... dn-1 (d0 not 0, no
// trailing zeros) standing for d0.d1...dn-1 x 10^exponent. No digits is zero.
struct Decimal {
  std::string digits;
  int exponent = 0;

  bool IsZero() const { return digits.empty(); }
  // The digit at the place of 10^place (0 outside the digits).
  char DigitAt(int place) const {
    const int i = exponent - place;
    return (i >= 0 && i < static_cast<int>(digits.size())) ? digits[static_cast<std::size_t>(i)] : '0';
  }
};

void StripTrailingZeros(Decimal& d) {
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  if (d.digits.empty()) d.exponent = 0;
}

// The exact decimal value of a finite |value|. A double has at most 767
// significant decimal digits, and libstdc++ writes every one of them exactly
// for a scientific precision that large (the rest is padding zeros), so the
// rounding below works on the true value, not on an already rounded text.
Decimal ExactDecimal(double value) {
  Decimal d;
  value = std::fabs(value);
  if (value == 0.0) return d;
  char buf[800];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 770);
  // "d.ddd...e[+-]xx"; the buffer is large enough for every double.
  const char* const begin = buf;
  const char* const end = res.ptr;
  const char* e = std::find(begin, end, 'e');
  d.digits.reserve(static_cast<std::size_t>(e - buf));
  for (const char* p = begin; p != e; ++p) {
    if (*p != '.') d.digits.push_back(*p);
  }
  int exp = 0;
  const char* p = e + 1;
  const bool negative = *p == '-';
  ++p;
  for (; p != end; ++p) exp = exp * 10 + (*p - '0');
  d.exponent = negative ? -exp : exp;
  StripTrailingZeros(d);
  return d;
}

// Rounds to the place of 10^lowest, ties away from zero. The digits are
// exact, so a first dropped digit of 5 or more means "at least half".
Decimal RoundAt(const Decimal& d, int lowest) {
  if (d.IsZero()) return d;
  const int keep = d.exponent - lowest + 1;  // digits kept
  if (keep >= static_cast<int>(d.digits.size())) return d;
  Decimal r;
  if (keep < 0) return r;  // even the first digit lies below half a unit
  const bool up = d.digits[static_cast<std::size_t>(keep)] >= '5';
  r.digits = d.digits.substr(0, static_cast<std::size_t>(keep));
  r.exponent = d.exponent;
  if (up) {
    int i = keep - 1;
    while (i >= 0 && r.digits[static_cast<std::size_t>(i)] == '9') {
      r.digits[static_cast<std::size_t>(i)] = '0';
      --i;
    }
    if (i >= 0) {
      ++r.digits[static_cast<std::size_t>(i)];
    } else {
      // All nines (or nothing kept): one unit of the next place up.
      r.digits.insert(r.digits.begin(), '1');
      ++r.exponent;
    }
  }
  StripTrailingZeros(r);
  return r;
}

Decimal RoundSignificant(const Decimal& d, int significant) {
  return RoundAt(d, d.exponent - significant + 1);
}

// The integer digits of d, at least "0".
std::string IntegerPart(const Decimal& d) {
  if (d.IsZero() || d.exponent < 0) return "0";
  std::string s;
  for (int place = d.exponent; place >= 0; --place) s.push_back(d.DigitAt(place));
  return s;
}

std::string GroupThousands(const std::string& integer) {
  std::string s;
  const std::size_t n = integer.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0 && (n - i) % 3 == 0) s.push_back(',');
    s.push_back(integer[i]);
  }
  return s;
}

std::string ExponentText(int exponent, bool plus, int minDigits) {
  std::string digits = std::to_string(exponent < 0 ? -exponent : exponent);
  if (static_cast<int>(digits.size()) < minDigits) {
    digits.insert(0, static_cast<std::size_t>(minDigits) - digits.size(), '0');
  }
  std::string s = "E";
  if (exponent < 0) {
    s.push_back('-');
  } else if (plus) {
    s.push_back('+');
  }
  return s + digits;
}

// d already rounded to the precision.
std::string General(const Decimal& d, int precision) {
  if (d.IsZero()) return "0";
  if (d.exponent < -4 || d.exponent >= precision) {
    std::string s(1, d.digits[0]);
    if (d.digits.size() > 1) s += "." + d.digits.substr(1);
    return s + ExponentText(d.exponent, false, 0);
  }
  std::string s = IntegerPart(d);
  const int lastPlace = d.exponent - static_cast<int>(d.digits.size()) + 1;
  if (lastPlace < 0) {
    s.push_back('.');
    for (int place = -1; place >= lastPlace; --place) s.push_back(d.DigitAt(place));
  }
  return s;
}

std::string Exponent(const Decimal& exact, int precision, int digits) {
  const Decimal d = RoundSignificant(exact, precision);
  std::string s(1, d.IsZero() ? '0' : d.digits[0]);
  s.push_back('.');
  for (int i = 1; i < precision; ++i) s.push_back(d.DigitAt(d.exponent - i));
  return s + ExponentText(d.exponent, true, digits < 4 ? digits : 0);
}

// ffFixed and ffNumber; false when the value needs the general form.
bool Fixed(const Decimal& exact, int precision, int digits, bool grouped, std::string& out,
           Decimal& rounded) {
  const int lowest = exact.IsZero() ? -digits : std::max(-digits, exact.exponent - precision + 1);
  rounded = RoundAt(exact, lowest);
  if (!rounded.IsZero() && rounded.exponent + 1 > precision) return false;
  const std::string integer = IntegerPart(rounded);
  out = grouped ? GroupThousands(integer) : integer;
  if (digits > 0) {
    out.push_back('.');
    for (int place = -1; place >= -digits; --place) out.push_back(rounded.DigitAt(place));
  }
  return true;
}

}  // namespace

std::string FormatFloat(double value, TFloatFormat format, int precision, int digits) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  precision = std::clamp(precision, kMinPrecision, kMaxPrecision);
  digits = std::clamp(digits, 0, kMaxDigits);

  const Decimal exact = ExactDecimal(value);
  std::string text;
  Decimal shown;
  switch (format) {
    case ffExponent:
      shown = exact;
      text = Exponent(exact, precision, digits);
      break;
    case ffFixed:
    case ffNumber:
    case ffCurrency:
      if (Fixed(exact, precision, digits, format != ffFixed, text, shown)) break;
      [[fallthrough]];
    case ffGeneral:
    default:
      shown = RoundSignificant(exact, precision);
      text = General(shown, precision);
      break;
  }
  // A value that shows as zero carries no "-".
  if (std::signbit(value) && !shown.IsZero()) text.insert(0, 1, '-');
  return text;
}

bool ParseFloat(std::string_view text, double* value) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto isDigit = [&](std::size_t at) { return at < n && text[at] >= '0' && text[at] <= '9'; };

  while (i < n && text[i] == ' ') ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';

  const std::size_t intBegin = i;
  while (isDigit(i)) ++i;
  const std::string_view intDigits = text.substr(intBegin, i - intBegin);
  bool point = false;
  std::string_view fracDigits;
  if (i < n && text[i] == '.') {
    point = true;
    const std::size_t fracBegin = ++i;
    while (isDigit(i)) ++i;
    fracDigits = text.substr(fracBegin, i - fracBegin);
  }
  if (intDigits.empty() && !point) return false;

  int exponent = 0;
  if (i < n && (text[i] == 'E' || text[i] == 'e')) {
    ++i;
    bool negExp = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) negExp = text[i++] == '-';
    // Digits are read only while the exponent is below 500; a further digit
    // is then text that does not belong to the number.
    while (isDigit(i) && exponent < 500) exponent = exponent * 10 + (text[i++] - '0');
    if (negExp) exponent = -exponent;
  }
  while (i < n && text[i] == ' ') ++i;
  if (i != n) return false;

  // A normalised copy that std::from_chars (locale-free, correctly rounded)
  // reads whole: digits, ".", digits, "e", exponent.
  std::string copy;
  copy.reserve(intDigits.size() + fracDigits.size() + 16);
  copy.append(intDigits.empty() ? std::string_view("0") : intDigits);
  if (!fracDigits.empty()) {
    copy.push_back('.');
    copy.append(fracDigits);
  }
  copy.push_back('e');
  copy.append(std::to_string(exponent));

  double result = 0.0;
  const auto res = std::from_chars(copy.data(), copy.data() + copy.size(), result);
  if (res.ec == std::errc::result_out_of_range) {
    // Out of range either way: too large is not a number, too small is 0.
    // The place of the first significant digit tells which.
    long long place = static_cast<long long>(intDigits.size()) - 1;
    const std::size_t firstInt = intDigits.find_first_not_of('0');
    if (firstInt != std::string_view::npos) {
      place -= static_cast<long long>(firstInt);
    } else {
      const std::size_t firstFrac = fracDigits.find_first_not_of('0');
      place = -1 - static_cast<long long>(firstFrac == std::string_view::npos ? 0 : firstFrac);
    }
    if (place + exponent >= 0) return false;
    result = 0.0;
  } else if (res.ec != std::errc() || res.ptr != copy.data() + copy.size() || std::isinf(result)) {
    return false;
  }
  *value = negative ? -result : result;
  return true;
}

}  // namespace ombrix::model::text
