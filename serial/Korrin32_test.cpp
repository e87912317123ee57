// Korrin32 through its exports, against a pseudo-terminal standing in for
// the serial port; the test holds the instrument's side.
#include "korrin32.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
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

using ombrix::testing::Encode;

// Calls the exported RxFrame through a shared helper and returns its result, command and payload
// together.
Received Receive(uint32_t timeoutMs) { return ombrix::testing::ReceiveWith(RxFrame, timeoutMs); }

// Each test gets a fresh pseudo-terminal. TearDown calls CloseCOM so that the library's single
// port is never left held for the next test, and its result is ignored because a test may already
// have closed the port.
class Korrin32Test : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pty_.ok()); }
  void TearDown() override { CloseCOM(); }

  bool Open(uint32_t rate = 115200) { return OpenCOM(pty_.path().c_str(), rate); }

  // The slave side raw before the library opens it, so that bytes sent
  // early show up as readable without a line end.
  void MakeSlaveRaw() {
    termios t = pty_.SlaveSettings();
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(pty_.slave(), TCSANOW, &t), 0);
  }

  Pty pty_;
};

// AccessCOM probes a port and must release it, so a second probe also succeeds. A port held
// through OpenCOM reads as busy, while probing a second terminal leaves the open port in use.
TEST_F(Korrin32Test, AccessCOMSeesAFreePortAndNotAHeldOneAndLeavesTheOpenPortAlone) {
  const char* path = pty_.path().c_str();
  EXPECT_TRUE(AccessCOM(path));
  EXPECT_TRUE(AccessCOM(path)) << "AccessCOM must release the port again";

  ASSERT_TRUE(Open());
  EXPECT_FALSE(AccessCOM(path)) << "held by this process through OpenCOM";
  Pty other;
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(AccessCOM(other.path().c_str()));

  // The open port is still the one the frames go to.
  EXPECT_EQ(TxFrame(0, 0x01, 0, nullptr), 1);
  // An empty frame for command 0x01: the 0xC0 start, the command, length 0 and the check byte
  // 0x7A.
  EXPECT_EQ(pty_.Receive(4), (Bytes{0xC0, 0x01, 0x00, 0x7A}));
  // Nothing may reach the probed terminal within 50 ms.
  EXPECT_TRUE(other.Receive(1, milliseconds(50)).empty());

  EXPECT_TRUE(CloseCOM());
  // The port is already closed, so there is nothing left to close.
  EXPECT_FALSE(CloseCOM()) << "a second CloseCOM";
  EXPECT_TRUE(AccessCOM(path));
}

// Counts the entries under /proc/self/fd; entries the listing adds itself cancel out, because only
// differences between two counts are used.
int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

// Destroying the terminal while it is open makes CloseCOM fail, since the saved settings cannot be
// written back. The descriptor must still be closed, so the count drops by one, and every later
// call fails.
TEST(Korrin32Vanished, CloseCOMOnAPortThatWentAwayFailsButLetsGoOfIt) {
  auto pty = std::make_unique<Pty>();
  ASSERT_TRUE(pty->ok());
  const std::string path = pty->path();
  ASSERT_TRUE(OpenCOM(path.c_str(), 115200));
  pty.reset();  // unplugged
  const int before = OpenDescriptors();
  EXPECT_FALSE(CloseCOM()) << "the settings could not be put back";
  EXPECT_EQ(OpenDescriptors(), before - 1) << "the descriptor of the vanished port must be closed";
  EXPECT_FALSE(CloseCOM());
  EXPECT_EQ(TxFrame(0, 0x01, 0, nullptr), 0);
}

