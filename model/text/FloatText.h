// Number text that never depends on the C or Qt locale: "." is always the
// decimal separator, "," always the thousands separator, and nothing reads
// the environment. Shared by the numeric entry field and the settings file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ombrix::model::text {

// The number formats of the entry field; the values are stored as one byte.
enum TFloatFormat : uint8_t {
  ffGeneral = 0,   // `precision` significant digits, shortest form
  ffExponent = 1,  // d.ddddE+xx
  ffFixed = 2,     // `digits` decimals, no grouping
  ffNumber = 3,    // `digits` decimals, thousands grouped
  ffCurrency = 4,  // as ffNumber (no currency sign)
};

// Formats `value`. `precision` is clamped to 2..18 and `digits` to 0..18.
// Ties round half away from zero on the decimal value; a value that rounds
// to zero shows no "-". ffFixed, ffNumber and ffCurrency fall back to the
// general form when the value has more integer digits than `precision`.
std::string FormatFloat(double value, TFloatFormat format, int precision, int digits);

// Parses the entry field's number syntax: optional blanks, an optional sign,
// digits with at most one ".", at least one digit or the "."; optionally
// "E"/"e", a sign and exponent digits, read while the exponent is below 500;
// optional blanks; nothing else. False for any other text, for an empty
// text, and for a number beyond the range of a double; *value is then left
// alone.
bool ParseFloat(std::string_view text, double* value);

}  // namespace ombrix::model::text
