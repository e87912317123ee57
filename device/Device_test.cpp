/*
 * Unit tests for Device, run against two fake links that play the instrument's side of the line
 * from a script. Both fakes share one FakeLine, so every link call lands in a single ordered list
 * of texts such as "COM.Send(0, 6, 5)". The same FakeLine also holds each request sent and the
 * queue of scripted replies. Each test selects or opens a port, scripts replies and calls the
 * Device. It then checks the calls made, the bytes sent, the port state, the result, LastError and
 * LastCause. TakeCalls empties the call list between steps, so each expectation sees only the
 * calls of its own step.
 */
#include "device/Device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ombrix::device {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::ElementsAre;

// One scripted answer: the command byte and data bytes that the fake's Receive hands back.
struct Reply {
  uint8_t command = kGetInfo;
  Bytes data;
  bool whole = true;  // false: a damaged frame, data stored up to the damage
};

// Successful replies carry kGetInfo, which the judging table below never takes for a refusal.
// Progress puts its value in the second data byte, the one the upload reads.
std::optional<Reply> Ok(Bytes data = {}) { return Reply{kGetInfo, std::move(data)}; }
std::optional<Reply> Progress(uint8_t progress) { return Reply{kGetEcho, {0, progress}}; }
// A refusal carries its cause in the first data byte, and its command picks the prefix of the
// error text; Refused(6, 2) becomes "Tx data error: device busy.".
std::optional<Reply> Refused(uint8_t command, uint8_t cause) { return Reply{command, {cause}}; }
std::optional<Reply> Damaged(uint8_t command, Bytes data) { return Reply{command, std::move(data), false}; }
// An empty optional: Receive finds no reply, returns false and leaves the area as it was, which is
// how a reply time-out looks to Device.
const std::optional<Reply> kSilent;

struct Sent {
  uint8_t command;
  Bytes payload;
};

// The instrument's side of both fake links: every link call as text in the
// order made, the requests sent, and the replies, answered from a queue
// (silence once it is empty). Checks that each receive is handed a cleared
// area of 255 bytes.
struct FakeLine {
  std::vector<std::string> calls;
  std::vector<Sent> sent;
  std::deque<std::optional<Reply>> replies;
  // Replies already waiting in the receive queue (late answers to requests
  // that gave up); a purge drops them, a receive takes them first.
  std::deque<Reply> waiting;
  // Access and Open answer with these flags on both links, so a test can refuse a port without
  // needing a second line.
  bool accessResult = true;
  bool openResult = true;
  // Counts the receives that were handed an area with any nonzero byte among its first 255.
  int dirtyReceives = 0;

  // Returns the calls and empties the list, so the next step's expectation starts from nothing.
  std::vector<std::string> TakeCalls() { return std::exchange(calls, {}); }
};

// One port kind's link, named in the calls it records ("USB.Open(4, 500000)").
class FakeLink final : public Link {
 public:
  // The name only prefixes the recorded calls; both links read and write the same FakeLine.
  FakeLink(std::string name, FakeLine& line) : name_(std::move(name)), line_(line) {}

  bool Access(int32_t port) override {
    return Log("Access(" + std::to_string(port) + ")", line_.accessResult);
  }
  bool Open(int32_t port, uint32_t rate) override {
    return Log("Open(" + std::to_string(port) + ", " + std::to_string(rate) + ")", line_.openResult);
  }
  bool Close() override { return Log("Close()", true); }
  // Drops the late replies in waiting, the way purging a real receive queue would; Device purges
  // before every send.
  bool Purge() override {
    line_.waiting.clear();
    return Log("Purge()", true);
  }
  // Copies the payload at once, because Device reuses its buffer for the reply.
  bool Send(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data) override {
    line_.sent.push_back({command, Bytes(data, data + length)});
    return Log("Send(" + std::to_string(address) + ", " + std::to_string(command) + ", " +
                   std::to_string(length) + ")",
               true);
  }
  // Reads all 255 bytes of `data`, so Device must hand over an area at least that large. Replies
  // in waiting come before scripted ones. A damaged reply still copies its data but returns false,
  // so Device sees the bytes and a failure together.
  bool Receive(uint32_t timeoutMs, uint8_t* address, uint8_t* command, uint8_t* length,
               uint8_t* data) override {
    Log("Receive(" + std::to_string(timeoutMs) + ")", true);
    if (std::any_of(data, data + 255, [](uint8_t b) { return b != 0; })) ++line_.dirtyReceives;
    std::optional<Reply> reply;
    if (!line_.waiting.empty()) {
      reply = line_.waiting.front();
      line_.waiting.pop_front();
    } else if (!line_.replies.empty()) {
      reply = line_.replies.front();
      line_.replies.pop_front();
    }
    if (!reply) return false;
    *address = 0;
    *command = reply->command;
    *length = static_cast<uint8_t>(reply->data.size());
    std::copy(reply->data.begin(), reply->data.end(), data);
    return reply->whole;
  }