// The bad names are null, empty, a COM name with no mapping, a non-port name, a missing path, a
// non-terminal device, a directory and a regular file. After each failed open, every export
// reports failure, and AccessCOM still finds the fixture terminal free, so the failed open holds
// nothing.
TEST_F(Korrin32Test, AfterAFailedOpenEveryPortExportFailsUntilAnOpenSucceeds) {
  char file[] = "/tmp/ombrix-korrin-XXXXXX";
  const int tmp = mkstemp(file);
  ASSERT_GE(tmp, 0);
  close(tmp);
  unsetenv("OMBRIX_COM4");
  const char* badNames[] = {nullptr, "", "COM9", "LPT1", "/nonexistent/tty", "/dev/null", "/tmp", file};

  for (const char* name : badNames) {
    SCOPED_TRACE(name ? name : "(null)");
    EXPECT_FALSE(OpenCOM(name, 115200));

    uint8_t a = 0, c = 0, l = 0, data[255] = {};
    uint32_t value = 0;
    const uint8_t payload[] = {1, 2, 3};
    EXPECT_FALSE(CloseCOM());
    EXPECT_EQ(TxFrame(0, 0x01, 3, payload), 0);
    EXPECT_EQ(RxFrame(10, &a, &c, &l, data), 0);
    EXPECT_EQ(SetModLns(3), 0);
    EXPECT_EQ(GetModLns(&value), 0);
    EXPECT_EQ(PurgeCOM(), 0);
    EXPECT_EQ(FlushCOM(), 0);
    EXPECT_EQ(GetMaskCOM(&value), 0);
    EXPECT_EQ(SetMaskCOM(1), 0);
    EXPECT_EQ(WaitEventCOM(&value), 0);
    EXPECT_TRUE(AccessCOM(pty_.path().c_str()));
  }
  unlink(file);

  // A rate of 0 fails the open after the device itself opened, so the port stays held and CloseCOM
  // succeeds.
  EXPECT_FALSE(OpenCOM(pty_.path().c_str(), 0)) << "no rate";
  EXPECT_TRUE(CloseCOM()) << "a port that did open stays held until CloseCOM";

  ASSERT_TRUE(Open());
  uint32_t mask = 0;
  EXPECT_EQ(TxFrame(0, 0x01, 0, nullptr), 1);
  EXPECT_EQ(PurgeCOM(), 1);
  EXPECT_EQ(FlushCOM(), 1);
  EXPECT_EQ(SetMaskCOM(0x1), 1);
  EXPECT_EQ(GetMaskCOM(&mask), 1);
  EXPECT_EQ(mask, 0x1u);
  EXPECT_TRUE(CloseCOM());
}

// For each rate and hardware flow setting, the slave is prepared and then read back as the
// baseline. OpenCOM must leave raw 8-bit input and output with the receiver on, modem control
// ignored, both speeds set to the rate and CRTSCTS as it was found. CloseCOM must restore the
// baseline exactly.
TEST_F(Korrin32Test, OpenSetsTheLineUpAndCloseCOMPutsItBackExactly) {
  const struct {
    uint32_t rate;
    bool rtscts;
  } cases[] = {{115200, false}, {500000, true}, {250000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << (c.rtscts ? " with RTS/CTS" : ""));
    termios before = pty_.SlaveSettings();
    before.c_cflag = c.rtscts ? (before.c_cflag | CRTSCTS) : (before.c_cflag & ~CRTSCTS);
    ASSERT_EQ(tcsetattr(pty_.slave(), TCSANOW, &before), 0);
    // The baseline is re-read because tcsetattr can succeed without applying every bit, so the
    // comparison uses what the terminal really holds.
    before = pty_.SlaveSettings();

    ASSERT_TRUE(Open(c.rate));
    const termios t = pty_.SlaveSettings();
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), 0u) << "software flow control must be off";
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | PARMRK), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CREAD | CLOCAL), CS8 | CREAD | CLOCAL);
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rtscts) << "hardware flow control stays as found";
    uint32_t in = 0, out = 0;
    ASSERT_TRUE(ombrix::serial::ReadRates(pty_.slave(), &in, &out));
    EXPECT_EQ(in, c.rate);
    EXPECT_EQ(out, c.rate);

    ASSERT_TRUE(CloseCOM());
    EXPECT_TRUE(ombrix::testing::SameSettings(pty_.SlaveSettings(), before));
  }
}

// Payloads 0–127 and 128–255 go out and come back in one frame each. Together, the two encoded
// frames must show all 256 byte values on the line.
TEST_F(Korrin32Test, EveryByteValuePassesUnchangedBothWays) {
  Bytes low, high;
  for (int i = 0; i < 128; ++i) low.push_back(static_cast<uint8_t>(i));
  for (int i = 128; i < 256; ++i) high.push_back(static_cast<uint8_t>(i));

  ASSERT_TRUE(Open());
  std::set<uint8_t> onTheLine;
  for (const Bytes& data : {low, high}) {
    const Bytes out = Encode(0, 0x21, data);
    EXPECT_EQ(TxFrame(0, 0x21, static_cast<uint8_t>(data.size()), data.data()), 1);
    EXPECT_EQ(pty_.Receive(out.size()), out);

    const Bytes in = Encode(0, 0x22, data);
    ASSERT_TRUE(pty_.Send(in));
    const Received r = Receive(1000);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.command, 0x22);
    EXPECT_EQ(r.payload(), data);
    onTheLine.insert(out.begin(), out.end());
  }
  EXPECT_EQ(onTheLine.size(), 256u) << "the frames must carry every byte value raw";
}

