// Instrument handles against simulated instruments: several instruments and
// threads in one process, the port names and paths, and the failures a
// handle reports.
#include "device/Instrument.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/Device.h"
#include "device/InstrumentPort.h"
#include "device/Registers.h"
#include "sim/Simulator.h"
#include "sim/TestInstrument.h"

namespace ombrix::device {
namespace {

using ombrix::testing::ScratchFolder;
using sim::Fault;
using sim::Options;
using sim::Simulator;
using sim::testkit::InstrumentOnLink;

// The text a handle reports when the instrument gives no answer; the failure tests compare
// LastError with it after silence or unplugging.
constexpr const char* kIoError = "IO error: device not responding";

// A 450-byte image (three chunks) with both special bytes of the frames in it.
std::vector<uint8_t> SmallImage() {
  // The byte step is 27, an odd number, so i * 27 wraps through all 256 byte values in the first
  // 256 positions; any byte value, the frames' special ones included, appears at least once.
  std::vector<uint8_t> image(450);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(0xC0 + i * 27);
  return image;
}

// The simulator gets the same image that OpenLoaded uploads. The upload test expects an image with
// one byte flipped to be refused, so both sides must start from SmallImage.
Options WithSmallImage() {
  Options options;
  options.image = SmallImage();
  return options;
}

// A simulator whose link the environment names `variable` (OMBRIX_COM1 ...).
std::unique_ptr<InstrumentOnLink> StartSim(const char* variable) {
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void. A simulator that did not start is still returned, and the caller's later checks fail on
  // it.
  auto sim = std::make_unique<InstrumentOnLink>(variable, WithSmallImage());
  EXPECT_TRUE(sim->Started()) << sim->Error();
  return sim;
}

// Creates a handle for `port` and uploads SmallImage. It returns nullptr when Create fails, so
// callers stop on their own ASSERT_TRUE.
std::unique_ptr<Instrument> OpenLoaded(const std::string& port) {
  std::string error;
  auto instrument = Instrument::Create(port, &error);
  EXPECT_NE(instrument, nullptr) << error;
  if (instrument == nullptr) return nullptr;
  EXPECT_TRUE(instrument->IsOpen()) << port;
  const auto image = SmallImage();
  EXPECT_TRUE(instrument->ConfigFpga(image.data(), static_cast<int32_t>(image.size())))
      << instrument->LastError();
  return instrument;
}

// Rebuilds a little-endian 32-bit value from data[1..4], skipping data[0]. For example, bytes 0x2C
// 0x01 0x00 0x00 give 300.
uint32_t Value(const sim::Request& request) {
  const auto& d = request.data;
  return uint32_t(d[1]) | uint32_t(d[2]) << 8 | uint32_t(d[3]) << 16 | uint32_t(d[4]) << 24;
}

// ---- Several instruments, several threads -------------------------------------

TEST(InstrumentThreads, TwoInstrumentsOnTwoThreadsEachKeepToTheirOwn) {
  // Two simulators, one named by OMBRIX_COM1 and one by OMBRIX_USB2, so one handle uses a serial
  // link and the other a USB link.
  auto simA = StartSim("OMBRIX_COM1");
  auto simB = StartSim("OMBRIX_USB2");
  auto a = OpenLoaded("COM1");
  auto b = OpenLoaded("USB2");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->IsUsb());
  EXPECT_TRUE(b->IsUsb());

  // Each writes delays whose tick counts carry its own parity, and reads
  // each back at once: a reply that went to the wrong caller shows there.
  constexpr int kWrites = 300;
  // Channel cycles through 1..5, and the tick count 2i + parity is written in microseconds as
  // ticks / 100. For example, i = 7 with parity 1 writes 0.15 µs to channel 3 and expects 15 back.
  auto drive = [](Instrument& instrument, int parity, std::vector<std::string>* failures) {
    for (int i = 0; i < kWrites; ++i) {
      const int32_t channel = 1 + i % 5;
      const int32_t ticks = 2 * i + parity;
      int32_t back = -1;
      if (!instrument.SetDelay(channel, ticks / 100.0) || !instrument.RxDat(DelayRegister(channel), &back)) {
        failures->push_back(instrument.LastError());
      } else if (back != ticks) {
        failures->push_back("wrote " + std::to_string(ticks) + ", read " + std::to_string(back));
      }
    }
  };
  std::vector<std::string> failuresA, failuresB;
  // std::thread copies its arguments, so std::ref is what hands drive the handle itself rather
  // than a copy.
  std::thread threadA(drive, std::ref(*a), 0, &failuresA);
  std::thread threadB(drive, std::ref(*b), 1, &failuresB);
  threadA.join();
  threadB.join();
  EXPECT_EQ(failuresA, std::vector<std::string>{});
  EXPECT_EQ(failuresB, std::vector<std::string>{});

