/*
 * Parses one line of SCPI program text into Commands and builds the text of error entries and of
 * second values for replies. ParseMessage drives a single-pass Parser over the line. It skips
 * blanks and empty units and has Parser::Unit read each unit. On the first failure it copies the
 * parser's code and detail into the Message and stops, keeping the units read before. The Parser
 * only views the caller's text, so the line must outlive it. NumberValue and FormatSeconds go
 * through decimal text and move exponents instead of multiplying, and FormatError is built from
 * ErrorText and Quoted.
 */
#include "server/Scpi.h"

#include <cmath>
#include <cstdlib>

#include "model/text/FloatText.h"

namespace ombrix::server {
namespace {

// Caps the error text, its ';' and the detail together, before quoting: FormatError cuts the
// detail to fit.
constexpr std::size_t kMaxErrorText = 255;  // the quoted part of an error entry
// Counts the sign, digits and point of a mantissa, not its exponent or suffix.
constexpr std::size_t kMaxNumberText = 255;
// Exponent digits saturate here, so "1E999999999" reads as exponent 100000 without overflowing a
// long; NumberValue then refuses it as out of range.
constexpr long kExponentLimit = 100000;
constexpr int kMaxSuffix = 999999;  // larger suffixes read as this, which no node takes

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// Bytes 0x80 and up fail this whether char is signed or unsigned, so they are reported as invalid
// characters.
bool IsPrintable(char c) { return c >= 0x20 && c < 0x7F; }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Reads one unit at a time from a position that only moves forward, apart from the look-ahead in
// NumberAt; the first Fail stores the code and detail that ParseMessage copies out.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  bool AtEnd() const { return at_ >= text_.size(); }
  char Peek() const { return AtEnd() ? '\0' : text_[at_]; }
  void Next() { ++at_; }
  void SkipBlanks() {
    while (!AtEnd() && IsBlank(text_[at_])) ++at_;
  }
  // A ';' inside a quoted string never reaches this check, because StringAt consumes the string
  // whole: "X \"a;b\"" stays one unit.
  bool AtUnitEnd() const { return AtEnd() || Peek() == ';'; }

  int error() const { return error_; }
  const std::string& detail() const { return detail_; }

  // One program message unit, up to (not over) the ';' or the end.
  bool Unit(Command* command) {
    // A common command takes exactly one node: a ':' after it is neither '?', a blank nor a unit
    // end, so it fails further down as a syntax error.
    if (Peek() == '*') {
      Next();
      command->common = true;
      if (!NodeAt(command)) return false;
    } else {
      if (Peek() == ':') {
        command->rooted = true;
        Next();
      }
      if (!NodeAt(command)) return false;
      // Each ':' must be followed by a node, so "A::B", "A:" and ":" all fail inside NodeAt.
      while (Peek() == ':') {
        Next();
        if (!NodeAt(command)) return false;
      }
    }
    if (Peek() == '?') {
      command->query = true;
      Next();
    }
    if (AtUnitEnd()) return true;
    // A parameter needs a blank before it: "A,1" fails here with -102, and "A ?" fails later
    // because '?' cannot start a parameter.
    if (!IsBlank(Peek())) return Unexpected(kSyntaxError, "after the header");
    SkipBlanks();
    // Blanks after a header with nothing behind them leave the command without parameters: "  A ;"
    // is just A.
    if (AtUnitEnd()) return true;
    for (;;) {
      Parameter parameter;
      if (!ParameterAt(&parameter)) return false;
      command->parameters.push_back(std::move(parameter));
      SkipBlanks();
      if (AtUnitEnd()) return true;
      // Two parameters with only blanks between them, as in "A 1 2", give -103 rather than a
      // syntax error.
      if (Peek() != ',') return Unexpected(kInvalidSeparator, "between parameters");
      Next();
      SkipBlanks();
      // An empty parameter is refused instead of skipped, so "A 1," and "A 1,,2" give -102.
      if (AtUnitEnd() || Peek() == ',') return Fail(kSyntaxError, "a parameter is missing after ','");
    }
  }

