// The serial link library as the simulator's client, the way the device
// library reaches the instrument: OMBRIX_COM1 names the simulator's link.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "korrin32.h"
#include "sim/Simulator.h"
#include "sim/TestClient.h"
#include "sim/TestProgram.h"

namespace ombrix::sim {
namespace {

using ombrix::testing::ScratchFolder;
using testkit::Bytes;
using testkit::Program;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Reply {
  bool ok = false;
  uint8_t command = 0xEE;
  Bytes data;
};

// The port COM1, opened through Korrin32 and closed again at the end.
class Com1 {
 public:
  explicit Com1(const std::string& link) {
    setenv("OMBRIX_COM1", link.c_str(), 1);
    open_ = OpenCOM("COM1", 115200);
  }
  ~Com1() {
    if (open_) CloseCOM();
    unsetenv("OMBRIX_COM1");
  }
  Com1(const Com1&) = delete;
  Com1& operator=(const Com1&) = delete;

  bool IsOpen() const { return open_; }

  void Close() {
    if (open_) CloseCOM();
    open_ = false;
  }

  // Closes and opens again, as the device library does after a failed
  // request: the reopened port starts with empty queues.
  bool Reopen() {
    Close();
    open_ = OpenCOM("COM1", 115200);
    return open_;
  }

  // A reply that must come is waited for generously (per byte): an upload
  // is hundreds of exchanges, and one slow wake-up on a loaded machine is no
  // fault of the simulator. Cases that show silence pass their own time-out.
  Reply Exchange(uint8_t command, const Bytes& data, uint32_t timeoutMs = 2000) {
    Reply reply;
    if (!TxFrame(0, command, static_cast<uint8_t>(data.size()), data.data())) return reply;
    uint8_t address = 0, length = 0;
    uint8_t buffer[255] = {};
    reply.ok = RxFrame(timeoutMs, &address, &reply.command, &length, buffer) == 1;
    reply.data.assign(buffer, buffer + length);
    return reply;
  }