  // Each simulator's log should hold only its own handle's writes, and every tick value there
  // should have that handle's parity.
  const struct {
    Simulator* sim;
    uint32_t parity;
  } sides[] = {{&simA->Sim(), 0}, {&simB->Sim(), 1}};
  for (const auto& side : sides) {
    SCOPED_TRACE(::testing::Message() << "parity " << side.parity);
    int writes = 0;
    for (const auto& request : side.sim->Log()) {
      // Only data writes count. The total must come out exactly kWrites, so a repeated or lost
      // write on the line would show here.
      if (request.command != kTxData) continue;
      ++writes;
      EXPECT_EQ(Value(request) % 2, side.parity) << "a write landed on the wrong instrument";
    }
    EXPECT_EQ(writes, kWrites);
    for (int32_t channel = 1; channel <= 5; ++channel) {
      // Channel c was last written at i = 295 + (c - 1). For example, channel 5 was last written
      // at i = 299, so its register holds 598 + parity.
      const int last = kWrites - 5 + (channel - 1);  // the last i with this channel
      EXPECT_EQ(side.sim->Register(DelayRegister(channel)), uint32_t(2 * last) + side.parity);
    }
  }
}

TEST(InstrumentThreads, BatchesFromThreadsSharingOneInstrumentStayWhole) {
  auto sim = StartSim("OMBRIX_COM2");
  // By its path this time: a serial port.
  auto instrument = OpenLoaded(sim->Link());
  ASSERT_TRUE(instrument);

  // Every thread writes the same register and reads it back within one
  // batch: another thread's write in between would show in the read.
  constexpr int kThreads = 4;
  constexpr int kBatches = 60;
  constexpr int32_t kRegister = DelayRegister(3);
  std::vector<std::vector<std::string>> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBatches; ++i) {
        // Values t * 1000 + i, with t ≤ 3 and i < 60, never repeat across threads or batches, so a
        // read that returns another batch's write is always noticed.
        const int32_t value = t * 1000 + i;
        // Batch returns what the lambda returns. `read` stays -1 when a call failed, so a failure
        // also shows as a mismatch.
        const int32_t back = instrument->Batch([&](Instrument& in) {
          int32_t read = -1;
          if (!in.TxDat(kRegister, value) || !in.RxDat(kRegister, &read))
            failures[t].push_back(in.LastError());
          return read;
        });
        if (back != value)
          failures[t].push_back("wrote " + std::to_string(value) + ", read " + std::to_string(back));
      }
    });
  }
  // Meanwhile single calls from this thread fit in between the batches.
  for (int i = 0; i < kBatches; ++i) {
    std::string info;
    EXPECT_TRUE(instrument->GetInfo(&info)) << instrument->LastError();
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], std::vector<std::string>{}) << "thread " << t;

  // On the line: each write to the register is followed by its read.
  std::vector<sim::Request> log = sim->Sim().Log();
  int pairs = 0;
  // Every data write must be followed at once by a read. The ASSERT_LT keeps log[i + 1] within the
  // log, and the pair count must be 4 × 60 = 240.
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].command != kTxData) continue;
    ASSERT_LT(i + 1, log.size());
    EXPECT_EQ(log[i + 1].command, kRxData) << "request " << i;
    ++pairs;
  }
  EXPECT_EQ(pairs, kThreads * kBatches);
}

// ---- Ports ----------------------------------------------------------------------