 private:
  // Returns false so that callers can pass the result straight up the chain of parsing calls.
  bool Fail(int code, std::string detail) {
    error_ = code;
    detail_ = std::move(detail);
    return false;
  }

  // A character that has no place here: binary bytes are invalid
  // characters, anything printable is `code`.
  bool Unexpected(int code, const char* where) {
    if (AtEnd()) return Fail(code, std::string("the line ends ") + where);
    const char c = Peek();
    // A non-printable byte always reports -101, whatever code the caller passed: a NUL after "A"
    // gives the detail "byte 0x00 after the header".
    if (!IsPrintable(c)) {
      char hex[8];
      static constexpr char kDigits[] = "0123456789ABCDEF";
      const auto byte = static_cast<unsigned char>(c);
      hex[0] = '0';
      hex[1] = 'x';
      hex[2] = kDigits[byte >> 4];
      hex[3] = kDigits[byte & 15];
      hex[4] = '\0';
      return Fail(kInvalidCharacter, std::string("byte ") + hex + " " + where);
    }
    return Fail(code, std::string("'") + c + "' " + where);
  }

  bool NodeAt(Command* command) {
    if (!IsLetter(Peek())) return Unexpected(kSyntaxError, "where a header was expected");
    // NodeAt is only entered at a letter, so the backward scan below always stops at index begin
    // or later and cannot run past the start of the node.
    const std::size_t begin = at_;
    while (!AtEnd() && (IsLetter(Peek()) || IsDigit(Peek()) || Peek() == '_')) Next();
    std::size_t end = at_;
    while (IsDigit(text_[end - 1])) --end;  // the first character is a letter
    Node node;
    node.mnemonic = std::string(text_.substr(begin, end - begin));
    // The length is checked after the suffix is removed, so "ABCDEFGHIJKL1" passes while
    // "ABCDEFGHIJKLM" gives -112; the detail keeps at most 32 characters.
    if (node.mnemonic.size() > kMaxMnemonic) return Fail(kMnemonicTooLong, node.mnemonic.substr(0, 32));
    if (end < at_) {
      long suffix = 0;
      for (std::size_t i = end; i < at_; ++i)
        suffix = std::min<long>(suffix * 10 + (text_[i] - '0'), kMaxSuffix);
      node.suffix = static_cast<int>(suffix);
    }
    command->nodes.push_back(std::move(node));
    return true;
  }

  bool ParameterAt(Parameter* parameter) {
    const char c = Peek();
    if (c == '"' || c == '\'') return StringAt(parameter);
    // A leading point starts a number too, so ".5" and "-.5" parse, while "." alone fails in
    // NumberAt for want of a digit.
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') return NumberAt(parameter);
    if (IsLetter(c)) {
      const std::size_t begin = at_;
      while (!AtEnd() && (IsLetter(Peek()) || IsDigit(Peek()) || Peek() == '_')) Next();
      // Character data keeps its case as typed and takes the same 12-character limit as a
      // mnemonic.
      parameter->type = Parameter::Type::kCharacter;
      parameter->text = std::string(text_.substr(begin, at_ - begin));
      if (parameter->text.size() > kMaxMnemonic) return Fail(kMnemonicTooLong, parameter->text.substr(0, 32));
      return true;
    }
    if (c == '#') return Fail(kSyntaxError, "'#' data (non-decimal numbers, blocks) is not taken");
    return Unexpected(kSyntaxError, "where a parameter was expected");
  }

  bool StringAt(Parameter* parameter) {
    const char quote = Peek();
    Next();
    parameter->type = Parameter::Type::kString;
    for (;;) {
      if (AtEnd()) return Fail(kInvalidStringData, "the string has no closing quote");
      const char c = Peek();
      Next();
      if (c == quote) {
        // A quote of the opening kind followed by another of the same kind adds one quote and goes
        // on: 'it''s' reads as it's. A quote of the other kind is plain content.
        if (Peek() != quote) return true;
        Next();
      }
      parameter->text.push_back(c);
    }
  }

