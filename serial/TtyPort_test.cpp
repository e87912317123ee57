/*
 * Tests the tty helpers against a pseudo-terminal from testing/Pty.h. They cover port names mapped
 * to device paths (environment first, then paths, then COM1..COM4), the exclusive open and its
 * release, raw settings at standard and custom rates with an exact restore, and framing. They also
 * check that reads and writes keep their time limits. Each port test makes its own Pty and wraps
 * the opened descriptor in Fd, so Close runs even when an ASSERT returns early.
 */
#include "serial/TtyPort.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "testing/Pty.h"

namespace ombrix::serial {
namespace {

using ombrix::testing::Bytes;
using ombrix::testing::Pty;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Whole milliseconds, truncated by duration_cast, so the lower bounds below leave about 10 ms of
// slack (90 for a 100 ms time-out).
milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// Closes the descriptor at the end of a test, whatever happens.
struct Fd {
  int fd;
  // Close returns at once for a negative descriptor, so an Fd holding the -1 of a failed
  // OpenExclusive is harmless.
  ~Fd() { Close(fd); }
};

TEST(TtyDevicePath, NamesMapToDevices) {
  unsetenv("OMBRIX_COM1");
  unsetenv("OMBRIX_COM3");
  setenv("OMBRIX_COM2", "/dev/ttyUSB7", 1);
  setenv("OMBRIX_USB1", "/tmp/sim-link", 1);
  // DevicePath skips a variable whose value is empty, so COM3 falls through to the COMn rule and
  // gives /dev/ttyS2.
  setenv("OMBRIX_COM3", "", 1);  // empty: as if unset

  // "com2" finds OMBRIX_COM2 because each letter is uppercased into the variable name;
  // "/dev/pts/9" is no variable name, since '/' is not alphanumeric, so it comes back as the path;
  // COM10 fails the check that name[4] ends the string; "dev/ttyS0" is neither a path nor COMn.
  const struct {
    const char* name;
    std::string device;
  } cases[] = {
      {"COM1", "/dev/ttyS0"},
      {"COM4", "/dev/ttyS3"},
      {"com1", "/dev/ttyS0"},
      {"COM3", "/dev/ttyS2"},
      {"COM2", "/dev/ttyUSB7"},
      {"com2", "/dev/ttyUSB7"},
      {"USB1", "/tmp/sim-link"},
      {"/dev/pts/9", "/dev/pts/9"},
      {"COM5", ""},
      {"COM0", ""},
      {"COM10", ""},
      {"COM", ""},
      {"LPT1", ""},
      {"", ""},
      {nullptr, ""},
      {"dev/ttyS0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    EXPECT_EQ(DevicePath(c.name), c.device);
  }
  // Cleared so that no override is left in the environment after this test.
  unsetenv("OMBRIX_COM2");
  unsetenv("OMBRIX_USB1");
  unsetenv("OMBRIX_COM3");
}

TEST(TtyOpen, IsExclusiveInsideThisProcessAndReleasedByClose) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  const int first = OpenExclusive(pty.path());
  ASSERT_GE(first, 0);
  // The open reaches the device, but flock refuses a second lock while the first descriptor holds
  // it.
  EXPECT_EQ(OpenExclusive(pty.path()), -1) << "a second open of a held port must fail, also for root";
  Close(first);

  // Another program holding the port with TIOCEXCL alone: busy, also for root.
  ASSERT_EQ(ioctl(pty.slave(), TIOCEXCL), 0);
  // OpenExclusive reads the flag with TIOCGEXCL and returns -1 with EBUSY before taking the flag
  // itself.
  EXPECT_EQ(OpenExclusive(pty.path()), -1);
  ASSERT_EQ(ioctl(pty.slave(), TIOCNXCL), 0);

  const int again = OpenExclusive(pty.path());
  EXPECT_GE(again, 0);
  Close(again);
}

TEST(TtyOpen, RefusesWhatIsNoTty) {
  char file[] = "/tmp/ombrix-tty-XXXXXX";
  const int tmp = mkstemp(file);
  ASSERT_GE(tmp, 0);
  close(tmp);
  // Each path fails at a different step: the empty one gives ENOENT before open, the missing one
  // fails in open, the directory cannot be opened read-write, and /dev/null and the temporary file
  // fail isatty.
  for (const std::string& path : {std::string(), std::string("/nonexistent/tty"), std::string("/dev/null"),
                                  std::string("/tmp"), std::string(file)}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(OpenExclusive(path), -1);
  }
  unlink(file);
}

TEST(TtyLine, RawSettingsAtEveryKindOfRateAndAnExactRestore) {
  const struct {
    uint32_t foundRate;  // 0: the pseudo-terminal's default
    uint32_t rate;
  } cases[] = {{0, 115200}, {0, 500000}, {0, 9600}, {0, 250000}, {31250, 115200}, {31250, 76800}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "found " << c.foundRate << ", set " << c.rate);
    Pty pty;
    ASSERT_TRUE(pty.ok());
    Fd port{OpenExclusive(pty.path())};
    ASSERT_GE(port.fd, 0);
    if (c.foundRate != 0) {
      ASSERT_TRUE(SetRate(port.fd, c.foundRate));
    }

    LineState before;
    ASSERT_TRUE(ReadLineState(port.fd, &before));
    ASSERT_TRUE(ApplyRawSettings(port.fd, before.settings, c.rate));

    const termios t = pty.SlaveSettings();
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CREAD | CLOCAL), CS8 | CREAD | CLOCAL);
    uint32_t in = 0, out = 0;
    ASSERT_TRUE(ReadRates(port.fd, &in, &out));
    // Input equals output because ApplyWithRate clears CIBAUD and gives both directions the same
    // code.
    EXPECT_EQ(in, c.rate);
    EXPECT_EQ(out, c.rate);