TEST(InstrumentPort, NamesEnvironmentAndPathsResolveToAKindAndADevice) {
  ScratchFolder dir;
  ASSERT_FALSE(dir.path().empty());
  // Stand-ins for device nodes: the kind follows the name the links lead to.
  const std::string bridge = dir.path() + "/ttyUSB7";
  const std::string line = dir.path() + "/ttyS9";
  std::ofstream(bridge).put('x');
  std::ofstream(line).put('x');
  ASSERT_EQ(symlink(bridge.c_str(), (dir.path() + "/bridge").c_str()), 0);
  ASSERT_EQ(symlink(line.c_str(), (dir.path() + "/serial").c_str()), 0);
  ASSERT_EQ(symlink((dir.path() + "/bridge").c_str(), (dir.path() + "/chain").c_str()), 0);

  // Clears values the environment may already hold, so the expected device paths below depend only
  // on the two variables set next.
  for (const char* name : {"OMBRIX_COM1", "OMBRIX_COM2", "OMBRIX_COM3", "OMBRIX_USB1", "OMBRIX_USB4"})
    unsetenv(name);
  setenv("OMBRIX_COM2", bridge.c_str(), 1);
  setenv("OMBRIX_USB1", "/dev/pts/77", 1);

  struct Case {
    std::string port;
    PortKind kind;
    int32_t number;
    std::string device;
    std::string path;
  };
  // Named serial ports come out as 5..7 for COM1..COM3. Paths get 1 for a bridge and 5 for a
  // serial device, whichever number they name. The two /dev paths are assumed absent, so their
  // paths stay as given.
  const Case cases[] = {
      {"COM1", PortKind::kSerial, 5, "COM1", "/dev/ttyS0"},
      {"com3", PortKind::kSerial, 7, "COM3", "/dev/ttyS2"},
      // The environment names the device; the kind stays the name's.
      {"COM2", PortKind::kSerial, 6, "COM2", bridge},
      {"USB1", PortKind::kUsb, 1, "USB1", "/dev/pts/77"},
      {"Usb4", PortKind::kUsb, 4, "USB4", ""},  // the fourth bridge on the USB bus
      {dir.path() + "/bridge", PortKind::kUsb, 1, dir.path() + "/bridge", bridge},
      {dir.path() + "/chain", PortKind::kUsb, 1, dir.path() + "/chain", bridge},
      {dir.path() + "/serial", PortKind::kSerial, 5, dir.path() + "/serial", line},
      // Not there now: judged by its own name.
      {"/dev/ttyUSB31", PortKind::kUsb, 1, "/dev/ttyUSB31", "/dev/ttyUSB31"},
      {"/dev/ttyACM31", PortKind::kSerial, 5, "/dev/ttyACM31", "/dev/ttyACM31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    PortTarget target;
    std::string error;
    ASSERT_TRUE(ResolvePort(c.port, &target, &error)) << error;
    EXPECT_EQ(target.kind, c.kind);
    EXPECT_EQ(target.port, c.number);
    EXPECT_EQ(target.device, c.device);
    EXPECT_EQ(target.path, c.path);
  }
  unsetenv("OMBRIX_COM2");
  unsetenv("OMBRIX_USB1");

  // None of these is a valid name or an absolute path: the trailing space is not trimmed and
  // "dev/ttyUSB0" is relative. The message quotes the text as given, not upper-cased.
  for (const char* port : {"xyz", "", "None", "COM5", "USB0", "COM1 ", "dev/ttyUSB0"}) {
    SCOPED_TRACE(port);
    std::string error;
    EXPECT_EQ(Instrument::Create(port, &error), nullptr);
    EXPECT_EQ(error,
              "Unknown port \"" + std::string(port) + "\": use COM1..COM4, USB1..USB4 or a device path");
  }
}

TEST(InstrumentPort, ABridgeNamedByItsPathIsOpenedAsAUsbLinkThroughTheTty) {
  auto sim = StartSim("OMBRIX_COM3");
  PortTarget target;
  target.kind = PortKind::kUsb;
  target.port = 1;
  // A path with kind kUsb makes MakeLink open the tty as a USB bridge, ignoring port number 1.
  target.device = sim->Link();
  auto link = MakeLink(target);
  // The link goes in the Device's first slot, the USB one, and port 1 selects it; the serial slot
  // stays empty.
  Device device(link.get(), nullptr);
  ASSERT_TRUE(device.AccessPort(1));
  ASSERT_TRUE(device.OpenPort(1));
  const char* info = nullptr;
  ASSERT_TRUE(device.GetInfo(&info)) << device.LastError();
  EXPECT_EQ(std::string(info).substr(0, 8), "Ombrix-5");
  // Held exclusively: a second link cannot have it meanwhile.
  EXPECT_FALSE(MakeLink(target)->Access(1));
  device.ClosePort();
  EXPECT_TRUE(MakeLink(target)->Access(1));
}

// ---- Failures ---------------------------------------------------------------------

class InstrumentFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = StartSim("OMBRIX_USB3");
    instrument_ = OpenLoaded("USB3");
    ASSERT_TRUE(instrument_);
  }
  Simulator& Sim() { return sim_->Sim(); }
  Instrument& Handle() { return *instrument_; }
  // A known text first, so that a failure that recorded nothing shows.
  void RecordMarker() {
    ASSERT_FALSE(Handle().SetMode(1, 16));
    ASSERT_EQ(Handle().LastError(), "Set channel mode error: invalid parameters.");
  }

  std::unique_ptr<InstrumentOnLink> sim_;
  std::unique_ptr<Instrument> instrument_;
};