 private:
  bool Log(const std::string& call, bool result) {
    line_.calls.push_back(name_ + "." + call);
    return result;
  }

  std::string name_;
  FakeLine& line_;
};

// The members are built in declaration order, so the line and both links exist before `device`
// takes their addresses.
class DeviceTest : public ::testing::Test {
 protected:
  // Opens `port` and forgets the calls that took.
  void Connect(int32_t port) {
    ASSERT_TRUE(device.OpenPort(port));
    links.TakeCalls();
  }
  std::string Error() const { return device.LastError(); }
  // Records a known text so that tests can see it left alone.
  void RecordMarker() {
    ASSERT_FALSE(device.SetMode(1, 16));
    ASSERT_EQ(Error(), kMarker);
  }

  static constexpr const char* kMarker = "Set channel mode error: invalid parameters.";
  FakeLine links;
  FakeLink usb{"USB", links};
  FakeLink serial{"COM", links};
  Device device{&usb, &serial};
};

// ---- Ports ------------------------------------------------------------------

TEST_F(DeviceTest, EachPortReachesTheLinkOfItsKindAtItsRate) {
  struct Case {
    int32_t port;
    const char* access;
    const char* open;
    const char* close;
  };
  const Case cases[] = {
      {1, "USB.Access(1)", "USB.Open(1, 500000)", "USB.Close()"},
      {2, "USB.Access(2)", "USB.Open(2, 500000)", "USB.Close()"},
      {3, "USB.Access(3)", "USB.Open(3, 500000)", "USB.Close()"},
      {4, "USB.Access(4)", "USB.Open(4, 500000)", "USB.Close()"},
      {5, "COM.Access(5)", "COM.Open(5, 115200)", "COM.Close()"},
      {6, "COM.Access(6)", "COM.Open(6, 115200)", "COM.Close()"},
      {7, "COM.Access(7)", "COM.Open(7, 115200)", "COM.Close()"},
      {8, "COM.Access(8)", "COM.Open(8, 115200)", "COM.Close()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "port " << c.port);
    EXPECT_TRUE(device.AccessPort(c.port));
    EXPECT_THAT(links.TakeCalls(), ElementsAre(c.access));
    EXPECT_EQ(device.SelectedPort(), 0);
    EXPECT_EQ(device.OpenedPort(), 0);

    EXPECT_TRUE(device.OpenPort(c.port));
    EXPECT_THAT(links.TakeCalls(), ElementsAre(c.open));
    EXPECT_EQ(device.SelectedPort(), c.port);
    EXPECT_EQ(device.OpenedPort(), c.port);

    device.ClosePort();
    EXPECT_THAT(links.TakeCalls(), ElementsAre(c.close));
    EXPECT_EQ(device.SelectedPort(), 0);
    EXPECT_EQ(device.OpenedPort(), 0);
  }
  // AccessPort hands on the link's refusal as false.
  links.accessResult = false;
  EXPECT_FALSE(device.AccessPort(4));
}

// With no USB link, ports 1..4 fail without a single call. Enable then also fails silently,
// because nothing was selected.
TEST_F(DeviceTest, APortKindWithoutALinkCannotBeReached) {
  Device serialOnly{nullptr, &serial};
  EXPECT_FALSE(serialOnly.AccessPort(2));
  EXPECT_FALSE(serialOnly.OpenPort(2));
  EXPECT_EQ(serialOnly.SelectedPort(), 0);
  EXPECT_FALSE(serialOnly.Enable(1));
  EXPECT_TRUE(links.calls.empty());

  // Enable sends command 6 with five payload bytes, the register and its value, after a purge.
  links.replies = {Ok()};
  EXPECT_TRUE(serialOnly.OpenPort(6));
  EXPECT_TRUE(serialOnly.Enable(1));
  EXPECT_THAT(links.TakeCalls(),
              ElementsAre("COM.Open(6, 115200)", "COM.Purge()", "COM.Send(0, 6, 5)", "COM.Receive(100)"));
}

TEST_F(DeviceTest, NumbersOutsideTheTableReachNothing) {
  for (int32_t port : {0, 9, -1, 1000}) {
    EXPECT_FALSE(device.AccessPort(port)) << port;
    EXPECT_FALSE(device.OpenPort(port)) << port;
    EXPECT_EQ(device.SelectedPort(), 0);
  }
  // ClosePort with nothing selected reaches no link.
  device.ClosePort();  // nothing selected: no link is called
  EXPECT_TRUE(links.calls.empty());
  EXPECT_EQ(device.OpenedPort(), 0);
}

// A failed open still selects the port. The next request calls Access first and calls Open only
// when Access agrees. When Access refuses, the request still goes out on the unopened link, and
// the scripted reply makes it succeed.
TEST_F(DeviceTest, FailedOpenKeepsThePortSelectedAndTheNextRequestReconnects) {
  links.openResult = false;
  EXPECT_FALSE(device.OpenPort(6));
  EXPECT_EQ(device.SelectedPort(), 6);
  EXPECT_EQ(device.OpenedPort(), 0);
  links.TakeCalls();

  // The port cannot be had: no open, but the request still goes out.
  links.accessResult = false;
  links.replies = {Ok()};
  EXPECT_TRUE(device.Enable(3));
  EXPECT_THAT(links.TakeCalls(),
              ElementsAre("COM.Access(6)", "COM.Purge()", "COM.Send(0, 6, 5)", "COM.Receive(100)"));

  links.accessResult = true;
  links.openResult = true;
  links.replies = {Ok()};
  EXPECT_TRUE(device.Enable(3));
  EXPECT_THAT(links.TakeCalls(), ElementsAre("COM.Access(6)", "COM.Open(6, 115200)", "COM.Purge()",
                                             "COM.Send(0, 6, 5)", "COM.Receive(100)"));
  EXPECT_EQ(device.OpenedPort(), 6);

  // Connected now: no more reconnection.
  links.replies = {Ok()};
  EXPECT_TRUE(device.Enable(3));
  EXPECT_THAT(links.TakeCalls(), ElementsAre("COM.Purge()", "COM.Send(0, 6, 5)", "COM.Receive(100)"));
}

// The silent GetInfo leaves `info` as it was, records the IO error and closes the link. The port
// stays selected, so the next request starts with Access and Open.
TEST_F(DeviceTest, MissingReplyClosesTheLinkAndTheNextRequestReopensIt) {
  Connect(1);
  const char* info = "untouched";
  EXPECT_FALSE(device.GetInfo(&info));
  EXPECT_STREQ(info, "untouched");
  EXPECT_EQ(Error(), "IO error: device not responding");
  EXPECT_THAT(links.TakeCalls(),
              ElementsAre("USB.Purge()", "USB.Send(0, 3, 0)", "USB.Receive(100)", "USB.Close()"));
  EXPECT_EQ(device.SelectedPort(), 1);
  EXPECT_EQ(device.OpenedPort(), 0);

  links.replies = {Ok({'O', 'K'})};
  EXPECT_TRUE(device.GetInfo(&info));
  EXPECT_STREQ(info, "OK");
  EXPECT_THAT(links.TakeCalls(), ElementsAre("USB.Access(1)", "USB.Open(1, 500000)", "USB.Purge()",
                                             "USB.Send(0, 3, 0)", "USB.Receive(100)"));
  EXPECT_EQ(device.OpenedPort(), 1);
}

// A missing reply already closed the link, but ClosePort calls Close again because it does not
// look at whether the link is open.
TEST_F(DeviceTest, ClosePortAfterAMissingReplyClosesTheLinkASecondTime) {
  Connect(7);
  EXPECT_FALSE(device.Enable(1));
  EXPECT_THAT(links.TakeCalls(),
              ElementsAre("COM.Purge()", "COM.Send(0, 6, 5)", "COM.Receive(100)", "COM.Close()"));
  device.ClosePort();
  EXPECT_THAT(links.TakeCalls(), ElementsAre("COM.Close()"));
  EXPECT_EQ(device.SelectedPort(), 0);
  EXPECT_EQ(device.OpenedPort(), 0);
}

// ---- Reply judging and error texts ------------------------------------------------

TEST_F(DeviceTest, EachJudgedReplyAndItsErrorText) {
  struct Case {
    std::optional<Reply> reply;
    bool ok;
    const char* text;  // nullptr: the previous text stays
    unsigned cause;    // what LastCause tells afterwards
  };
  const Case cases[] = {
      {Refused(6, 2), false, "Tx data error: device busy.", kCauseBusy},
      {Refused(200, 9), false, "System error: unknown.", kCauseUnknown},
      {Refused(0, 1), false, "invalid packet.", kCauseInvalidPacket},
      {Refused(6, 0), true, nullptr, kCauseInvalidParameters},
      {Refused(11, 5), false, "Set pulse duration error: device not responding", kCauseNotResponding},
      {Refused(12, 3), false, "Set pulse polarity error: device not ready.", kCauseNotReady},
      {Refused(1, 4), false, "IO error: invalid parameters.", kCauseInvalidParameters},
      {Refused(7, 6), false, "Rx data error: unknown.", kCauseUnknown},
      {Refused(14, 255), false, "System error: unknown.", kCauseUnknown},
      {Reply{kGetEcho, {9}}, true, nullptr, kCauseInvalidParameters},
      {Reply{kGetInfo, {9}}, true, nullptr, kCauseInvalidParameters},
      {Reply{kGetInfo, {}}, true, nullptr, kCauseInvalidParameters},
      // A damaged frame is no reply, whatever it carried.
      {Damaged(kGetInfo, {1, 2}), false, "IO error: device not responding", kCauseNotResponding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "reply command " << int(c.reply->command));
    Connect(2);
    RecordMarker();  // its cause: invalid parameters
    links.replies = {c.reply};
    EXPECT_EQ(device.TxDat(19, 5), c.ok);
    EXPECT_EQ(Error(), c.text ? c.text : kMarker);
    EXPECT_EQ(device.LastCause(), c.cause);
    // Only a missing reply costs the link.
    EXPECT_EQ(device.OpenedPort(), c.reply->whole ? 2 : 0);
    device.ClosePort();
  }
  // The 47-character text above compared whole, so the recorded text is not cut short at that
  // length.
  EXPECT_EQ(std::strlen("Set pulse duration error: device not responding"), 47u);
}

// LastError points into the Device's own array, so its address stays the same when a new text is
// recorded.
TEST_F(DeviceTest, ErrorTextStartsEmptyAndKeepsItsAddress) {
  EXPECT_EQ(Error(), "");
  EXPECT_EQ(device.LastCause(), kCauseNone);
  const char* address = device.LastError();
  RecordMarker();
  EXPECT_EQ(device.LastError(), address);
}

// Arguments that pass their checks still fail at once with no port selected. Nothing is recorded,
// `info` and `value` keep their values, and no link is touched.
TEST_F(DeviceTest, WithNoPortSelectedEveryRequestFailsSilently) {
  RecordMarker();
  const char* info = "untouched";
  int32_t value = 77;
  const uint8_t image[300] = {0, 1};  // progress 1 in its second byte
  EXPECT_FALSE(device.GetInfo(&info));
  EXPECT_FALSE(device.TxDat(19, 5));
  EXPECT_FALSE(device.RxDat(0, &value));
  EXPECT_FALSE(device.Enable(15));
  EXPECT_FALSE(device.SetDelay(1, 1.5));
  EXPECT_FALSE(device.SetMode(5, 15));
  EXPECT_FALSE(device.ConfigFpga(image, sizeof image));
  EXPECT_STREQ(info, "untouched");
  EXPECT_EQ(value, 77);
  EXPECT_EQ(Error(), kMarker);
  EXPECT_TRUE(links.calls.empty());
}

// A port that is selected but not open still sends its request. Silence then records the IO error,
// and the selection outlives it, whether Access or Open refused.
TEST_F(DeviceTest, SilenceWhileNoPortCouldBeOpenedIsStillAFailure) {
  for (bool accessible : {false, true}) {
    SCOPED_TRACE(accessible ? "open refused" : "access refused");
    links.accessResult = accessible;
    links.openResult = false;
    EXPECT_FALSE(device.OpenPort(3));
    RecordMarker();
    EXPECT_FALSE(device.TxDat(4, 150));
    EXPECT_EQ(Error(), "IO error: device not responding");
    EXPECT_EQ(device.SelectedPort(), 3);
    EXPECT_EQ(device.OpenedPort(), 0);
    device.ClosePort();
  }
}

// Argument checks come before the port check, so each failing call records its own text with or
// without a port and sends nothing. The boundaries probed: dead time at least 0, pulse at least
// 0.01, delay at most 10000000, period at least 0.02, channel 1..5, mode 0..15, generator and
// input 1..2, and no NaN of either sign.
TEST_F(DeviceTest, FailedChecksRecordAndSendNothingWithOrWithoutAPort) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::function<bool(Device&)> call;
    const char* text;
  };
  const Case cases[] = {
      {[](Device& d) { return d.SetDead(1, -0.001); }, "Set dead time error: invalid parameters."},
      {[](Device& d) { return d.SetPulse(1, 0.0099); }, "Set pulse duration error: invalid parameters."},
      {[](Device& d) { return d.SetDelay(1, 10000000.01); }, "Set delay error: invalid parameters."},
      {[](Device& d) { return d.SetDelay(0, 1); }, "Set delay error: invalid parameters."},
      {[](Device& d) { return d.SetDelay(6, 1); }, "Set delay error: invalid parameters."},
      {[=](Device& d) { return d.SetDelay(1, nan); }, "Set delay error: invalid parameters."},
      {[](Device& d) { return d.SetMode(1, 16); }, "Set channel mode error: invalid parameters."},
      {[](Device& d) { return d.SetMode(1, -1); }, "Set channel mode error: invalid parameters."},
      {[](Device& d) { return d.SetMode(0, 1); }, "Set channel mode error: invalid parameters."},
      {[](Device& d) { return d.SetPeriod(1, 0.0199); }, "Set period error: invalid parameters."},
      {[](Device& d) { return d.SetPeriod(0, 1); }, "Set period error: invalid parameters."},
      {[=](Device& d) { return d.SetPeriod(2, -nan); }, "Set period error: invalid parameters."},
      {[](Device& d) { return d.SetPulse(6, 1); }, "Set pulse duration error: invalid parameters."},
      {[](Device& d) { return d.SetDead(0, 1); }, "Set dead time error: invalid parameters."},
      // Indexes 3 to 5 name no generator and no input.
      {[](Device& d) { return d.SetPeriod(3, 1); }, "Set period error: invalid parameters."},
      {[](Device& d) { return d.SetPeriod(5, 1); }, "Set period error: invalid parameters."},
      {[](Device& d) { return d.SetDead(3, 1); }, "Set dead time error: invalid parameters."},
      {[](Device& d) { return d.SetDead(5, 1); }, "Set dead time error: invalid parameters."},
  };
  for (bool connected : {false, true}) {
    if (connected) Connect(5);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.text << (connected ? " (connected)" : " (no port)"));
      // A different text first, so that a check that records nothing shows.
      if (std::string(c.text) == kMarker) {
        // The marker is this case's own text, so SetDelay(0, 1) records a different one first.
        ASSERT_FALSE(device.SetDelay(0, 1));
      } else {
        RecordMarker();
      }
      EXPECT_FALSE(c.call(device));
      EXPECT_EQ(Error(), c.text);
    }
    EXPECT_TRUE(links.TakeCalls().empty());
  }
}

