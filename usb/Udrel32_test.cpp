// Udrel32 through its exports: end to end with OMBRIX_USB1 naming a
// pseudo-terminal that the test holds as the instrument, and on the USB bus
// of this machine, where no bridge is plugged in.
#include "udrel32.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "link/Frame.h"
#include "serial/TestFrames.h"
#include "serial/TtyPort.h"
#include "testing/Pty.h"

namespace {

using ombrix::testing::Bytes;
using ombrix::testing::Clock;
using ombrix::testing::Pty;
using ombrix::testing::Received;
using ombrix::testing::Since;
using std::chrono::milliseconds;

Bytes Encode(uint8_t command, const Bytes& data) { return ombrix::testing::Encode(0, command, data); }

Received Receive(uint32_t timeoutMs) { return ombrix::testing::ReceiveWith(RxFrameUSB, timeoutMs); }

// Clears all four names, so that only what a test sets decides where an index leads.
void ForgetTtyDevices() {
  for (const char* name : {"OMBRIX_USB1", "OMBRIX_USB2", "OMBRIX_USB3", "OMBRIX_USB4"}) unsetenv(name);
}

class Udrel32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    // Cleared first, so that names left by another test cannot send index 0 elsewhere.
    ForgetTtyDevices();
    setenv("OMBRIX_USB1", pty_.path().c_str(), 1);
  }
  void TearDown() override {
    // Lets go of the tty even when an assertion ended the test early; the result is ignored
    // because the test may already have closed it.
    CloseUSB();
    ForgetTtyDevices();
  }

  Pty pty_;
};

TEST_F(Udrel32Test, OpensTheTtyNamedByTheEnvironmentAt500000Raw) {
  EXPECT_TRUE(AccessUSB(0));
  EXPECT_TRUE(AccessUSB(0)) << "AccessUSB must let go of the device again";
  ASSERT_TRUE(OpenUSB(0, 500000));
  EXPECT_FALSE(AccessUSB(0)) << "held through OpenUSB";

  const termios t = pty_.SlaveSettings();
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  // Masking CSIZE, PARENB and CSTOPB together must leave only CS8: eight bits, no parity, one stop
  // bit.
  EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
  uint32_t in = 0, out = 0;
  ASSERT_TRUE(ombrix::serial::ReadRates(pty_.slave(), &in, &out));
  EXPECT_EQ(out, 500000u);

  EXPECT_TRUE(CloseUSB());
  // Nothing is open any more, so a second close fails.
  EXPECT_FALSE(CloseUSB()) << "a second CloseUSB";
  EXPECT_TRUE(AccessUSB(0));
}

TEST_F(Udrel32Test, FramesTravelByteExactBothWays) {
  Bytes low, high;
  // The payload is split into two halves of 128 bytes because the length is a uint8_t and all 256
  // values would not fit in one frame.
  for (int i = 0; i < 128; ++i) low.push_back(static_cast<uint8_t>(i));
  for (int i = 128; i < 256; ++i) high.push_back(static_cast<uint8_t>(i));
  ASSERT_TRUE(OpenUSB(0, 500000));
  // The second payload holds XON, XOFF, CR, LF, Ctrl-C and DEL, which a tty that is not raw would
  // act on instead of passing through.
  for (const Bytes& data : {Bytes{}, Bytes{0x11, 0x13, 0x0D, 0x0A, 0x03, 0x7F}, low, high}) {
    SCOPED_TRACE(data.size());
    const Bytes request = Encode(0x21, data);
    EXPECT_TRUE(TxFrameUSB(0, 0x21, static_cast<uint8_t>(data.size()), data.data()));
    EXPECT_EQ(pty_.Receive(request.size()), request);

    ASSERT_TRUE(pty_.Send(Encode(0x22, data)));
    const Received r = Receive(1000);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.command, 0x22);
    EXPECT_EQ(r.payload(), data);
  }
}

TEST_F(Udrel32Test, TxFrameUSBWithLength0WritesFourBytes) {
  ASSERT_TRUE(OpenUSB(0, 500000));
  EXPECT_TRUE(TxFrameUSB(0, 0x01, 0, nullptr));
  // Asks for one byte more than expected, so a stray fifth byte within 200 ms would show up as a
  // mismatch.
  EXPECT_EQ(pty_.Receive(5, milliseconds(200)), (Bytes{0xC0, 0x01, 0x00, 0x7A}));
}

