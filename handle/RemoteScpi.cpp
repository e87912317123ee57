/*
 * Translates parameters to and from the server's SCPI text. A parameter's header is its role's
 * node, then its unit number, then a colon and its role's leaf, so SetMessage and QueryMessage
 * differ only in what follows the header. Times are sent in microseconds with a US suffix and read
 * back from seconds by shifting the exponent. Switches are sent as 0 or 1, and choices as the
 * short form of their word; on the way back, choices are matched by the short form or the full
 * word in either case. The remaining functions split a reply line, unquote strings and map an
 * error number to a Result.
 */
#include "handle/RemoteScpi.h"

#include <array>
#include <cmath>
#include <cstdlib>

#include "model/Parameters.h"
#include "model/text/AsciiCase.h"
#include "model/text/FloatText.h"

namespace ombrix::handle {
namespace {

using model::Kind;
using model::Role;
using model::text::EqualIgnoringCase;

// The server's header of each role: "<node><unit>:<leaf>".
struct Header {
  const char* node;
  const char* leaf;
};
// Indexed by model::RoleIndex, so the entries must follow the Role order. The static_assert checks
// only the position of the last role and the table's size.
constexpr std::array<Header, model::kRoleCount> kHeaders = {{
    {"GEN", "PER"},    // kPeriod
    {"GEN", "STAT"},   // kEnable
    {"TRIG", "DEAD"},  // kDead
    {"TRIG", "STAT"},  // kExternal
    {"CHAN", "DEL"},   // kDelay
    {"CHAN", "WIDT"},  // kDuration
    {"CHAN", "FORM"},  // kOutput
    {"CHAN", "SOUR"},  // kSource
}};
static_assert(static_cast<std::size_t>(Role::kSource) == 7 && kHeaders.size() == model::kRoleCount);

// The words of the choices in the model's order: upper-case letters and
// digits are the short form the server answers with.
constexpr std::array<const char*, model::kSources.size()> kSourceWords = {
    "OFF", "GEN1", "GEN2", "EXT1Rise", "EXT1Fall", "EXT2Rise", "EXT2Fall"};
constexpr std::array<const char*, model::kOutputs.size()> kOutputWords = {"PHIGh", "PLOW", "LHIGh", "LLOW"};

// One choice table together with its length, so that a single loop serves both choice roles.
struct Words {
  const char* const* words;
  int count;
};
// kSource gets the source words, and any other role gets the output words.
Words WordsOf(Role role) {
  if (role == Role::kSource) return {kSourceWords.data(), static_cast<int>(kSourceWords.size())};
  return {kOutputWords.data(), static_cast<int>(kOutputWords.size())};
}

// Keeps only upper-case letters and digits, so "EXT1Rise" gives "EXT1R" and "PHIGh" gives "PHIG".
std::string ShortForm(std::string_view word) {
  std::string out;
  for (char c : word)
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
  return out;
}

// For delayA this gives "CHAN1:DEL".
std::string Header(int index) {
  const model::Parameter& p = model::ParameterAt(index);
  const struct Header& h = kHeaders[model::RoleIndex(p.role)];
  return std::string(h.node) + std::to_string(p.unit) + ":" + h.leaf;
}

// Seconds as the server writes them ("1.5000000E-06") to microseconds: the
// exponent is moved rather than the value multiplied, so that the digits
// stay those of the value.
bool SecondsToMicroseconds(std::string_view text, double* microseconds) {
  // In "1.5000000E-06" the exponent is -6 and the mantissa is "1.5000000". Text with no E counts
  // as exponent 0, so "2" is parsed as "2E6".
  const std::size_t e = text.find_first_of("Ee");
  int exponent = 0;
  if (e != std::string_view::npos) {
    const std::string digits(text.substr(e + 1));
    char* end = nullptr;
    const long parsed = std::strtol(digits.c_str(), &end, 10);
    // An empty exponent rejects a bare trailing E, and *end rejects trailing characters such as
    // the S in "1.5E-06S". The ±400 bound keeps the exponent small enough for the addition below.
    if (digits.empty() || *end != '\0' || parsed < -400 || parsed > 400) return false;
    exponent = static_cast<int>(parsed);
    text = text.substr(0, e);
  }
  double value = 0;
  // The mantissa and the shifted exponent are parsed as one number: "1.5000000" with -6 becomes
  // "1.5000000E0", which gives 1.5.
  if (!model::text::ParseFloat(std::string(text) + "E" + std::to_string(exponent + 6), &value)) return false;
  if (!std::isfinite(value) || std::fabs(value) > 1e30) return false;  // 9.91E+37: not a number
  *microseconds = value;
  return true;
}

}  // namespace

std::string SetMessage(int index, double value) {
  const model::Parameter& p = model::ParameterAt(index);
  std::string text;
  switch (p.kind) {
    case Kind::kTime:
      // The tests expect 1.5 to be written as "1.5US" and 1e7 as "10000000US".
      text = model::text::FormatFloat(value, model::text::ffGeneral, 17, 0) + "US";
      break;
    case Kind::kSwitch:
      text = value != 0 ? "1" : "0";
      break;
    case Kind::kChoice: {
      const Words words = WordsOf(p.role);
      const int choice = static_cast<int>(value);
      // An index outside the table is sent as NONE, and ParseValueReply does not accept NONE on
      // the way back.
      text = choice >= 0 && choice < words.count ? ShortForm(words.words[choice]) : "NONE";
      break;
    }
  }
  return Header(index) + " " + text;
}

std::string QueryMessage(int index) { return Header(index) + "?"; }

bool ParseValueReply(int index, std::string_view reply, double* value) {
  const model::Parameter& p = model::ParameterAt(index);
  switch (p.kind) {
    case Kind::kTime: {
      double microseconds = 0;
      if (!SecondsToMicroseconds(reply, &microseconds)) return false;
      *value = model::InForce(index, microseconds);
      return true;
    }
    case Kind::kSwitch:
      // Accepts 1 or 0, or ON and OFF in any case. Anything else, such as 2, fails and leaves
      // *value unwritten.
      if (reply == "1" || EqualIgnoringCase(reply, "ON")) return *value = 1, true;
      if (reply == "0" || EqualIgnoringCase(reply, "OFF")) return *value = 0, true;
      return false;
    case Kind::kChoice: {
      const Words words = WordsOf(p.role);
      for (int i = 0; i < words.count; ++i) {
        // Both the short form and the full word match in either case, for example "EXT1R" and
        // "ext2fall". The index i is the choice's position in the model's order.
        if (EqualIgnoringCase(reply, ShortForm(words.words[i])) || EqualIgnoringCase(reply, words.words[i])) {
          *value = i;
          return true;
        }
      }
      return false;
    }
  }
  return false;
}

std::vector<std::string> SplitReplies(std::string_view line) {
  // Starts with one empty reply, so an empty line yields [""] and back() always has an element to
  // append to.
  std::vector<std::string> replies(1);
  bool quoted = false;
  for (char c : line) {
    if (c == '"') quoted = !quoted;  // a doubled quote leaves and enters again
    // A ';' inside quotes stays part of the text, so "Data out of range;CHANnel1:DELay 20 s"
    // remains one reply.
    if (c == ';' && !quoted) {
      replies.emplace_back();
    } else {
      replies.back().push_back(c);
    }
  }
  return replies;
}

bool Unquote(std::string_view text, std::string* out) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  std::string result;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == '"') {
      // A quote inside the string must be followed by a second quote that is not the closing one,
      // and the pair is kept as a single quote. "a"b" fails because b follows the lone quote.
      if (i + 2 >= text.size() || text[i + 1] != '"') return false;
      ++i;
    }
    result.push_back(text[i]);
  }
  *out = std::move(result);
  return true;
}