// A frame that waits before OpenCOM, and one that waits at PurgeCOM, must both be dropped; the
// third send shows that the line still works after that.
TEST_F(Korrin32Test, OpenAndPurgeCOMDropWhatWaited) {
  MakeSlaveRaw();
  const Bytes frame = Encode(0, 0x01, {});
  ASSERT_TRUE(pty_.Send(frame));
  ASSERT_TRUE(pty_.WaitSlaveReadable());
  ASSERT_TRUE(Open());
  EXPECT_EQ(Receive(50).result, 0);

  ASSERT_TRUE(pty_.Send(frame));
  ASSERT_TRUE(pty_.WaitSlaveReadable());
  EXPECT_EQ(PurgeCOM(), 1);
  EXPECT_EQ(Receive(50).result, 0);

  ASSERT_TRUE(pty_.Send(frame));
  EXPECT_EQ(Receive(1000).result, 1);
}

// A 100 ms time-out on a silent line must end between 90 ms and one second.
TEST_F(Korrin32Test, RxFrameEndsOnASilentLineAfterItsTimeOut) {
  ASSERT_TRUE(Open());
  const auto start = Clock::now();
  EXPECT_EQ(Receive(100).result, 0);
  EXPECT_GE(Since(start), milliseconds(90));
  EXPECT_LT(Since(start), milliseconds(1000));
}

// Bytes arrive 20 ms apart, so the frame takes longer than the 100 ms time-out. It must still be
// read whole, which shows the time-out counts from one byte to the next. The payload holds 0xC0,
// the start byte value, in mid-frame.
TEST_F(Korrin32Test, RxFrameReadsToTheEndAFrameWhoseBytesArriveSlowly) {
  ASSERT_TRUE(Open());
  // Each gap stays far below the 100 ms time-out, so that a late wake-up on a
  // loaded machine does not look like silence; the whole frame still takes
  // more than one time-out.
  const Bytes data = {0x12, 0xC0, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE};
  const Bytes frame = Encode(0, 0x05, data);
  const auto start = Clock::now();
  std::thread writer = pty_.Trickle(frame, milliseconds(20));
  const Received r = Receive(100);
  const milliseconds took = Since(start);
  writer.join();
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.command, 0x05);
  EXPECT_EQ(r.payload(), data);
  EXPECT_GT(took, milliseconds(100)) << "the frame came within one time-out: nothing was shown";
}

TEST_F(Korrin32Test, AReplyThatStopsShortWaitsThePerByteTimeOutAndNoLonger) {
  const Bytes data = {0x12, 0x34, 0x56};
  const Bytes frame = Encode(0, 0x05, data);
  ASSERT_TRUE(Open());
  // The helper gets a sender that pauses after three bytes, a receiver with a given time-out, and
  // a purge that reports success.
  ombrix::testing::ExpectPerByteTimeOut(
      data, [&](milliseconds pause) { return pty_.SendSplit(frame, 3, pause); },
      [&](uint32_t timeoutMs) { return Receive(timeoutMs); }, [] { return PurgeCOM() == 1; });
}