TEST_F(Udrel32Test, RxFrameUSBEndsOnASilentLineAfterItsTimeOut) {
  ASSERT_TRUE(OpenUSB(0, 500000));
  const auto start = Clock::now();
  EXPECT_EQ(Receive(100).result, 0);
  // Slightly under 100 ms, to leave room for timer granularity.
  EXPECT_GE(Since(start), milliseconds(90));
  EXPECT_LT(Since(start), milliseconds(1000));
}

TEST_F(Udrel32Test, RxFrameUSBReadsToTheEndAFrameWhoseBytesArriveSlowly) {
  ASSERT_TRUE(OpenUSB(0, 500000));
  // Each gap stays far below the 100 ms time-out, so that a late wake-up on a
  // loaded machine does not look like silence; the whole frame still takes
  // more than one time-out.
  const Bytes data = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  const Bytes frame = Encode(0x05, data);
  const auto start = Clock::now();
  std::thread writer = pty_.Trickle(frame, milliseconds(20));
  const Received r = Receive(100);
  const milliseconds took = Since(start);
  // Joined before the checks, so the writer thread has ended before any expectation can fail.
  writer.join();
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.payload(), data);
  EXPECT_GT(took, milliseconds(100)) << "the frame came within one time-out: nothing was shown";
}

TEST_F(Udrel32Test, PurgeUSBDropsWhatWaited) {
  ASSERT_TRUE(OpenUSB(0, 500000));
  ASSERT_TRUE(pty_.Send(Encode(0x01, {})));
  // Waits until the bytes have reached the driver's side; a purge that ran before they arrived
  // would leave them to be received.
  ASSERT_TRUE(pty_.WaitSlaveReadable());
  EXPECT_TRUE(PurgeUSB());
  EXPECT_EQ(Receive(50).result, 0);
}

TEST_F(Udrel32Test, AReplyThatStopsShortWaitsThePerByteTimeOutAndNoLonger) {
  const Bytes data = {0x12, 0x34, 0x56};
  const Bytes frame = Encode(0x05, data);
  ASSERT_TRUE(OpenUSB(0, 500000));
  ombrix::testing::ExpectPerByteTimeOut(
      data, [&](milliseconds pause) { return pty_.SendSplit(frame, 3, pause); },
      [&](uint32_t timeoutMs) { return Receive(timeoutMs); }, [] { return PurgeUSB(); });
}

TEST_F(Udrel32Test, FramesThatArriveInOneReadComeOneByOneUntilAPurge) {
  ASSERT_TRUE(OpenUSB(0, 500000));
  Bytes burst;
  // All three frames go out in one send, so the driver can take them in with a single read into
  // its receive buffer.
  for (uint8_t command : {0x01, 0x02, 0x03}) {
    const Bytes frame = Encode(command, {command});
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(pty_.Send(burst));
  EXPECT_EQ(Receive(1000).command, 0x01);
  EXPECT_EQ(Receive(1000).command, 0x02) << "the next frame of the same read";
  EXPECT_TRUE(PurgeUSB());
  // The purge must clear the driver's own receive buffer as well as the tty's queue, because the
  // third frame may already sit in that buffer.
  EXPECT_EQ(Receive(50).result, 0) << "the purge must drop the third frame, buffered or not";

  // After the purge the line still carries new frames.
  ASSERT_TRUE(pty_.Send(Encode(0x04, {})));
  EXPECT_EQ(Receive(1000).command, 0x04);
}

TEST(Udrel32NoBridge, TheUsbBusAnswersFalseWithoutABridge) {
  ForgetTtyDevices();
  // With all names cleared, every index goes to the USB bus: 0, 1 and 3 would otherwise be tty
  // indexes, 7 lies beyond them and -1 is negative.
  for (int32_t index : {0, 1, 3, 7, -1}) {
    SCOPED_TRACE(index);
    EXPECT_FALSE(AccessUSB(index));
    EXPECT_FALSE(OpenUSB(index, 500000));
    // Nothing was opened, so there is nothing to close and no frame can be sent.
    EXPECT_FALSE(CloseUSB());
    EXPECT_FALSE(TxFrameUSB(0, 0x01, 0, nullptr));
  }
}

TEST(Udrel32Library, ExportsExactlyItsSixFunctions) {
  const std::set<std::string> expected = {"AccessUSB", "OpenUSB",    "CloseUSB",
                                          "PurgeUSB",  "TxFrameUSB", "RxFrameUSB"};
  // Compares the full set of exported names, so an extra export fails the test just as a missing
  // one does.
  EXPECT_EQ(ombrix::testing::ExportedNames(ombrix::testing::LibraryPath("libUdrel32.so")), expected);
}

}  // namespace