TEST_F(InstrumentFailures, SilenceIsAnIoErrorAndTheNextCallReconnects) {
  // The simulator stays silent for the first request only, so the following SetDelay meets an
  // answering instrument again.
  Sim().SetFault(Fault::kSilent, 1);
  EXPECT_FALSE(Handle().SetDelay(2, 3));
  EXPECT_EQ(Handle().LastError(), kIoError);
  EXPECT_FALSE(Handle().IsOpen());

  EXPECT_TRUE(Handle().SetDelay(2, 4)) << Handle().LastError();
  EXPECT_TRUE(Handle().IsOpen());
  // 4 µs is 400 ticks.
  EXPECT_EQ(Sim().Register(DelayRegister(2)), 400u);
  EXPECT_EQ(Handle().LastError(), kIoError) << "a success leaves the text";
}

TEST_F(InstrumentFailures, AnUnpluggedInstrumentIsFoundAgainOnceItIsBack) {
  Sim().Unplug();
  std::string info;
  EXPECT_FALSE(Handle().GetInfo(&info));
  EXPECT_EQ(Handle().LastError(), kIoError);
  EXPECT_FALSE(Handle().Reopen());
  EXPECT_EQ(Handle().LastError(), kIoError);

  // A handle made while the port is away keeps it and retries too.
  std::string error;
  // Create succeeds while the device is away and yields a handle that is not open. The handle is
  // reset before Plug so that it holds nothing afterwards.
  auto late = Instrument::Create("USB3", &error);
  ASSERT_NE(late, nullptr) << error;
  EXPECT_FALSE(late->IsOpen());
  EXPECT_FALSE(late->Enable(1));
  EXPECT_EQ(late->LastError(), kIoError);
  late.reset();

  Sim().Plug();
  ASSERT_TRUE(Handle().GetInfo(&info)) << Handle().LastError();
  EXPECT_EQ(info.substr(0, 8), "Ombrix-5");
  EXPECT_TRUE(Handle().Reopen());
  EXPECT_TRUE(Handle().SetPulse(1, 1.5)) << Handle().LastError();
  // 1.5 µs is 150 ticks; the simulator's pulse register holds 149 for it.
  EXPECT_EQ(Sim().Register(PulseRegister(1)), 149u);
}

