/*
 * Table tests for the pure protocol helpers: port names both ways, port kinds, every error text,
 * reply judging, time limits and tick conversion. The conversion is checked three ways: worked
 * values; every count k whose k/100 lies near either end of the range, plus a stride across the
 * middle; and random doubles compared with ExactTicks, an independent 128-bit integer computation
 * from the double's binary value.
 */
#include "device/Protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace ombrix::device {
namespace {

TEST(PortTable, NamesAndNumbersBothWays) {
  // A separate copy of the table, so a change to the library's table fails here instead of passing
  // against itself.
  const char* const names[] = {"None", "USB1", "USB2", "USB3", "USB4", "COM1", "COM2", "COM3", "COM4"};
  for (int32_t port = 0; port < kPortCount; ++port) {
    EXPECT_STREQ(PortName(port), names[port]);
    EXPECT_EQ(PortNumber(names[port]), port);
  }
  // Outside the table: "None", the same constant row.
  for (int32_t port : {9, -1, 100, std::numeric_limits<int32_t>::min()}) {
    // Compares pointers, not text: an outside number must return the very row 0 string.
    EXPECT_EQ(PortName(port), PortName(0)) << port;
  }
  // Only exact, case-sensitive names count.
  for (const char* text : {"com3", "", "COM3 ", " COM3", "COM", "COM5", "USB0", "none"}) {
    EXPECT_EQ(PortNumber(text), 0) << '"' << text << '"';
  }
  EXPECT_EQ(PortNumber(nullptr), 0);
}

TEST(PortTable, KindsAndIndexes) {
  for (int32_t port : {-1, 0, 9}) EXPECT_EQ(KindOf(port), PortKind::kNone) << port;
  for (int32_t port = 1; port <= 4; ++port) {
    EXPECT_EQ(KindOf(port), PortKind::kUsb);
    EXPECT_EQ(UsbIndex(port), port - 1);
  }
  for (int32_t port = 5; port <= 8; ++port) EXPECT_EQ(KindOf(port), PortKind::kSerial);
}

// Fills the buffer with 'x' first, so the terminator that Compose reads can only come from
// ComposeErrorText.
std::string Compose(unsigned op, unsigned cause) {
  char text[kErrorTextSize];
  std::memset(text, 'x', sizeof text);
  ComposeErrorText(op, cause, text);
  return text;
}

TEST(ErrorText, EveryPrefixAndCauseExactly) {
  const char* const prefixes[] = {"",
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
                                  "System error: "};
  const char* const causes[] = {"",
                                "invalid packet.",
                                "device busy.",
                                "device not ready.",
                                "invalid parameters.",
                                "device not responding",
                                "unknown."};
  std::size_t longest = 0;
  for (unsigned op = 0; op < 15; ++op) {
    for (unsigned cause = 0; cause < 7; ++cause) {
      const std::string text = Compose(op, cause);
      EXPECT_EQ(text, std::string(prefixes[op]) + causes[cause]);
      longest = std::max(longest, text.size());
    }
  }
  // Pins kErrorTextSize: the longest text is 47 characters, which with its zero fills the 48 bytes
  // exactly.
  EXPECT_EQ(longest, 47u);
  EXPECT_EQ(Compose(kOpSetPulse, kCauseNotResponding), "Set pulse duration error: device not responding");
  // Indexes beyond the tables take their last rows.
  EXPECT_EQ(Compose(200, 9), "System error: unknown.");
  EXPECT_EQ(Compose(15, 7), "System error: unknown.");
}

// Only ok is compared for successes; op and cause are checked where a failure is expected.
TEST(ReplyJudging, Table) {
  struct Case {
    bool received;
    uint8_t command, firstByte;
    Verdict expected;
  };
  // A false `received` overrides any bytes, and out-of-table values clamp: command 200 with byte 9
  // gives op 14, cause 6.
  const Case cases[] = {
      {false, 3, 0, {false, kOpIo, kCauseNotResponding}},
      {false, 6, 2, {false, kOpIo, kCauseNotResponding}},  // whatever a damaged frame left
      {true, 2, 0, {true, 0, 0}},
      {true, 3, 7, {true, 0, 0}},  // success: the data byte is not a cause
      {true, 6, 2, {false, 6, 2}},
      {true, 6, 0, {true, 6, 0}},  // refused with cause 0 is no error
      {true, 200, 9, {false, 14, 6}},
      {true, 0, 1, {false, 0, 1}},
      {true, 1, 5, {false, 1, 5}},
      {true, 11, 5, {false, 11, 5}},
      {true, 14, 6, {false, 14, 6}},
      {true, 15, 255, {false, 14, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "received " << c.received << " command " << int(c.command) << " byte "
                                    << int(c.firstByte));
    const Verdict v = JudgeReply(c.received, c.command, c.firstByte);
    EXPECT_EQ(v.ok, c.expected.ok);
    if (!c.expected.ok) {
      EXPECT_EQ(v.op, c.expected.op);
      EXPECT_EQ(v.cause, c.expected.cause);
    }
  }
}

// Each case is checked against its own lower bound and kMaxTime. The nextafter cases sit one
// representable double beyond a bound and must fail.
TEST(TimeLimits, BoundsComparedAsDoubles) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value, min;
    bool accepted;
  };
  const Case cases[] = {
      {0.02, kMinPeriod, true},
      {2.0 / 100.0, kMinPeriod, true},  // the same double as the decimal
      {std::nextafter(0.02, 0.0), kMinPeriod, false},
      {0.01, kMinPulse, true},
      {0.0099, kMinPulse, false},
      {0.0, kMinTime, true},
      {-0.0, kMinTime, true},
      {-0.001, kMinTime, false},
      {-std::numeric_limits<double>::denorm_min(), kMinTime, false},
      {nan, kMinTime, false},
      {-nan, kMinPeriod, false},
      {10000000.0, kMinTime, true},
      {10000000.01, kMinTime, false},
      {std::nextafter(10000000.0, inf), kMinTime, false},
      {inf, kMinTime, false},
      {-inf, kMinTime, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InRange(c.value, c.min, kMaxTime), c.accepted) << c.value << " against " << c.min;
  }
}