  bool NumberAt(Parameter* parameter) {
    parameter->type = Parameter::Type::kNumber;
    Number& number = parameter->number;
    const std::size_t begin = at_;
    if (Peek() == '+' || Peek() == '-') Next();
    bool digits = false;
    while (IsDigit(Peek())) {
      Next();
      digits = true;
    }
    if (Peek() == '.') {
      Next();
      while (IsDigit(Peek())) {
        Next();
        digits = true;
      }
    }
    // A digit on either side of the point is enough, so "7." and ".5" pass but "-" and "." give
    // -121.
    if (!digits) return Fail(kInvalidCharacterInNumber, "a number needs a digit");
    if (at_ - begin > kMaxNumberText) return Fail(kInvalidCharacterInNumber, "the number is too long");
    // The mantissa stays as typed, so that NumberValue can convert it without a binary rounding in
    // between.
    number.mantissa = std::string(text_.substr(begin, at_ - begin));

    // An exponent is an E with digits; an E without them would start a suffix.
    if (Peek() == 'E' || Peek() == 'e') {
      // The look-ahead leaves at_ on the E unless digits follow it, so in "1e" the E is left for
      // the suffix code and becomes suffix "E".
      std::size_t look = at_ + 1;
      if (look < text_.size() && (text_[look] == '+' || text_[look] == '-')) ++look;
      if (look < text_.size() && IsDigit(text_[look])) {
        // at_ + 1 is the character right after the E, which is the sign when one was typed.
        const bool negative = text_[at_ + 1] == '-';
        at_ = look;
        long exponent = 0;
        while (IsDigit(Peek())) {
          exponent = std::min(exponent * 10 + (Peek() - '0'), kExponentLimit);
          Next();
        }
        number.exponent = negative ? -exponent : exponent;
      }
    }
    // After the digits, only a point can be seen here: "1.2.3" stops at its second '.' with -121.
    if (IsDigit(Peek()) || Peek() == '.') return Unexpected(kInvalidCharacterInNumber, "in a number");

    const std::size_t afterNumber = at_;
    SkipBlanks();
    // A suffix may follow after blanks, as in "200 ns". Without one, the position goes back to the
    // end of the number, so Unit sees the blanks before a ',' or the end itself.
    if (!IsLetter(Peek())) {
      at_ = afterNumber;
      return true;
    }
    const std::size_t suffixBegin = at_;
    while (IsLetter(Peek())) Next();
    // A suffix is upper-cased, unlike mnemonics and character data: "ms" is stored as "MS".
    for (std::size_t i = suffixBegin; i < at_; ++i) number.suffix.push_back(Upper(text_[i]));
    if (number.suffix.size() > kMaxMnemonic) return Fail(kInvalidSuffix, number.suffix.substr(0, 32));
    // A suffix running straight into a digit, '_' or '.' is refused: "1.5US2" gives -131.
    if (IsDigit(Peek()) || Peek() == '_' || Peek() == '.') return Unexpected(kInvalidSuffix, "in a suffix");
    return true;
  }

  // Points into the caller's line; nothing is copied.
  std::string_view text_;
  std::size_t at_ = 0;
  int error_ = kNoError;
  std::string detail_;
};

}  // namespace

// Every code in the Error enum has a case; any other number falls to "Error".
const char* ErrorText(int code) {
  switch (code) {
    case kNoError:
      return "No error";
    case kInvalidCharacter:
      return "Invalid character";
    case kSyntaxError:
      return "Syntax error";
    case kInvalidSeparator:
      return "Invalid separator";
    case kDataTypeError:
      return "Data type error";
    case kParameterNotAllowed:
      return "Parameter not allowed";
    case kMissingParameter:
      return "Missing parameter";
    case kMnemonicTooLong:
      return "Program mnemonic too long";
    case kUndefinedHeader:
      return "Undefined header";
    case kHeaderSuffixOutOfRange:
      return "Header suffix out of range";
    case kInvalidCharacterInNumber:
      return "Invalid character in number";
    case kInvalidSuffix:
      return "Invalid suffix";
    case kSuffixNotAllowed:
      return "Suffix not allowed";
    case kInvalidStringData:
      return "Invalid string data";
    case kDataOutOfRange:
      return "Data out of range";
    case kIllegalParameterValue:
      return "Illegal parameter value";
    case kHardwareError:
      return "Hardware error";
    case kHardwareMissing:
      return "Hardware missing";
    case kMassStorageError:
      return "Mass storage error";
    case kFileNameNotFound:
      return "File name not found";
    case kDeviceSpecificError:
      return "Device-specific error";
    case kSelfTestFailed:
      return "Self-test failed";
    case kQueueOverflow:
      return "Queue overflow";
    case kInputBufferOverrun:
      return "Input buffer overrun";
    default:
      return "Error";
  }
}

