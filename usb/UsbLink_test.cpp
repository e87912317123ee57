// UsbLink driven by a recording fake driver: the exact calls each operation
// makes, in order, and what it does with each status.
#include "usb/UsbLink.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "link/Frame.h"

namespace ombrix::usb {
namespace {

using Bytes = std::vector<uint8_t>;
using Calls = std::vector<std::string>;

// The fake bridge: records each call as text ("baud(h1,500000)"), returns
// the status set for an operation (0 otherwise), hands out the queued bytes
// one read at a time and takes in what is written.
struct FakeBridge {
  // Each driver call is kept as text, in order, and the tests compare whole lists.
  Calls calls;
  std::map<std::string, Status> failing;  // operation name -> status
  Bytes incoming;
  // This is the index into incoming of the next byte a read hands out, and reads past the end
  // deliver nothing.
  std::size_t next = 0;
  Bytes written;
  // This amount is taken off the size a write reports, so a value of 1 turns a 9-byte write into 8
  // reported.
  uint32_t writeShortBy = 0;
  // How a read reports the byte it hands out.
  Status readStatus = kOk;
  // This count is reported with each delivered byte, and tests set 0 or 2 to see a read rejected
  // even though a byte was stored.
  uint32_t readCount = 1;
  // This counter backs the fake handles: the n-th successful open yields handle value n, printed
  // as hn.
  uintptr_t opened = 0;

  // The driver table takes plain function pointers, so the static functions reach the active fake
  // through this pointer, and each test points it at its own bridge.
  static FakeBridge* current;

  // A handle prints as h followed by its integer value, so handle 1 is h1.
  static std::string Name(Handle h) { return "h" + std::to_string(reinterpret_cast<uintptr_t>(h)); }
  // The call is recorded before the failure lookup, so a failing call still appears in calls.
  Status Record(const std::string& op, const std::string& args) {
    calls.push_back(op + "(" + args + ")");
    const auto f = failing.find(op);
    return f == failing.end() ? kOk : f->second;
  }

  // Only a successful open advances opened and writes *handle, so a failing open leaves the
  // caller's handle as it was.
  static Status Open(int32_t index, Handle* handle) {
    const Status s = current->Record("open", std::to_string(index));
    if (s == kOk) *handle = reinterpret_cast<Handle>(++current->opened);
    return s;
  }
  static Status Close(Handle h) { return current->Record("close", Name(h)); }
  // Hands out at most one byte per call, whatever size is asked for.
  static Status Read(Handle h, uint8_t* buffer, uint32_t size, uint32_t* got) {
    const Status s = current->Record("read", Name(h) + "," + std::to_string(size));
    *got = 0;
    if (current->next < current->incoming.size()) {
      *buffer = current->incoming[current->next++];
      *got = current->readCount;
      // A status set in failing takes precedence over readStatus.
      return s == kOk ? current->readStatus : s;
    }
    return s;  // a silent line: the time-out ran out with nothing read
  }
  static Status Write(Handle h, const uint8_t* buffer, uint32_t size, uint32_t* written) {
    const Status s = current->Record("write", Name(h) + "," + std::to_string(size));
    // Keeps the bytes passed in even on a failing or short write, so tests can compare the whole
    // frame.
    current->written.assign(buffer, buffer + size);
    *written = size - current->writeShortBy;
    return s;
  }
  static Status SetBaudRate(Handle h, uint32_t rate) {
    return current->Record("baud", Name(h) + "," + std::to_string(rate));
  }
  static Status SetDataCharacteristics(Handle h, uint8_t bits, uint8_t stop, uint8_t parity) {
    return current->Record("data", Name(h) + "," + std::to_string(bits) + "," + std::to_string(stop) + "," +
                                       std::to_string(parity));
  }
  static Status Purge(Handle h, uint32_t mask) {
    return current->Record("purge", Name(h) + "," + std::to_string(mask));
  }
  static Status SetTimeouts(Handle h, uint32_t readMs, uint32_t writeMs) {
    return current->Record("timeouts",
                           Name(h) + "," + std::to_string(readMs) + "," + std::to_string(writeMs));
  }
};
FakeBridge* FakeBridge::current = nullptr;

// Aggregate initialization fills DriverOps' members in declaration order, so this list follows
// that order.
const DriverOps kFakeDriver = {
    &FakeBridge::Open,  &FakeBridge::Close,       &FakeBridge::Read,
    &FakeBridge::Write, &FakeBridge::SetBaudRate, &FakeBridge::SetDataCharacteristics,
    &FakeBridge::Purge, &FakeBridge::SetTimeouts,
};

// Builds the expected wire bytes for address 0 with the same encoder the link uses, passing null
// for an empty payload as TxFrame allows.
Bytes Encode(uint8_t command, const Bytes& data) {
  uint8_t out[link::kMaxEncodedSize];
  const std::size_t n = link::EncodeFrame(0, command, static_cast<uint8_t>(data.size()),
                                          data.empty() ? nullptr : data.data(), out);
  return Bytes(out, out + n);
}

class UsbLinkTest : public ::testing::Test {
 protected:
  // Points the static fake at this fixture's bridge before any link call, and TearDown clears it
  // so no later test reaches a destroyed bridge.
  void SetUp() override { FakeBridge::current = &bridge_; }
  void TearDown() override { FakeBridge::current = nullptr; }