    ASSERT_TRUE(WriteLineState(port.fd, before));
    EXPECT_TRUE(ombrix::testing::SameSettings(pty.SlaveSettings(), before.settings));
    ASSERT_TRUE(ReadRates(port.fd, &in, &out));
    EXPECT_EQ(out, before.outputRate);
    EXPECT_EQ(in, before.inputRate);
  }
}

TEST(TtyLine, HardwareFlowControlStaysAsFound) {
  for (const bool rtscts : {false, true}) {
    SCOPED_TRACE(rtscts);
    Pty pty;
    ASSERT_TRUE(pty.ok());
    termios t = pty.SlaveSettings();
    // Set on the far side before the open, so ApplyRawSettings sees CRTSCTS in the settings it is
    // handed and must leave it alone.
    if (rtscts) t.c_cflag |= CRTSCTS;
    ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &t), 0);
    Fd port{OpenExclusive(pty.path())};
    ASSERT_GE(port.fd, 0);
    ASSERT_TRUE(ApplyRawSettings(port.fd, pty.SlaveSettings(), 115200));
    EXPECT_EQ((pty.SlaveSettings().c_cflag & CRTSCTS) != 0, rtscts);
  }
}

TEST(TtyLine, Framing) {
  constexpr tcflag_t kOther = CREAD | CLOCAL | CRTSCTS;
  constexpr tcflag_t kFraming = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR;
  const struct {
    int wordLength, stopBits;
    Parity parity;
    bool ok;
    tcflag_t flags;
  } cases[] = {
      {8, 1, Parity::kNone, true, CS8},
      {7, 2, Parity::kEven, true, CS7 | CSTOPB | PARENB},
      {8, 1, Parity::kOdd, true, CS8 | PARENB | PARODD},
      {8, 1, Parity::kMark, true, CS8 | PARENB | PARODD | CMSPAR},
      {5, 1, Parity::kSpace, true, CS5 | PARENB | CMSPAR},
      {9, 1, Parity::kNone, false, 0},
      {8, 0, Parity::kNone, false, 0},
      {8, 3, Parity::kNone, false, 0},
      {8, 1, static_cast<Parity>(7), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.wordLength << " bits, " << c.stopBits << " stop");
    termios t{};
    t.c_cflag = kOther | CS6 | PARENB | PARODD;  // every bit must be set or cleared, the rest kept
    const tcflag_t before = t.c_cflag;
    ASSERT_EQ(ComposeFraming(&t, c.wordLength, c.stopBits, c.parity), c.ok);
    // A refused value returns before c_cflag is written, so the framing bits keep the CS6
    // odd-parity start value.
    EXPECT_EQ(t.c_cflag & kFraming, c.ok ? c.flags : before & kFraming);
    EXPECT_EQ(t.c_cflag & ~kFraming, kOther);
  }

  Pty pty;
  ASSERT_TRUE(pty.ok());
  Fd port{OpenExclusive(pty.path())};
  ASSERT_GE(port.fd, 0);
  EXPECT_TRUE(SetFraming(port.fd, 8, 2, Parity::kNone));
  // Only 8 bits without parity are set here, since the header states a pseudo-terminal runs that
  // whatever it is told.
  EXPECT_EQ(pty.SlaveSettings().c_cflag & (CSIZE | CSTOPB | PARENB), CS8 | CSTOPB);
  EXPECT_FALSE(SetFraming(port.fd, 9, 1, Parity::kNone));
}