// Doubling quotes can make the result longer than the space reserved here; reserve only sets a
// starting capacity.
std::string Quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    if (c == '"') out.push_back('"');
    // A reply is one line: no control character may end it early.
    out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c);
  }
  out.push_back('"');
  return out;
}

// The code's text and the detail are joined first and quoted after, so the quotes and any doubling
// sit outside the 255-character count.
std::string FormatError(int code, std::string_view detail) {
  std::string text = ErrorText(code);
  if (!detail.empty()) {
    text += ';';
    // With code -222 the text "Data out of range;" has 18 characters, so at most 237 of the detail
    // are kept, for 255 in all; if the text were already 255 or longer, none of the detail would
    // be kept.
    text.append(detail.substr(0, kMaxErrorText > text.size() ? kMaxErrorText - text.size() : 0));
  }
  return std::to_string(code) + "," + Quoted(text);
}

Message ParseMessage(std::string_view line) {
  // Only one CR is removed, and only at the very end; the LF is expected to be gone already.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  Parser parser(line);
  Message message;
  for (;;) {
    parser.SkipBlanks();
    if (parser.AtEnd()) break;
    // A bare ';' is skipped, which drops empty units such as those in ";;".
    if (parser.Peek() == ';') {
      parser.Next();
      continue;
    }
    Command command;
    // The failed unit is not kept, so "A;B C D" yields A followed by -103 and B is not run.
    if (!parser.Unit(&command)) {
      message.error = parser.error();
      message.detail = parser.detail();
      break;
    }
    message.commands.push_back(std::move(command));
    if (parser.AtEnd()) break;
    // Unit returned at a ';' here, since it is not at the end; stepping over it leads to the next
    // unit.
    parser.Next();  // the ';'
  }
  return message;
}

bool NumberValue(const Number& number, int shift, double* value) {
  // Builds decimal text with the shifted exponent: mantissa "1.5", exponent 0 and shift -6 give
  // "1.5E-6", parsed in one step.
  const std::string text = number.mantissa + "E" + std::to_string(number.exponent + shift);
  double parsed = 0;
  // On failure *value is left as it was, so callers must check the result before using it.
  if (!model::text::ParseFloat(text, &parsed) || !std::isfinite(parsed)) return false;
  *value = parsed;
  return true;
}

std::string FormatSeconds(double microseconds) {
  if (!std::isfinite(microseconds)) return "9.91E+37";  // SCPI's not-a-number
  if (microseconds == 0) return "0.0000000E+00";
  // From 1e6 µs, one second, nine digits are kept: 1234567.89 µs shows as 1.23456789E+00, keeping
  // its 10 ns.
  const int digits = std::fabs(microseconds) >= 1e6 ? 9 : 8;
  // Formatted in microseconds and the exponent moved, so that the digits
  // are those of the value itself, not of a product.
  std::string text = model::text::FormatFloat(microseconds, model::text::ffExponent, digits, 2);
  const std::size_t e = text.find('E');
  if (e == std::string::npos) return text;
  // Moves the exponent from microseconds to seconds: 1.5 µs formats with exponent 0 and ends up as
  // "1.5000000E-06".
  const int exponent = std::atoi(text.c_str() + e + 1) - 6;
  const int magnitude = exponent < 0 ? -exponent : exponent;
  text.resize(e + 1);
  text += exponent < 0 ? '-' : '+';
  // The exponent always has at least two digits: 0.01 µs gives E-08.
  if (magnitude < 10) text += '0';
  text += std::to_string(magnitude);
  return text;
}

}  // namespace ombrix::server
