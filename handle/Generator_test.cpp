// Generators against the simulated instrument: parameters land in the
// registers the instrument expects, shared registers keep their other
// values, and nothing goes out for a value outside its limits.
#include "handle/Generator.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/Instrument.h"
#include "sim/Simulator.h"
#include "sim/TestInstrument.h"

namespace ombrix::handle {
namespace {

using sim::Fault;
using sim::testkit::InstrumentOnLink;

int Index(const char* name) { return *model::FindParameter(name); }

class GeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(instrument_.Started()) << instrument_.Error();
    generator_ = Open();
    ASSERT_TRUE(generator_);
    const auto& image = sim::BuiltinImage();
    ASSERT_EQ(generator_->LoadFpga(image.data(), image.size()), Result::kOk) << generator_->LastError();
    // A new image starts every register at 0: give them the defaults.
    ASSERT_EQ(generator_->Apply(model::PanelDefaults()), Result::kOk) << generator_->LastError();
    Sim().ClearLog();
  }

  std::unique_ptr<Generator> Open() {
    std::string error;
    std::unique_ptr<Generator> generator = Generator::Open(instrument_.Link(), &error);
    EXPECT_TRUE(generator) << error;
    return generator;
  }

  sim::Simulator& Sim() { return instrument_.Sim(); }

  InstrumentOnLink instrument_{"OMBRIX_TEST_UNUSED"};
  std::unique_ptr<Generator> generator_;
};

// Worked values written by name, checked in the instrument's registers.
TEST_F(GeneratorTest, ParametersLandInTheirRegisters) {
  struct Case {
    const char* name;
    const char* value;
    int reg;
    uint32_t raw;
  } cases[] = {
      {"delayB", "1.5us", 7, 150},
      {"durationE", "10ns", 17, 0},
      {"period2", "0.02", 1, 1},
      {"period1", "10s", 0, 999999999},
      {"dead2", "0", 3, 0},
      {"dead1", "125ns", 2, 13},
      {"outputE", "pulse-low", 18, 9},
      {"sourceE", "ext2-fall", 18, 14},
      {"outputA", "level-high", 6, 8},
      {"external1", "off", 19, 11},
      {"enable2", "false", 19, 9},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(generator_->SetText(Index(c.name), c.value), Result::kOk)
        << c.name << ": " << generator_->LastError();
    EXPECT_EQ(Sim().Register(c.reg), c.raw) << c.name;
  }
  EXPECT_EQ(Sim().Log().size(), std::size(cases)) << "one write each";
}

// Every parameter reads back as what was set, to the instrument's 10 ns.
TEST_F(GeneratorTest, EveryParameterReadsBackAsSet) {
  for (int i = 0; i < model::kParameterCount; ++i) {
    const model::Parameter& p = model::ParameterAt(i);
    const double value = p.kind == model::Kind::kTime ? p.min + 1.234 : p.max;
    ASSERT_EQ(generator_->Set(i, value), Result::kOk) << p.name;
    double back = -1;
    ASSERT_EQ(generator_->Get(i, &back), Result::kOk) << p.name;
    EXPECT_DOUBLE_EQ(back, p.kind == model::Kind::kTime ? std::round(value * 100) / 100 : value) << p.name;
  }
}

// A fresh Generator does not know what the shared registers hold: it reads
// them before it writes, so that one source leaves its output alone.
TEST_F(GeneratorTest, ASourceOrSwitchLeavesItsRegisterMatesAlone) {
  ASSERT_EQ(generator_->SetText(Index("outputC"), "pulse-low"), Result::kOk);
  ASSERT_EQ(generator_->SetText(Index("sourceC"), "ext1-rise"), Result::kOk);
  ASSERT_EQ(generator_->SetText(Index("enable1"), "off"), Result::kOk);
  ASSERT_EQ(Sim().Register(12), 11u);
  ASSERT_EQ(Sim().Register(19), 14u);
  generator_.reset();

  std::unique_ptr<Generator> next = Open();
  ASSERT_EQ(next->SetText(Index("sourceC"), "gen2"), Result::kOk) << next->LastError();
  EXPECT_EQ(Sim().Register(12), 10u) << "still inverted";
  ASSERT_EQ(next->SetText(Index("external2"), "off"), Result::kOk);
  EXPECT_EQ(Sim().Register(19), 6u) << "generator 1 still off";
  EXPECT_EQ(next->Kept()[Index("outputC")], model::kPulseLow);
}