bool ParseErrorEntry(std::string_view entry, int* code, std::string* text) {
  const std::size_t comma = entry.find(',');
  // The code may be at most six characters before the comma, which fits "-32768". A missing comma
  // or a leading comma fails.
  if (comma == std::string_view::npos || comma == 0 || comma > 6) return false;
  const std::string number(entry.substr(0, comma));
  char* end = nullptr;
  const long parsed = std::strtol(number.c_str(), &end, 10);
  // Only 0 and negative codes down to -32768 pass, so 5 fails. The text after the comma must be
  // exactly one quoted string.
  if (*end != '\0' || parsed > 0 || parsed < -32768) return false;
  if (!Unquote(entry.substr(comma + 1), text)) return false;
  *code = static_cast<int>(parsed);
  return true;
}

Result ResultOfScpiError(int code) {
  struct Band {
    int high, low;  // the codes high down to low
    Result result;
  };
  // Bands are tried in order, so -222 matches kRange before the wider -220..-229 band can claim it
  // as kInvalid.
  static constexpr Band kBands[] = {
      {0, 0, Result::kOk},
      {-222, -222, Result::kRange},    // data out of range: nothing was changed
      {-220, -229, Result::kInvalid},  // parameter errors: a value the instrument cannot mean
      {-241, -241, Result::kNoReply},  // hardware missing: the instrument does not answer the server
  };
  for (const Band& band : kBands)
    if (code <= band.high && code >= band.low) return band.result;
  // A code in no band, such as -113 or -240, becomes kDevice.
  return Result::kDevice;
}

}  // namespace ombrix::handle