// Three frames sent in one write must come back one per RxFrame call, in order. PurgeCOM must then
// drop the third, whether the library or the kernel holds it.
TEST_F(Korrin32Test, FramesThatArriveInOneReadComeOneByOneUntilAPurge) {
  ASSERT_TRUE(Open());
  Bytes burst;
  for (uint8_t command : {0x01, 0x02, 0x03}) {
    const Bytes frame = Encode(0, command, {command});
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(pty_.Send(burst));
  EXPECT_EQ(Receive(1000).command, 0x01);
  EXPECT_EQ(Receive(1000).command, 0x02) << "the next frame of the same read";
  EXPECT_EQ(PurgeCOM(), 1);
  EXPECT_EQ(Receive(50).result, 0) << "the purge must drop the third frame, buffered or not";

  ASSERT_TRUE(pty_.Send(Encode(0, 0x04, {})));
  EXPECT_EQ(Receive(1000).command, 0x04);
}

TEST_F(Korrin32Test, TxFrameWritesTheEncodedFrameAndNothingMore) {
  const struct {
    uint8_t address, command;
    Bytes line;
  } cases[] = {
      {0, 0x01, {0xC0, 0x01, 0x00, 0x7A}},        // length 0: four bytes
      {0, 0x1D, {0xC0, 0x1D, 0x00, 0xDB, 0xDD}},  // its CRC needs an escape
  };
  ASSERT_TRUE(Open());
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.command));
    EXPECT_EQ(TxFrame(c.address, c.command, 0, nullptr), 1);
    // One more byte than expected is requested, with a 200 ms limit, so any extra byte written
    // would show up as a mismatch.
    EXPECT_EQ(pty_.Receive(c.line.size() + 1, milliseconds(200)), c.line);
  }
}

TEST_F(Korrin32Test, TxFrameGivesUpAfterAboutOneSecondOnAStoppedLine) {
  ASSERT_TRUE(Open());
  // While transmission is held, TxFrame must fail after about one second. Once it is released,
  // only the new frame may reach the line, not the one that was given up on.
  ASSERT_EQ(SetModLns(1), 1);  // SETXOFF: transmission held
  const auto start = Clock::now();
  EXPECT_EQ(TxFrame(0, 0x01, 0, nullptr), 0);
  EXPECT_GE(Since(start), milliseconds(900));
  EXPECT_LT(Since(start), milliseconds(5000));

  ASSERT_EQ(SetModLns(2), 1);  // SETXON
  EXPECT_EQ(TxFrame(0, 0x02, 0, nullptr), 1);
  const Bytes frame = Encode(0, 0x02, {});
  EXPECT_EQ(pty_.Receive(frame.size()), frame);
}

TEST_F(Korrin32Test, PortNamedThroughTheEnvironment) {
  // OMBRIX_COM1 maps the name COM1 to the terminal's path for both AccessCOM and OpenCOM.
  setenv("OMBRIX_COM1", pty_.path().c_str(), 1);
  EXPECT_TRUE(AccessCOM("COM1"));
  ASSERT_TRUE(OpenCOM("COM1", 115200));
  EXPECT_EQ(TxFrame(0, 0x01, 0, nullptr), 1);
  EXPECT_EQ(pty_.Receive(4), (Bytes{0xC0, 0x01, 0x00, 0x7A}));
  EXPECT_TRUE(CloseCOM());
  unsetenv("OMBRIX_COM1");
}

TEST_F(Korrin32Test, WaitEventCOMReportsReceivedBytesAndRefusesWhatItCannotSee) {
  ASSERT_TRUE(Open());
  uint32_t events = 0;
  // One received byte must wake WaitEventCOM with only the 0x1 bit set. The masks 0, 0x4 alone and
  // 0x8|0x10 must return 0 at once instead of blocking.
  ASSERT_EQ(SetMaskCOM(0x1 | 0x4), 1);  // RXCHAR, TXEMPTY
  ASSERT_TRUE(pty_.Send({0x42}));
  EXPECT_EQ(WaitEventCOM(&events), 1);
  EXPECT_EQ(events, 0x1u);

  // TXEMPTY alone, and modem lines on a device that has none: nothing to
  // wait for, so no blocking.
  for (uint32_t mask : {0x0u, 0x4u, 0x8u | 0x10u}) {
    SCOPED_TRACE(mask);
    ASSERT_EQ(SetMaskCOM(mask), 1);
    EXPECT_EQ(WaitEventCOM(&events), 0);
  }
}

// The shared library must export exactly these twelve C names; any other exported symbol fails the
// set comparison.
TEST(Korrin32Library, ExportsExactlyItsTwelveFunctions) {
  const std::set<std::string> expected = {"AccessCOM", "OpenCOM",    "CloseCOM",   "TxFrame",
                                          "RxFrame",   "SetModLns",  "GetModLns",  "PurgeCOM",
                                          "FlushCOM",  "GetMaskCOM", "SetMaskCOM", "WaitEventCOM"};
  EXPECT_EQ(ombrix::testing::ExportedNames(ombrix::testing::LibraryPath("libKorrin32.so")), expected);
}

}  // namespace