// A source or an output alone, on a Generator that did not send its
// register, keeps the other half only where the register tells it; where
// it cannot, nothing is sent. Named together, the halves need no reading.
TEST_F(GeneratorTest, ALoneModeHalfIsRefusedWhereTheRegisterCannotTellItsPartner) {
  ASSERT_EQ(generator_->SetText(Index("outputB"), "level-high"), Result::kOk);
  ASSERT_EQ(generator_->SetText(Index("outputC"), "level-low"), Result::kOk);
  ASSERT_EQ(Sim().Register(9), 8u);
  generator_.reset();
  std::unique_ptr<Generator> fresh = Open();
  Sim().ClearLog();

  EXPECT_EQ(fresh->SetText(Index("sourceB"), "gen2"), Result::kInvalid);
  EXPECT_EQ(fresh->LastError(),
            "sourceB: the instrument cannot tell channel B's output form: its mode register holds no source, "
            "which reads the same for level-high and for pulse-low with source off; name outputB too (e.g. "
            "sourceB=gen2 outputB=pulse-low)");
  model::SetupPatch patch;
  patch.named[Index("delayA")] = true;
  patch.values[Index("delayA")] = 3;
  patch.named[Index("sourceC")] = true;
  patch.values[Index("sourceC")] = 1;
  EXPECT_EQ(fresh->ApplyPatch(patch), Result::kInvalid);
  EXPECT_NE(fresh->LastError().find("name outputC too"), std::string::npos) << fresh->LastError();
  for (const sim::Request& r : Sim().Log()) EXPECT_EQ(r.command, device::kRxData) << "nothing written";

  // Off is off whatever the output was; an output alone keeps what there is.
  EXPECT_EQ(fresh->SetText(Index("sourceB"), "off"), Result::kOk);
  EXPECT_EQ(fresh->SetText(Index("outputB"), "pulse-low"), Result::kOk);
  EXPECT_EQ(Sim().Register(9), 8u) << "pulse-low without a source rests high";
  // Now it sent the register: the source goes with the output it sent.
  EXPECT_EQ(fresh->SetText(Index("sourceB"), "gen2"), Result::kOk);
  EXPECT_EQ(Sim().Register(9), 10u);
  // Both halves named: one write, no reading.
  Sim().ClearLog();
  EXPECT_EQ(
      fresh->SetMany({{Index("sourceC"), 3}, {Index("delayA"), 2}, {Index("outputC"), model::kPulseHigh}}),
      Result::kOk);
  ASSERT_EQ(Sim().Log().size(), 2u);
  EXPECT_EQ(Sim().Log()[0].data.at(0), 12) << "in the order named";
  EXPECT_EQ(Sim().Register(12), 3u);
  EXPECT_EQ(Sim().Register(4), 200u);

  // After an image loaded here, a mode register holds what this Generator
  // knows (source off, pulse-high): a source alone pulses.
  const auto& image = sim::BuiltinImage();
  ASSERT_EQ(fresh->LoadFpga(image.data(), image.size()), Result::kOk);
  EXPECT_EQ(fresh->SetText(Index("sourceD"), "ext2-rise"), Result::kOk) << fresh->LastError();
  EXPECT_EQ(Sim().Register(15), 5u);
}

TEST_F(GeneratorTest, AValueOutsideItsLimitsSendsNothing) {
  EXPECT_EQ(generator_->SetText(Index("delayB"), "20s"), Result::kRange);
  EXPECT_EQ(generator_->LastError(), "delayB: 20000000 us is above 10000000 us");
  EXPECT_EQ(generator_->SetText(Index("sourceA"), "sideways"), Result::kInvalid);
  model::Setup bad;
  bad[Index("durationC")] = 0;
  EXPECT_EQ(generator_->Apply(bad), Result::kRange);
  EXPECT_EQ(generator_->LastError(), "durationC: 0 us is below 0.01 us");
  EXPECT_EQ(generator_->LoadFpga("", 0), Result::kInvalid) << "it would unload the image in force";
  EXPECT_EQ(generator_->LastError(), "The FPGA image is empty: nothing sent");
  EXPECT_TRUE(Sim().Log().empty());
}

// Each refusal comes back as its cause, beside the device library's own
// text; the next request goes through.
TEST_F(GeneratorTest, TheInstrumentsRefusalIsItsCause) {
  struct Case {
    const char* what;
    std::function<void(sim::Simulator&)> fault;
    Result result;
    const char* text;
  } cases[] = {
      {"busy", [](sim::Simulator& s) { s.SetFault(Fault::kBusy, 1); }, Result::kBusy,
       "Tx data error: device busy."},
      {"not ready", [](sim::Simulator& s) { s.SetFault(Fault::kNotReady, 1); }, Result::kNotReady,
       "Tx data error: device not ready."},
      {"silent", [](sim::Simulator& s) { s.SetFault(Fault::kSilent, 1); }, Result::kNoReply,
       "IO error: device not responding"},
      {"damaged reply", [](sim::Simulator& s) { s.SetFault(Fault::kBadCrc, 1); }, Result::kNoReply,
       "IO error: device not responding"},
  };
  for (const Case& c : cases) {
    c.fault(Sim());
    EXPECT_EQ(generator_->Set(Index("delayA"), 1), c.result) << c.what;
    EXPECT_EQ(generator_->LastError(), c.text) << c.what;
    EXPECT_EQ(generator_->Set(Index("delayA"), 2), Result::kOk) << c.what << ": the next request reconnects";
  }
  std::string info;
  Sim().SetFault(Fault::kSilent, 1);
  EXPECT_EQ(generator_->Info(&info), Result::kNoReply);
  EXPECT_EQ(generator_->Info(&info), Result::kOk);
  EXPECT_EQ(info.rfind("Ombrix-5", 0), 0u);

  // A power cycle forgets the image: every register refuses until one is loaded.
  Sim().Reset();
  model::Setup held;
  EXPECT_EQ(generator_->ReadBack(&held), Result::kNotReady);
  EXPECT_EQ(generator_->LastError(), "Rx data error: device not ready.");
  EXPECT_EQ(generator_->Set(Index("enable1"), 0), Result::kNotReady);
  EXPECT_EQ(generator_->Apply(model::Setup()), Result::kNotReady);
}