// ---- Register commands --------------------------------------------------------------

TEST_F(DeviceTest, ParameterWritesReachTheirRegisterWithTheirCount) {
  // Channel n writes registers 3n+1, 3n+2 and 3n+3 for delay, pulse and mode. Generators 1..2 use
  // registers 0..1, inputs 1..2 use 2..3, and Enable uses 19. The expected values are counts of
  // 0.01 µs: delay and dead time send the count itself and period and pulse one less. For example,
  // SetDelay(2, 0.125) sends 13 and SetPeriod(1, 0.125) sends 12.
  struct Case {
    std::function<bool(Device&)> call;
    uint8_t reg;
    uint32_t value;
  };
  const Case cases[] = {
      {[](Device& d) { return d.SetDelay(1, 1.5); }, 4, 150},
      {[](Device& d) { return d.SetPulse(1, 1.5); }, 5, 149},
      {[](Device& d) { return d.SetDelay(2, 0.125); }, 7, 13},
      {[](Device& d) { return d.SetPeriod(1, 0.125); }, 0, 12},
      {[](Device& d) { return d.SetPulse(5, 0.01); }, 17, 0},
      {[](Device& d) { return d.SetPeriod(2, 0.02); }, 1, 1},
      {[](Device& d) { return d.SetDelay(3, 10000000); }, 10, 1000000000},
      {[](Device& d) { return d.SetPeriod(1, 10000000); }, 0, 999999999},
      {[](Device& d) { return d.SetDead(2, 0); }, 3, 0},
      {[](Device& d) { return d.SetDead(1, -0.0); }, 2, 0},
      {[](Device& d) { return d.SetDead(1, 2.5); }, 2, 250},
      {[](Device& d) { return d.SetDelay(5, 0.01); }, 16, 1},
      {[](Device& d) { return d.SetPulse(4, 3); }, 14, 299},
      {[](Device& d) { return d.SetMode(5, 15); }, 18, 15},
      {[](Device& d) { return d.SetMode(1, 0); }, 6, 0},
      {[](Device& d) { return d.Enable(5); }, 19, 5},
      {[](Device& d) { return d.Enable(-1); }, 19, 0xFFFFFFFF},  // passed through unchecked
  };
  Connect(8);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "register " << int(c.reg) << " value " << c.value);
    links.sent.clear();
    links.replies = {Ok()};
    EXPECT_TRUE(c.call(device));
    ASSERT_EQ(links.sent.size(), 1u);
    EXPECT_EQ(links.sent[0].command, kTxData);
    // The payload is the register byte followed by the 32-bit value, least significant byte first.
    EXPECT_THAT(links.sent[0].payload, ElementsAre(c.reg, uint8_t(c.value), uint8_t(c.value >> 8),
                                                   uint8_t(c.value >> 16), uint8_t(c.value >> 24)));
  }
}