 private:
  bool open_ = false;
};

std::string Text(const Bytes& data) { return std::string(data.begin(), data.end()); }

// A whole working session: the information text, the upload of the built-in
// image, register writes and reads.
void Session(Com1& port) {
  Reply info = port.Exchange(3, {});
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(Text(info.data), "Ombrix-5 pulse generator, FPGA not loaded");

  ASSERT_TRUE(port.Exchange(4, {}).ok);
  const Bytes& image = BuiltinImage();
  int progress = 0;
  for (std::size_t at = 0; at < image.size() && progress == 0; at += 200) {
    const std::size_t n = std::min<std::size_t>(200, image.size() - at);
    const Reply r = port.Exchange(5, Bytes(image.begin() + at, image.begin() + at + n));
    ASSERT_TRUE(r.ok) << "chunk at " << at;
    ASSERT_EQ(r.data.size(), 2u);
    progress = r.data[1];
  }
  EXPECT_EQ(progress, 1);
  info = port.Exchange(3, {});
  EXPECT_EQ(Text(info.data), "Ombrix-5 pulse generator, FPGA loaded");

  const Reply write = port.Exchange(6, {7, 150, 0, 0, 0});
  ASSERT_TRUE(write.ok);
  EXPECT_EQ(write.command, 2);
  const Reply read = port.Exchange(7, {7});
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.data, (Bytes{7, 150, 0, 0, 0}));
}

TEST(SimKorrin32, SessionWithTheSimulatorInProcess) {
  ScratchFolder dir;
  Options options;
  options.linkPath = dir.path() + "/COM1";
  Simulator sim(options);
  ASSERT_TRUE(sim.Start());
  Com1 port(options.linkPath);
  ASSERT_TRUE(port.IsOpen());
  Session(port);
  EXPECT_EQ(sim.Register(7), 150u);
}

TEST(SimKorrin32, SessionWithTheProgram) {
  ScratchFolder dir;
  const std::string link = dir.path() + "/tty/COM1";
  Program program({"--link", link});
  ASSERT_TRUE(program.ReadUntil("link " + link + "\n", 10000ms)) << program.Output();
  {
    Com1 port(link);
    ASSERT_TRUE(port.IsOpen());
    Session(port);
  }
  program.Say("regs\n");
  EXPECT_TRUE(program.ReadUntil("reg  7 0x00000096 150\n", 10000ms)) << program.Output();
  program.Say("quit\n");
  EXPECT_EQ(program.Wait(10000ms), 0);
}

TEST(SimKorrin32, FaultsShowAsTheClientExpectsAndServingGoesOn) {
  ScratchFolder dir;
  Options options;
  options.linkPath = dir.path() + "/COM1";
  options.image = {1, 2, 3};
  Simulator sim(options);
  ASSERT_TRUE(sim.Start());
  Com1 port(options.linkPath);
  ASSERT_TRUE(port.IsOpen());
  ASSERT_TRUE(port.Exchange(4, {}).ok);
  ASSERT_EQ(port.Exchange(5, {1, 2, 3}).data, (Bytes{0, 1}));

  enum class Seen { kNoFrame, kCause, kReply };
  struct Case {
    Fault fault;
    int arg;
    Seen seen;
    uint8_t cause = 0;
    uint32_t timeoutMs = 100;
    std::chrono::milliseconds atLeast{0};
    std::size_t dataSize = 5;
  };
  // The request reads register 3: its reply carries five data bytes.
  const Case cases[] = {
      {Fault::kSilent, 0, Seen::kNoFrame},
      {Fault::kBusy, 0, Seen::kCause, 2},
      {Fault::kNotReady, 0, Seen::kCause, 3},
      {Fault::kBadCrc, 0, Seen::kNoFrame},
      {Fault::kTruncated, 0, Seen::kNoFrame},
      {Fault::kGarbage, 700, Seen::kNoFrame},
      {Fault::kGarbage, 50, Seen::kReply},
      {Fault::kSlow, 20, Seen::kReply, 0, 100, 160ms},
      {Fault::kLate, 150, Seen::kReply, 0, 1000, 150ms},
      {Fault::kLong, 0, Seen::kReply, 0, 100, 0ms, 255},
  };
  uint32_t value = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << FaultName(c.fault) << " " << c.arg);
    ++value;
    ASSERT_TRUE(port.Exchange(6, {3, uint8_t(value), 0, 0, 0}).ok);
    sim.SetFault(c.fault, 1, c.arg);
    const auto t0 = Clock::now();
    const Reply r = port.Exchange(7, {3}, c.timeoutMs);
    const auto elapsed = Clock::now() - t0;
    switch (c.seen) {
      case Seen::kNoFrame:
        EXPECT_FALSE(r.ok);
        ASSERT_TRUE(port.Reopen());
        break;
      case Seen::kCause:
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.command, 7);
        EXPECT_EQ(r.data, Bytes{c.cause});
        break;
      case Seen::kReply:
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.command, 2);
        ASSERT_EQ(r.data.size(), c.dataSize);
        EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + 5), (Bytes{3, uint8_t(value), 0, 0, 0}));
        EXPECT_GE(elapsed, c.atLeast);
        break;
    }
    const Reply next = port.Exchange(7, {3});
    ASSERT_TRUE(next.ok);
    EXPECT_EQ(next.data, (Bytes{3, uint8_t(value), 0, 0, 0}));
  }
}

TEST(SimKorrin32, VanishedPortComesBackAfterPlug) {
  ScratchFolder dir;
  Options options;
  options.linkPath = dir.path() + "/COM1";
  Simulator sim(options);
  ASSERT_TRUE(sim.Start());
  Com1 port(options.linkPath);
  ASSERT_TRUE(port.IsOpen());
  ASSERT_TRUE(port.Exchange(2, {1}).ok);

  sim.Unplug();
  EXPECT_FALSE(port.Exchange(2, {1}).ok);
  port.Close();  // the port is gone: closing may fail, but must not hang

  sim.Plug();
  EXPECT_TRUE(AccessCOM("COM1"));
  ASSERT_TRUE(port.Reopen());
  const Reply r = port.Exchange(2, {1, 2});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.data, (Bytes{1, 2}));
}

}  // namespace
}  // namespace ombrix::sim
