// The instrument's side of the device library as pure logic: the port table,
// the error texts, how a reply is judged, and the conversion of microseconds
// into 10 ns device ticks. The request codes, causes and register map come
// from Registers.h, which the simulated instrument shares.
//
// Nothing here does I/O, so tables of cases can test all of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/Registers.h"

namespace ombrix::device {

// ---- Ports ----------------------------------------------------------------

enum class PortKind { kNone, kUsb, kSerial };

inline constexpr int32_t kPortCount = 9;  // 0 "None", 1..4 USB, 5..8 serial
inline constexpr uint32_t kUsbRate = 500000;
inline constexpr uint32_t kSerialRate = 115200;

// Row `port` of the name table; "None" for any number outside 0..8.
const char* PortName(int32_t port);
// The first row whose name equals `name` exactly (case-sensitive); 0 for any
// other text and for a null pointer.
int32_t PortNumber(const char* name);
// Which link reaches the port: USB for 1..4, serial for 5..8, none otherwise.
PortKind KindOf(int32_t port);
// The USB bridge index of ports 1..4 (port - 1).
inline int32_t UsbIndex(int32_t port) { return port - 1; }

// ---- Requests -------------------------------------------------------------

// Payload bytes a request may carry (the size of the exchange buffer).
inline constexpr std::size_t kMaxPayload = 200;
// A reply may carry up to 255 data bytes; one more keeps a text terminated.
inline constexpr std::size_t kReceiveArea = 255 + 1;

// ---- Error texts ----------------------------------------------------------

// Operation prefixes, indexed by the operation (the request code for device
// replies), and causes, indexed by the instrument's cause code.
enum Operation : uint8_t {
  kOpNone = 0,
  kOpIo = 1,
  kOpSetPeriod = 8,
  kOpSetDead = 9,
  kOpSetDelay = 10,
  kOpSetPulse = 11,
  kOpSetPolarity = 12,
  kOpSetMode = 13,
  kOpSystem = 14,
};
inline constexpr int kPrefixCount = 15;
inline constexpr int kCauseCount = 7;

// Row `op` of the prefix table, `op` above 14 taken as 14.
const char* Prefix(unsigned op);
// Row `cause` of the cause table, `cause` above 6 taken as 6.
const char* CauseText(unsigned cause);

// Room for the longest text ("Set pulse duration error: device not
// responding", 47 characters) and its terminating zero.
inline constexpr std::size_t kErrorTextSize = 48;
// Writes prefix(op) followed by cause(cause) into `out` (kErrorTextSize
// bytes), zero-terminated.
void ComposeErrorText(unsigned op, unsigned cause, char* out);

// What a request came to. `op` and `cause` index the tables above; a
// failure always has a cause other than 0.
struct Verdict {
  bool ok;
  uint8_t op;
  uint8_t cause;
};
// Judges the outcome of one receive. No frame: "IO error: device not
// responding". Reply command 2 or 3: success. Any other command is the
// instrument refusing, with the cause in the first data byte; a cause of 0
// there means no error.
Verdict JudgeReply(bool received, uint8_t replyCommand, uint8_t firstDataByte);

// ---- Time units -----------------------------------------------------------

// Limits in microseconds. The lower bounds are the doubles nearest to 0.02
// and 0.01, so a value entered as those decimals passes.
inline constexpr double kMinPeriod = 0.02;
inline constexpr double kMinPulse = 0.01;
inline constexpr double kMinTime = 0.0;
inline constexpr double kMaxTime = 10000000.0;

// True when min <= v <= max as doubles. NaN fails; -0 passes a bound of 0.
bool InRange(double microseconds, double min, double max);

// Device ticks for `microseconds`: v * 100, minus 1 when `minusOne` (period
// and duration count from 0), plus 0.5, truncated toward zero in 64 bits,
// low 32 bits kept. Computed in extended precision, so that a value with at
// most two decimals gives its exact count. Meant for values InRange accepts;
// anything that does not fit 64 bits gives 0.
uint32_t MicrosecondsToTicks(double microseconds, bool minusOne);

}  // namespace ombrix::device
