// Parameter values as text, the way people type them on a command line or
// in a script and read them back.
//
//   times     a number with an optional unit: "1.5us", "200ns", "2ms",
//             "0.001s", "1.5µs" (also the Greek mu); a bare number is
//             microseconds. Units match without regard to case.
//   switches  on, off, 1, 0, true, false (any case)
//   choices   the vocabulary names of Parameters.h (any case)
//
// Number text never depends on the locale: "." is the decimal point.
#pragma once

#include <string>
#include <string_view>

namespace ombrix::model {

// Parses `text` as a value of parameter `index`. Unit scaling is exact
// decimal (200ns is the double nearest 0.2, not 200 * 0.001). Limits are not
// checked here: CheckValue does that. On failure returns false and sets
// *error, e.g. "sourceA: \"up\" is not one of off, gen1, ...".
bool ParseValue(int index, std::string_view text, double* value, std::string* error);

// A value as text: times in microseconds with two decimals (the
// instrument's 10 ns) and " us" ("1.50 us"); switches "on" or "off"; choices
// by name, or "none" for a choice that names no item.
std::string FormatValue(int index, double value);
// The number part of a time: two decimals, no unit ("1.50").
std::string FormatMicroseconds(double microseconds);

}  // namespace ombrix::model