// Only the register's low byte goes out, so 0x113 is sent as 0x13 and 0x1FF as 0xFF. A read takes
// its value from reply bytes 1..4 and skips byte 0, so the 0xAA plays no part.
TEST_F(DeviceTest, RegisterWriteAndReadBytesLeastSignificantFirst) {
  Connect(1);
  links.replies = {Ok(), Ok()};
  EXPECT_TRUE(device.TxDat(0x113, -2));
  EXPECT_TRUE(device.TxDat(19, 5));
  ASSERT_EQ(links.sent.size(), 2u);
  EXPECT_EQ(links.sent[0].command, kTxData);
  EXPECT_THAT(links.sent[0].payload, ElementsAre(0x13, 0xFE, 0xFF, 0xFF, 0xFF));
  EXPECT_THAT(links.sent[1].payload, ElementsAre(19, 5, 0, 0, 0));
  links.sent.clear();

  int32_t value = 0;
  links.replies = {Ok({0xAA, 0x78, 0x56, 0x34, 0x12}), Ok({0, 0xFE, 0xFF, 0xFF, 0xFF}), Ok({0, 7})};
  EXPECT_TRUE(device.RxDat(12, &value));
  EXPECT_EQ(value, 0x12345678);
  EXPECT_TRUE(device.RxDat(0x1FF, &value));
  EXPECT_EQ(value, -2);
  EXPECT_TRUE(device.RxDat(1, &value));  // bytes the reply did not carry read as 0
  EXPECT_EQ(value, 7);
  ASSERT_EQ(links.sent.size(), 3u);
  EXPECT_EQ(links.sent[0].command, kRxData);
  EXPECT_THAT(links.sent[0].payload, ElementsAre(12));
  EXPECT_THAT(links.sent[1].payload, ElementsAre(0xFF));

  // A refused read records its text and leaves `value` at the 7 from the read before.
  links.replies = {Refused(kRxData, 3)};
  EXPECT_FALSE(device.RxDat(1, &value));
  EXPECT_EQ(value, 7);
  EXPECT_EQ(Error(), "Rx data error: device not ready.");
}