TEST(TtyIo, ReadByteWaitsForItsTimeOutAndFailsAtOnceWhenTheDeviceIsGone) {
  auto pty = std::make_unique<Pty>();
  ASSERT_TRUE(pty->ok());
  Fd port{OpenExclusive(pty->path())};
  ASSERT_GE(port.fd, 0);
  ASSERT_TRUE(ApplyRawSettings(port.fd, pty->SlaveSettings(), 115200));

  uint8_t byte = 0;
  auto start = Clock::now();
  // No byte is sent, so WaitReady polls until the deadline, returns 0, and ReadAvailable gives 0.
  EXPECT_FALSE(ReadByte(port.fd, milliseconds(100), &byte));
  EXPECT_GE(Since(start), milliseconds(90));
  EXPECT_LT(Since(start), milliseconds(1000));

  ASSERT_TRUE(pty->Send({0x5A}));
  EXPECT_TRUE(ReadByte(port.fd, milliseconds(2000), &byte));
  EXPECT_EQ(byte, 0x5A);

  // With the far side gone, poll reports a hang-up without POLLIN, so the read fails at once
  // instead of after 5000 ms.
  pty.reset();  // the other side goes away
  start = Clock::now();
  EXPECT_FALSE(ReadByte(port.fd, milliseconds(5000), &byte));
  EXPECT_LT(Since(start), milliseconds(2500)) << "a vanished device must not be waited for";
}

TEST(TtyIo, WriteStopsAtItsLimitWhenTheLineTakesNoMore) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  Fd port{OpenExclusive(pty.path())};
  ASSERT_GE(port.fd, 0);
  ASSERT_TRUE(ApplyRawSettings(port.fd, pty.SlaveSettings(), 115200));

  const Bytes frame = {0xC0, 0x01, 0x00, 0x7A};
  WriteResult r = Write(port.fd, frame.data(), frame.size(), milliseconds(200));
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(r.written, frame.size());
  EXPECT_EQ(pty.Receive(frame.size()), frame);

  ASSERT_EQ(tcflow(port.fd, TCOOFF), 0);  // output held up as by flow control
  const auto start = Clock::now();
  // With output suspended the writes get EAGAIN; WaitReady then waits out the 200 ms deadline and
  // returns 0, which ends the write short with failed still false.
  r = Write(port.fd, frame.data(), frame.size(), milliseconds(200));
  EXPECT_FALSE(r.failed);
  EXPECT_LT(r.written, frame.size());
  EXPECT_GE(Since(start), milliseconds(180));
  EXPECT_LT(Since(start), milliseconds(2000));
  ASSERT_EQ(tcflow(port.fd, TCOON), 0);
}

}  // namespace
}  // namespace ombrix::serial
