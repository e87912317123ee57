// SCPI program messages as text: the parser of one line, the standard error
// codes and the number text of replies. Pure logic, no I/O.
//
// A line holds program message units joined by ';':
//
//   [:]NODE[n][:NODE[n]...][?] [PARAM[,PARAM...]]     a header path
//   *NAME[?] [PARAM[,PARAM...]]                       a common command
//
// A node is a mnemonic (a letter, then letters, digits or '_', at most 12)
// with an optional numeric suffix, its trailing digits. A parameter is a
// decimal number with an optional exponent and an optional suffix after it
// ("1.5US", "200 ns", "2E-3"), character data ("ON", "EXT1Rise") or a string
// in double or single quotes (a doubled quote stands for itself). Spaces and
// tabs may separate the parts; a header and its first parameter need one.
// Letter case never matters, except inside strings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ombrix::server {

// The standard error and event numbers this server reports.
enum Error : int {
  kNoError = 0,
  kInvalidCharacter = -101,
  kSyntaxError = -102,
  kInvalidSeparator = -103,
  kDataTypeError = -104,
  kParameterNotAllowed = -108,
  kMissingParameter = -109,
  kMnemonicTooLong = -112,
  kUndefinedHeader = -113,
  kHeaderSuffixOutOfRange = -114,
  kInvalidCharacterInNumber = -121,
  kInvalidSuffix = -131,
  kSuffixNotAllowed = -138,
  kInvalidStringData = -151,
  kDataOutOfRange = -222,
  kIllegalParameterValue = -224,
  kHardwareError = -240,
  kHardwareMissing = -241,
  kMassStorageError = -250,
  kFileNameNotFound = -256,
  kDeviceSpecificError = -300,
  kSelfTestFailed = -330,
  kQueueOverflow = -350,
  kInputBufferOverrun = -363,
};

// The standard text of an error number ("Undefined header"); "Error" for a
// number this server does not use.
const char* ErrorText(int code);

// A queue entry as SYSTem:ERRor? answers it: -222,"Data out of range;<detail>"
// (without ";<detail>" when the detail is empty). The detail is cut so that
// the whole quoted text stays within 255 characters.
std::string FormatError(int code, std::string_view detail);

// `text` as an SCPI string: in double quotes, inner double quotes doubled.
std::string Quoted(std::string_view text);

inline constexpr std::size_t kMaxMnemonic = 12;

struct Node {
  std::string mnemonic;  // as typed, without its suffix
  int suffix = -1;       // the numeric suffix; -1 when none was typed
};

struct Number {
  std::string mantissa;  // sign, digits and point as typed: "-1.5", ".5"
  long exponent = 0;     // the E part, held within +-100000
  std::string suffix;    // upper-cased: "US"; "" when none
};

struct Parameter {
  enum class Type { kNumber, kCharacter, kString };
  Type type = Type::kCharacter;
  std::string text;  // character data as typed, or the string's content
  Number number;     // for kNumber
};

struct Command {
  bool common = false;  // *NAME
  bool rooted = false;  // began with ':'
  std::vector<Node> nodes;
  bool query = false;
  std::vector<Parameter> parameters;
};

struct Message {
  // The units before the first syntax error, in order.
  std::vector<Command> commands;
  // The syntax error that ended the line (kNoError when none), to be told
  // after the commands before it have run: what follows it is lost.
  int error = kNoError;
  std::string detail;
};

// Parses one line (its LF already taken off; a trailing CR is ignored).
// Empty units (";;", a line of blanks) are skipped.
Message ParseMessage(std::string_view line);

// The value mantissa x 10^(exponent + shift); false when that is beyond the
// range of a double. Decimal exact: "1.5" with shift -6 is the double
// nearest 1.5e-6, never 1.5 * 1e-6.
bool NumberValue(const Number& number, int shift, double* value);

// Microseconds as seconds in NR3 form: eight significant digits
// ("1.5000000E-06"), nine for a second or more so that a value keeps its
// 10 ns.
std::string FormatSeconds(double microseconds);

}  // namespace ombrix::server