// The purge before each send drops the waiting information reply, so the read takes the scripted
// register reply on both port kinds.
TEST_F(DeviceTest, ALateAnswerWaitingInTheQueueIsNotTakenForTheNextReply) {
  for (int32_t port : {1, 5}) {
    Connect(port);
    links.waiting = {*Ok({'O', 'm', 'b', 'r'})};  // an information reply that came too late
    links.replies = {Ok({0, 5, 0, 0, 0})};
    int32_t value = 0;
    EXPECT_TRUE(device.RxDat(19, &value));
    EXPECT_EQ(value, 5);
    device.ClosePort();
  }
}

// The buffer holds 255 data bytes plus a terminating zero. The second, shorter reply shows no
// trace of the first because the area is cleared first.
TEST_F(DeviceTest, ReceiveAreaIsClearedWholeBeforeEveryReply) {
  Connect(5);
  const char* info = nullptr;

  // 255 data bytes: all are kept and the text still ends.
  links.replies = {Ok(Bytes(255, 'x'))};
  ASSERT_TRUE(device.GetInfo(&info));
  EXPECT_EQ(std::string(info), std::string(255, 'x'));

  links.replies = {Ok({'A', 'B'})};
  ASSERT_TRUE(device.GetInfo(&info));
  EXPECT_STREQ(info, "AB");

  // Nothing at all answered: the buffer reads as zeros, payload included.
  EXPECT_FALSE(device.TxDat(0x55, -1));
  EXPECT_TRUE(std::all_of(device.Buffer().begin(), device.Buffer().end(), [](uint8_t b) { return b == 0; }));
  // Every receive, including the one after the 255-byte reply, got a fully cleared area.
  EXPECT_EQ(links.dirtyReceives, 0);
}

