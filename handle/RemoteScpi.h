// The SCPI that a remote instrument's calls become, and the replies they
// get: messages for the parameters by model::Role, values read from replies,
// replies split, error entries read and judged by their number. Pure text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "handle/Generator.h"

namespace ombrix::handle {

// "CHAN1:DEL 1.5US": the command that sets parameter `index` to `value`
// (times in microseconds, exact to the last digit; a choice by its word).
std::string SetMessage(int index, double value);
// "CHAN1:DEL?".
std::string QueryMessage(int index);
// The value of parameter `index` in the reply to its query: times in
// microseconds as whole 10 ns ticks, switches 0 or 1, choices by index.
// False for a reply that is none of these.
bool ParseValueReply(int index, std::string_view reply, double* value);

// The replies of one line: split at the ';' that lie outside quoted
// strings.
std::vector<std::string> SplitReplies(std::string_view line);
// A quoted string's text ("""a"" b" -> "a" b); false when `text` is not
// one quoted string.
bool Unquote(std::string_view text, std::string* out);
// An entry of the error queue: -222,"Data out of range;..." -> -222 and
// its text. False for anything else.
bool ParseErrorEntry(std::string_view entry, int* code, std::string* text);
// What an error number means to a caller: -222 kRange, the other parameter
// errors (-220..-229) kInvalid, -241 (hardware missing) kNoReply, every
// other error kDevice; 0 kOk.
Result ResultOfScpiError(int code);

}  // namespace ombrix::handle
