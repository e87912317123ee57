/*
 * Implements the pure protocol helpers: lookups in the port, prefix and cause tables with
 * out-of-range indexes clamped, composition of an error text from a prefix and a cause, judging of
 * one reply into a Verdict, and conversion of microseconds to device ticks. JudgeReply yields op
 * and cause values already clamped into the ranges that Prefix, CauseText and ComposeErrorText
 * index. InRange is the check meant to come before MicrosecondsToTicks. No function keeps state,
 * so every call can be made in any order.
 */
#include "device/Protocol.h"

#include <cfloat>
#include <cstring>

namespace ombrix::device {

namespace {

// Indexed by port number; row 0 also answers for any number outside 0..8.
const char* const kPortNames[kPortCount] = {"None", "USB1", "USB2", "USB3", "USB4",
                                            "COM1", "COM2", "COM3", "COM4"};

// Indexed by operation, which for instrument replies is the request code; row 14 absorbs every
// larger code.
const char* const kPrefixes[kPrefixCount] = {
    "",
    "IO error: ",
    "Get echo error: ",
    "Get info error: ",
    "Set FPGA config error: ",
    "Tx FPGA config error: ",
    "Tx data error: ",
    "Rx data error: ",
    "Set period error: ",
    "Set dead time error: ",
    "Set delay error: ",
    "Set pulse duration error: ",
    "Set pulse polarity error: ",
    "Set channel mode error: ",
    "System error: ",
};

// Indexed by the Cause code of Registers.h; row 6 ("unknown.") absorbs every larger code.
const char* const kCauses[kCauseCount] = {
    "",
    "invalid packet.",
    "device busy.",
    "device not ready.",
    "invalid parameters.",
    "device not responding",
    "unknown.",
};

// The conversion relies on the 64-bit mantissa: v * 100 of any double below
// 2^31 is then exact, and so are the - 1 and + 0.5 that follow.
static_assert(LDBL_MANT_DIG >= 64, "tick conversion needs extended precision long double");

}  // namespace

const char* PortName(int32_t port) {
  return port >= 0 && port < kPortCount ? kPortNames[port] : kPortNames[0];
}

// Linear search over the nine rows with exact strcmp: "COM1" gives 5, while "com1" or "COM1 "
// gives 0, the same as "None".
int32_t PortNumber(const char* name) {
  if (name == nullptr) return 0;
  for (int32_t port = 0; port < kPortCount; ++port) {
    if (std::strcmp(name, kPortNames[port]) == 0) return port;
  }
  return 0;
}

PortKind KindOf(int32_t port) {
  if (port >= 1 && port <= 4) return PortKind::kUsb;
  if (port >= 5 && port <= 8) return PortKind::kSerial;
  return PortKind::kNone;
}

// Out-of-range values clamp to the last row: op 200 gives "System error: ".
const char* Prefix(unsigned op) { return kPrefixes[op < kPrefixCount ? op : kPrefixCount - 1]; }

const char* CauseText(unsigned cause) { return kCauses[cause < kCauseCount ? cause : kCauseCount - 1]; }

// Copies without bounds checks. This is correct only because the tables are fixed and `out` holds
// kErrorTextSize bytes, so a longer table entry needs kErrorTextSize raised with it. Example: op
// 11 with cause 5 fills 47 characters plus the zero, which is 48 bytes.
void ComposeErrorText(unsigned op, unsigned cause, char* out) {
  const char* prefix = Prefix(op);
  const char* text = CauseText(cause);
  const std::size_t prefixLength = std::strlen(prefix);
  const std::size_t textLength = std::strlen(text);
  static_assert(kErrorTextSize >= 48);
  // Every combination fits; the longest is 26 + 21 characters.
  std::memcpy(out, prefix, prefixLength);
  std::memcpy(out + prefixLength, text, textLength);
  out[prefixLength + textLength] = '\0';
}

// On success (command 2 or 3) the data byte is ignored. Otherwise op is the reply command clamped
// to 14 and cause is the first byte clamped to 6, and ok is true only when that cause is 0.
// Example: command 15 with byte 255 gives op 14, cause 6, a failure.
Verdict JudgeReply(bool received, uint8_t replyCommand, uint8_t firstDataByte) {
  if (!received) return {false, kOpIo, kCauseNotResponding};
  if (replyCommand == kGetEcho || replyCommand == kGetInfo) return {true, kOpNone, kCauseNone};
  const uint8_t op = replyCommand < kPrefixCount ? replyCommand : kPrefixCount - 1;
  const uint8_t cause = firstDataByte < kCauseCount ? firstDataByte : kCauseCount - 1;
  return {cause == kCauseNone, op, cause};
}

bool InRange(double microseconds, double min, double max) {
  // Written so that NaN fails the lower bound.
  if (!(microseconds >= min)) return false;
  return microseconds <= max;
}

// Worked: 0.125 us with minusOne gives 12.5 - 1 + 0.5 = 12.0, truncated to 12; without minusOne it
// gives 13. The cast through int64_t and uint64_t keeps only the low 32 bits, so 42949672.97 us
// (4294967297 ticks) gives 1.
uint32_t MicrosecondsToTicks(double microseconds, bool minusOne) {
  long double ticks = static_cast<long double>(microseconds) * 100.0L;
  if (minusOne) ticks -= 1.0L;
  ticks += 0.5L;
  // Outside the 64-bit range (or NaN) the truncation below is undefined.
  constexpr long double kLimit = 9223372036854775808.0L;  // 2^63
  // Written as a negated range, so NaN, which fails both comparisons, also returns 0.
  if (!(ticks > -kLimit && ticks < kLimit)) return 0;
  const auto whole = static_cast<int64_t>(ticks);
  return static_cast<uint32_t>(static_cast<uint64_t>(whole));
}

}  // namespace ombrix::device