// ---- FPGA upload --------------------------------------------------------------------

TEST_F(DeviceTest, UploadSendsChunksUntilTheInstrumentSaysEnough) {
  struct Case {
    const char* name;
    int32_t length;
    std::vector<std::optional<Reply>> replies;  // the first answers Set FPGA config
    std::vector<std::size_t> chunks;
    bool result;
  };
  const Case cases[] = {
      {"450 answered 0, 0, 1", 450, {Ok(), Progress(0), Progress(0), Progress(1)}, {200, 200, 50}, true},
      {"450 complete after one", 450, {Ok(), Progress(1)}, {200}, true},
      {"400 answered 0, 0", 400, {Ok(), Progress(0), Progress(0)}, {200, 200}, false},
      {"progress 2 stops at once", 450, {Ok(), Progress(0), Progress(2)}, {200, 200}, false},
      {"progress 2 after the first", 450, {Ok(), Progress(2)}, {200}, false},
      {"exactly 200", 200, {Ok(), Progress(1)}, {200}, true},
      {"201", 201, {Ok(), Progress(0), Progress(1)}, {200, 1}, true},
      {"length 0", 0, {Ok()}, {}, false},
      {"negative length", -5, {Ok()}, {}, false},
      {"start refused, upload goes on", 300, {Refused(4, 2), Progress(0), Progress(1)}, {200, 100}, true},
      {"chunk refused is progress 0", 300, {Ok(), Refused(5, 3), Progress(1)}, {200, 100}, true},
      {"damaged reply's second byte counts", 600, {Ok(), Damaged(kGetEcho, {0, 1})}, {200}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connect(2);
    links.sent.clear();
    links.replies.assign(c.replies.begin(), c.replies.end());
    // The length is clamped at 0 so that a negative case does not build a vector of negative size.
    // The counting bytes make a misplaced chunk show in the payload comparison.
    Bytes image(std::max(c.length, 0));
    std::iota(image.begin(), image.end(), uint8_t(7));

    EXPECT_EQ(device.ConfigFpga(image.data(), c.length), c.result);
    // The one extra request is the Set FPGA config that opens every upload, even one with no
    // chunks.
    ASSERT_EQ(links.sent.size(), c.chunks.size() + 1);
    EXPECT_EQ(links.sent[0].command, kSetFpgaConfig);
    EXPECT_TRUE(links.sent[0].payload.empty());
    std::size_t offset = 0;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(links.sent[i + 1].command, kTxFpgaConfig);
      EXPECT_EQ(links.sent[i + 1].payload,
                Bytes(image.begin() + offset, image.begin() + offset + c.chunks[i]))
          << "chunk " << i;
      offset += c.chunks[i];
    }
    device.ClosePort();
  }
}

