// The real driver's table on its tty backend (a pseudo-terminal named by
// OMBRIX_USB2), and the decoding of data characteristics codes.
#include "usb/RealDriver.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "testing/Pty.h"
#include "usb/Backend.h"

namespace ombrix::usb {
namespace {

using ombrix::testing::Bytes;
using ombrix::testing::Pty;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(UsbDriver, DataCharacteristicsCodes) {
  using serial::Parity;
  // Rows with ok false check only the return value; their decoded fields are never compared.
  const struct {
    uint8_t wordLength, stopBits, parity;
    bool ok;
    int bits, stops;
    Parity decoded;
  } cases[] = {
      {8, 0, 0, true, 8, 1, Parity::kNone},  {7, 2, 2, true, 7, 2, Parity::kEven},
      {8, 0, 1, true, 8, 1, Parity::kOdd},   {8, 0, 3, true, 8, 1, Parity::kMark},
      {8, 0, 4, true, 8, 1, Parity::kSpace}, {6, 0, 0, false, 0, 0, Parity::kNone},
      {8, 1, 0, false, 0, 0, Parity::kNone}, {8, 0, 5, false, 0, 0, Parity::kNone},
  };
  for (const auto& c : cases) {
    // The codes are printed as int because uint8_t would print as characters.
    SCOPED_TRACE(::testing::Message() << int(c.wordLength) << "," << int(c.stopBits) << "," << int(c.parity));
    detail::Framing f;
    // ASSERT ends the loop at the first wrong return, so the fields of a failed decode are never
    // read.
    ASSERT_EQ(detail::DecodeDataCharacteristics(c.wordLength, c.stopBits, c.parity, &f), c.ok);
    if (c.ok) {
      EXPECT_EQ(f.wordLength, c.bits);
      EXPECT_EQ(f.stopBits, c.stops);
      EXPECT_EQ(f.parity, c.decoded);
    }
  }
}

TEST(UsbDriver, EveryOperationRefusesANullHandle) {
  const DriverOps& d = kRealDriver;
  uint8_t byte = 0;
  uint32_t count = 0;
  EXPECT_EQ(d.close(nullptr), kInvalidHandle);
  EXPECT_EQ(d.read(nullptr, &byte, 1, &count), kInvalidHandle);
  EXPECT_EQ(d.write(nullptr, &byte, 1, &count), kInvalidHandle);
  EXPECT_EQ(d.setBaudRate(nullptr, 500000), kInvalidHandle);
  EXPECT_EQ(d.setDataCharacteristics(nullptr, 8, 0, 0), kInvalidHandle);
  EXPECT_EQ(d.purge(nullptr, 3), kInvalidHandle);
  EXPECT_EQ(d.setTimeouts(nullptr, 100, 1000), kInvalidHandle);
}

TEST(UsbDriver, TtyBackendHonoursTheTimeOutsAndPutsTheLineBack) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  const termios before = pty.SlaveSettings();
  // OMBRIX_USB2 is the name for device index 1, so open(1) below reaches this pseudo-terminal.
  setenv("OMBRIX_USB2", pty.path().c_str(), 1);
  const DriverOps& d = kRealDriver;

  Handle h = nullptr;
  ASSERT_EQ(d.open(1, &h), kOk);
  ASSERT_NE(h, nullptr);
  Handle second = nullptr;
  // The tty is opened exclusively, so a second open fails and must leave its handle null.
  EXPECT_NE(d.open(1, &second), kOk) << "the device is held";
  EXPECT_EQ(second, nullptr);

  EXPECT_EQ(d.setBaudRate(h, 500000), kOk);
  EXPECT_EQ(d.setBaudRate(h, 0), kInvalidBaudRate);
  EXPECT_EQ(d.setDataCharacteristics(h, 8, 0, 0), kOk);
  EXPECT_EQ(d.setDataCharacteristics(h, 9, 0, 0), kInvalidParameter);
  // Masks 1, 2 and 3 purge the receive side, the transmit side and both.
  for (uint32_t mask : {1u, 2u, 3u}) EXPECT_EQ(d.purge(h, mask), kOk);

  // A read waits for its time-out and no longer.
  ASSERT_EQ(d.setTimeouts(h, 50, 1000), kOk);
  uint8_t byte = 0;
  // Starts at 9, not 0, so that a read which never wrote count would fail the check below.
  uint32_t count = 9;
  const auto start = Clock::now();
  EXPECT_EQ(d.read(h, &byte, 1, &count), kOk);
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  EXPECT_EQ(count, 0u);
  // Slightly under 50 ms, to leave room for clock granularity.
  EXPECT_GE(took, milliseconds(45));
  EXPECT_LT(took, milliseconds(1000));

  ASSERT_TRUE(pty.Send({0x11}));
  // A long read time-out, so that the byte already sent is surely received rather than timed out.
  ASSERT_EQ(d.setTimeouts(h, 2000, 1000), kOk);
  EXPECT_EQ(d.read(h, &byte, 1, &count), kOk);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(byte, 0x11);

  const uint8_t out[] = {0x13, 0x0D, 0x0A};
  EXPECT_EQ(d.write(h, out, 3, &count), kOk);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(pty.Receive(3), (Bytes{0x13, 0x0D, 0x0A}));

  EXPECT_EQ(d.close(h), kOk);
  // Closing must put back the line settings that were found before open.
  EXPECT_TRUE(ombrix::testing::SameSettings(pty.SlaveSettings(), before));
  // Unset, so that later tests in the process do not find index 1 mapped to this tty.
  unsetenv("OMBRIX_USB2");
}

}  // namespace
}  // namespace ombrix::usb