TEST_F(InstrumentFailures, RangeErrorsGiveTheLibraryTextsOpenOrNot) {
  struct Case {
    std::function<bool(Instrument&)> call;
    const char* text;
  };
  const Case cases[] = {
      {[](Instrument& i) { return i.SetDelay(6, 1); }, "Set delay error: invalid parameters."},
      {[](Instrument& i) { return i.SetDelay(1, 10000000.01); }, "Set delay error: invalid parameters."},
      {[](Instrument& i) { return i.SetPulse(1, 0.0099); }, "Set pulse duration error: invalid parameters."},
      {[](Instrument& i) { return i.SetPeriod(3, 1); }, "Set period error: invalid parameters."},
      {[](Instrument& i) { return i.SetPeriod(1, 0.0199); }, "Set period error: invalid parameters."},
      {[](Instrument& i) { return i.SetDead(1, -0.001); }, "Set dead time error: invalid parameters."},
      {[](Instrument& i) { return i.SetMode(1, -1); }, "Set channel mode error: invalid parameters."},
      // Refused by the instrument: register 20 does not exist.
      {[](Instrument& i) { return i.TxDat(20, 1); }, "Tx data error: invalid parameters."},
  };
  // The same range checks are run once with the instrument present and once after it is gone. Each
  // rejected call must record its own text in both rounds.
  for (bool open : {true, false}) {
    if (!open) {
      Sim().Unplug();
      EXPECT_FALSE(Handle().Enable(0));  // finds the instrument gone and drops the link
      ASSERT_FALSE(Handle().IsOpen());
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.text << (open ? " (open)" : " (unplugged)"));
      if (!open && std::string(c.text).rfind("Tx data", 0) == 0) continue;  // that one needs the instrument
      RecordMarker();
      EXPECT_FALSE(c.call(Handle()));
      EXPECT_EQ(Handle().LastError(), c.text);
    }
  }
  // No rejected call, and no marker call, wrote anything: every register is still zero.
  EXPECT_EQ(Sim().Registers(), (std::array<uint32_t, kRegisterCount>{}));
}

TEST_F(InstrumentFailures, EveryFailedUploadSaysWhy) {
  const std::vector<uint8_t> image = SmallImage();
  std::vector<uint8_t> wrong = image;
  // Byte 300 lies in the second 200-byte chunk, so the first chunk goes through before the
  // instrument refuses.
  wrong[300] ^= 0xFF;
  struct Case {
    const char* name;
    const uint8_t* data;
    int32_t length;
    const char* text;
  };
  const Case cases[] = {
      {"no data", nullptr, 10, "Set FPGA config error: invalid parameters."},
      {"empty", image.data(), 0, "Set FPGA config error: invalid parameters."},
      {"refused by the instrument", wrong.data(), 450, "Tx FPGA config error: unknown."},
      {"ends before it is complete", image.data(), 400, "Tx FPGA config error: invalid parameters."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordMarker();
    EXPECT_FALSE(Handle().ConfigFpga(c.data, c.length));
    EXPECT_EQ(Handle().LastError(), c.text);
  }

  std::vector<double> heard;
  EXPECT_TRUE(Handle().ConfigFpga(image.data(), 450, [&heard](double share) { heard.push_back(share); }))
      << Handle().LastError();
  // Progress is reported after each chunk, in chunks of 200, 200 and 50 bytes.
  EXPECT_EQ(heard, (std::vector<double>{200.0 / 450, 400.0 / 450, 1.0}));
  EXPECT_TRUE(Sim().FpgaLoaded());
}

// An instrument that stops answering halfway ends the upload at the first
// missing reply instead of costing a reply time-out for every chunk left.
TEST_F(InstrumentFailures, AnUploadEndsAtTheFirstChunkWithoutAReply) {
  const std::vector<uint8_t> image = SmallImage();
  std::vector<double> heard;
  // The callback after the first chunk silences the simulator. The second chunk then gets no
  // reply, and the upload stops before sending the third.
  EXPECT_FALSE(Handle().ConfigFpga(image.data(), 450, [&](double share) {
    heard.push_back(share);
    Sim().SetFault(Fault::kSilent);
  }));
  EXPECT_EQ(heard, std::vector<double>{200.0 / 450});
  EXPECT_EQ(Handle().LastError(), kIoError);

  Sim().Clear();
  // Silent from the start, so the first chunk gets no reply and the callback never runs. After
  // Clear the same handle uploads the whole image again.
  Sim().SetFault(Fault::kSilent);
  EXPECT_FALSE(Handle().ConfigFpga(image.data(), 450, [&](double share) { heard.push_back(share); }));
  EXPECT_EQ(heard.size(), 1u) << "silent from the start: no chunk sent";
  Sim().Clear();
  EXPECT_TRUE(Handle().ConfigFpga(image.data(), 450)) << Handle().LastError();
}

}  // namespace
}  // namespace ombrix::device
