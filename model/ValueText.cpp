#include "model/ValueText.h"

#include <algorithm>
#include <cmath>

#include "model/Parameters.h"
#include "model/text/AsciiCase.h"
#include "model/text/FloatText.h"

namespace ombrix::model {
namespace {

using model::text::EndsWithIgnoringCase;
using model::text::EqualIgnoringCase;

struct Unit {
  std::string_view suffix;
  int exponent;  // microseconds = number * 10^exponent
};
// Longest suffixes first, so that "ms" is not read as "s".
constexpr Unit kUnits[] = {
    {"\xC2\xB5s", 0}, {"\xCE\xBCs", 0}, {"us", 0}, {"ns", -3}, {"ms", 3}, {"s", 6},
};

// `number` times 10^shift, by moving the decimal exponent in the text so
// that the one rounding is the parser's.
bool ParseScaled(std::string_view number, int shift, double* value) {
  // The panel's field reads a lone "." as 0; a value given as text needs a
  // digit, so that what a script's empty variables leave of "${A}.${B}us"
  // is refused rather than sent as 0.
  const std::string_view mantissa = number.substr(0, number.find_first_of("eE"));
  if (std::none_of(mantissa.begin(), mantissa.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  std::string text(number);
  if (shift != 0) {
    long exponent = 0;
    const std::size_t e = text.find_first_of("eE");
    if (e != std::string::npos) {
      // Sign and digits only, as the number syntax allows; a long exponent
      // is capped well beyond any double before it could overflow.
      std::size_t at = e + 1;
      const bool negative = at < text.size() && text[at] == '-';
      if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
      if (at == text.size()) return false;
      for (; at < text.size(); ++at) {
        if (text[at] < '0' || text[at] > '9') return false;
        exponent = std::min(exponent * 10 + (text[at] - '0'), 100000L);
      }
      if (negative) exponent = -exponent;
      text.erase(e);
    }
    text += "E" + std::to_string(exponent + shift);
  }
  return model::text::ParseFloat(text, value);
}

std::string ChoiceNames(Role role) {
  const ChoiceList list = ChoicesOf(role);
  std::string names;
  for (int i = 0; i < list.count; ++i) names += (i ? ", " : "") + std::string(list.items[i].name);
  return names;
}

}  // namespace

bool ParseValue(int index, std::string_view text, double* value, std::string* error) {
  const Parameter& p = ParameterAt(index);
  const std::string quoted = std::string(p.name) + ": \"" + std::string(text) + "\"";
  switch (p.kind) {
    case Kind::kTime: {
      std::string_view number = text;
      int shift = 0;
      for (const Unit& unit : kUnits) {
        if (EndsWithIgnoringCase(text, unit.suffix)) {
          number = text.substr(0, text.size() - unit.suffix.size());
          shift = unit.exponent;
          while (!number.empty() && number.back() == ' ') number.remove_suffix(1);
          break;
        }
      }
      double parsed = 0;
      if (!number.empty() && ParseScaled(number, shift, &parsed) && std::isfinite(parsed)) {
        *value = parsed;
        return true;
      }
      *error = quoted + " is not a time (a number, with ns, us, ms or s)";
      return false;
    }
    case Kind::kSwitch:
      for (std::string_view on : {"on", "1", "true"}) {
        if (EqualIgnoringCase(text, on)) return *value = 1, true;
      }
      for (std::string_view off : {"off", "0", "false"}) {
        if (EqualIgnoringCase(text, off)) return *value = 0, true;
      }
      *error = quoted + " is neither on nor off (on, off, 1, 0, true, false)";
      return false;
    case Kind::kChoice: {
      const ChoiceList list = ChoicesOf(p.role);
      for (int i = 0; i < list.count; ++i) {
        if (EqualIgnoringCase(text, list.items[i].name)) return *value = i, true;
      }
      *error = quoted + " is not one of " + ChoiceNames(p.role);
      return false;
    }
  }
  return false;
}

std::string FormatMicroseconds(double microseconds) {
  return model::text::FormatFloat(microseconds, model::text::ffFixed, 18, 2);
}

std::string FormatValue(int index, double value) {
  const Parameter& p = ParameterAt(index);
  switch (p.kind) {
    case Kind::kTime:
      return FormatMicroseconds(value) + " us";
    case Kind::kSwitch:
      return value != 0 ? "on" : "off";
    case Kind::kChoice:
      break;
  }
  const ChoiceList list = ChoicesOf(p.role);
  if (value >= 0 && value < list.count && value == std::floor(value)) {
    return std::string(list.items[static_cast<int>(value)].name);
  }
  return "none";
}

}  // namespace ombrix::model