// Worked: 0.125 gives 12.5 + 0.5 = 13, or 11.5 + 0.5 = 12 with minusOne. 0.015 is stored slightly
// below, so 1.5 - 1 + 0.5 stays under 1 and truncates to 0.
TEST(TickConversion, WorkedValues) {
  struct Case {
    double microseconds;
    bool minusOne;
    uint32_t ticks;
  };
  const Case cases[] = {
      {1.5, false, 150},           {1.5, true, 149}, {0.125, false, 13},  // a half rounds up
      {0.125, true, 12},           {0.01, true, 0},  {0.02, true, 1},    {10000000, false, 1000000000},
      {10000000, true, 999999999}, {0.0, false, 0},  {-0.0, false, 0},   {0.004999, false, 0},
      {0.005, false, 1},           {0.015, true, 0},  // just below 0.015 in binary: the half is not reached
      {0.035, false, 4},                              // just above
      {1e-300, false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MicrosecondsToTicks(c.microseconds, c.minusOne), c.ticks)
        << c.microseconds << (c.minusOne ? " minus one" : "");
  }
  // Outside 64 bits: a defined answer rather than an undefined conversion.
  EXPECT_EQ(MicrosecondsToTicks(std::numeric_limits<double>::quiet_NaN(), false), 0u);
  EXPECT_EQ(MicrosecondsToTicks(1e300, false), 0u);
  // Beyond 32 bits only the low bits are kept.
  EXPECT_EQ(MicrosecondsToTicks(42949672.96, false), 0u);
  // 42949672.96 us is 2^32 ticks, whose low 32 bits are 0; one hundredth more gives 1.
  EXPECT_EQ(MicrosecondsToTicks(42949672.97, false), 1u);
}