TEST_F(DeviceTest, UploadReportsTheShareOfTheImageOfferedAfterEachChunk) {
  const Bytes image(450, 0x5A);
  struct Case {
    std::deque<std::optional<Reply>> replies;
    std::vector<double> heard;
  };
  // The share is bytes offered divided by image length after each chunk: 200/450, then 400/450,
  // then 1. Progress 2 stops the reports after the first chunk.
  const Case cases[] = {
      {{Ok(), Progress(0), Progress(0), Progress(1)}, {200.0 / 450, 400.0 / 450, 1.0}},
      {{Ok(), Progress(2)}, {200.0 / 450}},
      {{}, {200.0 / 450, 400.0 / 450, 1.0}},  // silent: every chunk is still offered
  };
  for (const auto& c : cases) {
    Connect(6);
    links.replies = c.replies;
    std::vector<double> heard;
    device.ConfigFpga(image.data(), 450, [&heard](double share) { heard.push_back(share); });
    EXPECT_EQ(heard, c.heard);
    device.ClosePort();
  }
}

// Each exchange that gets no reply closes the link, and the next one opens it again with Access
// and Open. All four exchanges still happen, and the upload ends false with the IO error.
TEST_F(DeviceTest, UploadToASilentInstrumentOffersEveryChunkAfterAReconnection) {
  Connect(3);
  const Bytes image(450, 0x5A);
  EXPECT_FALSE(device.ConfigFpga(image.data(), 450));
  const std::string send = "USB.Send(0, ";
  EXPECT_THAT(links.TakeCalls(),
              ElementsAre("USB.Purge()", send + "4, 0)", "USB.Receive(100)", "USB.Close()",    //
                          "USB.Access(3)", "USB.Open(3, 500000)",                              //
                          "USB.Purge()", send + "5, 200)", "USB.Receive(100)", "USB.Close()",  //
                          "USB.Access(3)", "USB.Open(3, 500000)",                              //
                          "USB.Purge()", send + "5, 200)", "USB.Receive(100)", "USB.Close()",  //
                          "USB.Access(3)", "USB.Open(3, 500000)",                              //
                          "USB.Purge()", send + "5, 50)", "USB.Receive(100)", "USB.Close()"));
  EXPECT_EQ(Error(), "IO error: device not responding");
}

// A null image fails before any link call, even with a port open.
TEST_F(DeviceTest, UploadWithoutAnImageOrAPortSendsNothing) {
  const uint8_t image[4] = {0, 1, 0, 1};
  EXPECT_FALSE(device.ConfigFpga(image, sizeof image));  // no port selected
  Connect(5);
  EXPECT_FALSE(device.ConfigFpga(nullptr, 10));
  EXPECT_TRUE(links.calls.empty());
}

}  // namespace
}  // namespace ombrix::device