// A write that got no reply may have landed: the register is read again
// before its mates are kept.
TEST_F(GeneratorTest, AWriteWithoutReplyIsReadAgainBeforeItsMatesAreKept) {
  Sim().SetFault(Fault::kBadCrc, 1);  // carried out, its reply spoilt
  ASSERT_EQ(generator_->SetText(Index("enable2"), "off"), Result::kNoReply);
  Sim().ClearLog();
  ASSERT_EQ(generator_->SetText(Index("external1"), "off"), Result::kOk);
  const std::vector<sim::Request> log = Sim().Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].command, device::kRxData);
  EXPECT_EQ(Sim().Register(19), 9u) << "generator 2 as the instrument holds it: off";
}

// Opening tells why a port cannot be opened, by cause and in words.
TEST_F(GeneratorTest, OpeningTellsWhyAPortCannotBeOpened) {
  ombrix::testing::ScratchFolder dir;
  const std::string file = dir.path() + "/notes.txt";
  std::ofstream(file) << "not a tty\n";
  char slave[PATH_MAX];
  ASSERT_NE(realpath(instrument_.Link().c_str(), slave), nullptr);
  const std::string held = instrument_.Link() + " (" + slave + ") is in use by another program: pid " +
                           std::to_string(getpid()) + " (";
  struct Case {
    std::string port;
    Result cause;
    std::string text;  // the whole text, or its start where it ends with "("
  } cases[] = {
      {instrument_.Link(), Result::kPortBusy, held},  // generator_ holds it
      {dir.path() + "/ttyUSB7", Result::kNoDevice, dir.path() + "/ttyUSB7: no such device"},
      {file, Result::kNotSerial, file + " is not a serial device"},
      {dir.path(), Result::kNotSerial, dir.path() + " is not a serial device"},
      {"/dev/null", Result::kNotSerial, "/dev/null is not a serial device"},
      {"COM9", Result::kInvalid, "Unknown port \"COM9\": use COM1..COM4, USB1..USB4 or a device path"},
  };
  for (const Case& c : cases) {
    std::string error;
    Result cause = Result::kOk;
    EXPECT_EQ(Generator::Open(c.port, &error, &cause), nullptr) << c.port;
    EXPECT_EQ(cause, c.cause) << c.port;
    if (c.text.back() == '(') {
      EXPECT_EQ(error.rfind(c.text, 0), 0u) << error;
      EXPECT_EQ(error.back(), ')') << error;
    } else {
      EXPECT_EQ(error, c.text);
    }
  }
  // Once let go, the same port opens.
  generator_.reset();
  Result cause = Result::kInvalid;
  std::string error;
  EXPECT_NE(Generator::Open(instrument_.Link(), &error, &cause), nullptr) << error;
  EXPECT_EQ(cause, Result::kOk);
}

TEST_F(GeneratorTest, ApplySendsAWholeSetupInTheSendAllOrder) {
  model::Setup setup = model::PanelDefaults();
  setup[Index("delayD")] = 3;
  ASSERT_EQ(generator_->Apply(setup), Result::kOk);
  std::vector<int> registers;
  for (const sim::Request& r : Sim().Log()) registers.push_back(r.data.at(0));
  std::vector<int> expected;
  for (const model::Write& w : model::AllWrites(setup)) expected.push_back(w.reg);
  EXPECT_EQ(registers, expected);
  EXPECT_EQ(Sim().Register(13), 300u);
  EXPECT_EQ(generator_->Kept(), setup);
}

// Threads sharing one Generator: each whole setup goes out without another
// thread's write in between.
TEST_F(GeneratorTest, ThreadsSharingOneGeneratorNeverInterleaveASetup) {
  constexpr int kThreads = 3;
  constexpr int kRounds = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      model::Setup setup = model::PanelDefaults();
      setup[Index("delayA")] = t + 1;
      for (int round = 0; round < kRounds; ++round) EXPECT_EQ(generator_->Apply(setup), Result::kOk);
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::vector<sim::Request> log = Sim().Log();
  const std::size_t perSetup = model::AllWrites(model::PanelDefaults()).size();
  ASSERT_EQ(log.size(), kThreads * kRounds * perSetup);
  for (std::size_t start = 0; start < log.size(); start += perSetup) {
    // Register 4 (delay A) tells whose setup this block is; every block is
    // whole: all its writes in order, no other thread's inside.
    for (std::size_t i = 0; i < perSetup; ++i) {
      EXPECT_EQ(log[start + i].data.at(0), model::AllWrites(model::PanelDefaults())[i].reg) << start + i;
    }
  }
}

}  // namespace
}  // namespace ombrix::handle