  // Opens device 0 and forgets the calls that made.
  void OpenDevice() {
    // On a fresh bridge this open is the first one, so the link holds h1.
    ASSERT_TRUE(link_.Open(0, 500000));
    bridge_.calls.clear();
  }

  FakeBridge bridge_;
  UsbLink link_{kFakeDriver};
};

TEST_F(UsbLinkTest, OpenMakesItsFiveStepsInOrder) {
  EXPECT_TRUE(link_.Open(2, 500000));
  // The recorded 0,0 are the values of kStopBits1 and kParityNone, and the purge mask 3 is
  // kPurgeBoth.
  EXPECT_EQ(bridge_.calls,
            (Calls{"open(2)", "baud(h1,500000)", "data(h1,8,0,0)", "timeouts(h1,1000,1000)", "purge(h1,3)"}));
  EXPECT_EQ(FakeBridge::Name(link_.handle()), "h1");
}

TEST_F(UsbLinkTest, OpenStopsAtTheFirstFailingStepAndKeepsTheHandle) {
  const Calls all = {"open(2)", "baud(h1,500000)", "data(h1,8,0,0)", "timeouts(h1,1000,1000)", "purge(h1,3)"};
  const struct {
    std::string failing;
    std::size_t callsMade;
  } cases[] = {{"open", 1}, {"baud", 2}, {"data", 3}, {"timeouts", 4}, {"purge", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    // A fresh bridge and link per case restart the handle counter, so every successful open gives
    // h1.
    FakeBridge bridge;
    bridge.failing[c.failing] = kIoError;
    FakeBridge::current = &bridge;
    UsbLink link(kFakeDriver);

    EXPECT_FALSE(link.Open(2, 500000));
    EXPECT_EQ(bridge.calls, Calls(all.begin(), all.begin() + c.callsMade));
    // When open fails no handle exists, so Close returns false without reaching the driver.
    if (c.failing == "open") {
      EXPECT_EQ(link.handle(), nullptr);
      EXPECT_FALSE(link.Close());
    } else {
      EXPECT_EQ(FakeBridge::Name(link.handle()), "h1") << "the device that opened stays held";
      EXPECT_TRUE(link.Close());
      EXPECT_EQ(bridge.calls.back(), "close(h1)");
    }
  }
}

TEST_F(UsbLinkTest, AccessOpensALocalHandleAndLeavesTheModuleHandleAlone) {
  // Access opens a local handle: the fixture's open took h1, so Access's open gets h2.
  OpenDevice();  // h1
  EXPECT_TRUE(link_.Access(3));
  EXPECT_EQ(bridge_.calls, (Calls{"open(3)", "close(h2)"}));
  EXPECT_EQ(FakeBridge::Name(link_.handle()), "h1");

  bridge_.calls.clear();
  bridge_.failing["close"] = kIoError;  // the close's status is not looked at
  EXPECT_TRUE(link_.Access(1));
  // Assigning replaces the whole map, so close no longer fails and only open reports
  // kDeviceNotFound.
  bridge_.failing = {{"open", kDeviceNotFound}};
  EXPECT_FALSE(link_.Access(1));
  // The failed open records open(1) and no close, because Access returns before closing.
  EXPECT_EQ(bridge_.calls, (Calls{"open(1)", "close(h3)", "open(1)"}));
  EXPECT_EQ(FakeBridge::Name(link_.handle()), "h1");
}

TEST_F(UsbLinkTest, RxFrameSetsTheTimeOutsFirstAndReadsOneByteAtATime) {
  OpenDevice();
  const Bytes data = {0x10, 0xC0, 0x20};
  bridge_.incoming = Encode(0x05, data);
  // The 0xEE sentinels show which outputs a call wrote.
  uint8_t address = 0xEE, command = 0xEE, length = 0xEE, buffer[255] = {};
  EXPECT_TRUE(link_.RxFrame(100, &address, &command, &length, buffer));
  EXPECT_EQ(command, 0x05);
  EXPECT_EQ(Bytes(buffer, buffer + length), data);

  Calls expected = {"timeouts(h1,100,1000)"};
  // One read of size 1 is expected for each encoded byte.
  expected.insert(expected.end(), bridge_.incoming.size(), "read(h1,1)");
  EXPECT_EQ(bridge_.calls, expected);
}

TEST_F(UsbLinkTest, RxFrameReadsNothingWhenTheTimeOutsCannotBeSet) {
  OpenDevice();
  bridge_.incoming = Encode(0x05, {});
  bridge_.failing["timeouts"] = kIoError;
  uint8_t address = 0xEE, command = 0xEE, length = 0xEE, buffer[255] = {};
  EXPECT_FALSE(link_.RxFrame(100, &address, &command, &length, buffer));
  EXPECT_EQ(bridge_.calls, (Calls{"timeouts(h1,100,1000)"}));
  // The outputs keep their sentinels because DecodeFrame never ran.
  EXPECT_EQ(address, 0xEE);
  EXPECT_EQ(command, 0xEE);
  EXPECT_EQ(length, 0xEE);
}

TEST_F(UsbLinkTest, AReadCountsAsAByteOnlyWithStatus0AndCount1) {
  const struct {
    Status status;
    uint32_t count;
    bool frame;
  } cases[] = {{kOk, 1, true}, {kIoError, 1, false}, {kOk, 0, false}, {kOk, 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "status " << c.status << ", count " << c.count);
    FakeBridge bridge;
    FakeBridge::current = &bridge;
    UsbLink link(kFakeDriver);
    ASSERT_TRUE(link.Open(0, 500000));
    bridge.incoming = Encode(0x01, {});
    bridge.readStatus = c.status;
    bridge.readCount = c.count;
    uint8_t address, command, length, buffer[255];
    EXPECT_EQ(link.RxFrame(100, &address, &command, &length, buffer), c.frame);
  }
}

TEST_F(UsbLinkTest, TxFrameWritesTheFrameOnceAndFailsOnAShortOrFailedWrite) {
  const struct {
    uint32_t shortBy;
    Status status;
    bool ok;
  } cases[] = {{0, kOk, true}, {1, kOk, false}, {6, kOk, false}, {0, kIoError, false}};
  const Bytes data = {0xDB, 0x01, 0x02};
  const Bytes frame = Encode(0x33, data);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "short by " << c.shortBy << ", status " << c.status);
    FakeBridge bridge;
    FakeBridge::current = &bridge;
    UsbLink link(kFakeDriver);
    ASSERT_TRUE(link.Open(0, 500000));
    bridge.calls.clear();
    bridge.writeShortBy = c.shortBy;
    if (c.status != kOk) bridge.failing["write"] = c.status;

    EXPECT_EQ(link.TxFrame(0, 0x33, static_cast<uint8_t>(data.size()), data.data()), c.ok);
    // Even a failed or short write is a single write call carrying the whole encoded frame.
    EXPECT_EQ(bridge.calls, (Calls{"write(h1," + std::to_string(frame.size()) + ")"}));
    EXPECT_EQ(bridge.written, frame);
  }
}

TEST_F(UsbLinkTest, PurgeEmptiesBothBuffers) {
  OpenDevice();
  EXPECT_TRUE(link_.Purge());
  bridge_.failing["purge"] = kIoError;
  EXPECT_FALSE(link_.Purge());
  // Both purges are recorded with mask 3, including the failing one.
  EXPECT_EQ(bridge_.calls, (Calls{"purge(h1,3)", "purge(h1,3)"}));
}

TEST_F(UsbLinkTest, ASecondCloseFailsAndNothingButOpenWorksWithoutADevice) {
  OpenDevice();
  EXPECT_TRUE(link_.Close());
  EXPECT_FALSE(link_.Close());
  EXPECT_EQ(bridge_.calls, (Calls{"close(h1)"})) << "a closed handle must not reach the driver again";

  bridge_.calls.clear();
  uint8_t address, command, length, buffer[255];
  EXPECT_FALSE(link_.Purge());
  // A length of 0 with null data passes the argument check, so only the missing handle stops this
  // call.
  EXPECT_FALSE(link_.TxFrame(0, 0x01, 0, nullptr));
  EXPECT_FALSE(link_.RxFrame(100, &address, &command, &length, buffer));
  // None of the three calls reached the driver.
  EXPECT_TRUE(bridge_.calls.empty());
  // Open works again on the same link after Close, and it takes handle h2.
  EXPECT_TRUE(link_.Open(0, 500000));
}

TEST_F(UsbLinkTest, AFailedCloseKeepsTheDevice) {
  OpenDevice();
  bridge_.failing["close"] = kIoError;
  // A failed close keeps handle_, so the second Close hands the same h1 to the driver again.
  EXPECT_FALSE(link_.Close());
  bridge_.failing.clear();
  EXPECT_TRUE(link_.Close());
  EXPECT_EQ(bridge_.calls, (Calls{"close(h1)", "close(h1)"}));
}

}  // namespace
}  // namespace ombrix::usb