// floor(v * 100 - minus + 0.5) computed exactly from the double's binary
// value, for 1e-9 <= v <= 1e7.
uint64_t ExactTicks(double v, bool minusOne) {
  // frexp splits v into a fraction in [0.5, 1) and an exponent. Scaling the fraction by 2^53 gives
  // the 53-bit integer mantissa exactly.
  int exponent = 0;
  const double fraction = std::frexp(v, &exponent);
  const auto mantissa = static_cast<__int128>(std::ldexp(fraction, 53));
  const int shift = 53 - exponent;  // v = mantissa / 2^shift
  const __int128 c = minusOne ? 1 : 0;
  // A value of 2^53 or more is an integer, so the count is multiplied out with no rounding step.
  if (shift <= 0) return static_cast<uint64_t>(mantissa * 100 * (__int128(1) << -shift) - c);
  // (2 * m * 100 - 2c * 2^shift + 2^shift) / 2^(shift + 1), all non-negative here.
  const __int128 unit = __int128(1) << shift;
  // Adds half a unit, then divides by 2 * unit, which computes v*100 - c + 0.5 and truncates it
  // with integer division.
  const __int128 numerator = 2 * mantissa * 100 - 2 * c * unit + unit;
  return static_cast<uint64_t>(numerator / (2 * unit));
}

TEST(TickConversion, EveryTwoDecimalValueGivesItsExactCount) {
  // k / 100 is the double nearest to the decimal with two places; its count
  // is k (delay, dead time) and k - 1 (period, duration).
  auto check = [](int64_t k) {
    // The correctly rounded quotient, the same double as the two-place decimal literal.
    const double v = static_cast<double>(k) / 100.0;
    const auto plain = MicrosecondsToTicks(v, false);
    // Returns at the first wrong k, with a single failure instead of a flood of them.
    if (plain != uint32_t(k)) {
      ADD_FAILURE() << "k " << k << " gives " << plain;
      return false;
    }
    // k = 0 has no minus-one count, because 0 - 1 would wrap.
    if (k >= 1) {
      const auto less = MicrosecondsToTicks(v, true);
      if (less != uint32_t(k - 1)) {
        ADD_FAILURE() << "k " << k << " minus one gives " << less;
        return false;
      }
    }
    return true;
  };
  constexpr int64_t kLast = 1000000000;  // 10000000.00 us
  // Covers both ends of the range densely, and the stride of 9973 samples the rest.
  for (int64_t k = 0; k <= 200000; ++k) {
    if (!check(k)) return;
  }
  for (int64_t k = kLast - 200000; k <= kLast; ++k) {
    if (!check(k)) return;
  }
  for (int64_t k = 0; k <= kLast; k += 9973) {
    if (!check(k)) return;
  }
}

TEST(TickConversion, MatchesExactArithmeticForArbitraryDoubles) {
  // A fixed seed makes every run draw the same 200000 values.
  std::mt19937_64 random(20240611);
  std::uniform_real_distribution<double> anywhere(0.02, 1e7);
  // Thousandths from 20 to 10^10, divided by 1000, give three-decimal values from 0.02 to 10^7 us
  // whose v*100 often lands right next to a .5 boundary.
  std::uniform_int_distribution<int64_t> thousandths(20, 10000000000LL);
  for (int i = 0; i < 200000; ++i) {
    // Arbitrary doubles, and three-decimal values whose halves sit on the edge.
    const double v = (i % 2 == 0) ? anywhere(random) : static_cast<double>(thousandths(random)) / 1000.0;
    for (bool minusOne : {false, true}) {
      const uint64_t expected = ExactTicks(v, minusOne);
      // Stops at the first mismatch; hexfloat prints the exact double so the case can be
      // reproduced.
      ASSERT_EQ(MicrosecondsToTicks(v, minusOne), static_cast<uint32_t>(expected))
          << std::hexfloat << v << (minusOne ? " minus one" : "");
    }
  }
}

}  // namespace
}  // namespace ombrix::device
