// Generators against the simulated instrument: parameters land in the
// registers the instrument expects, shared registers keep their other
// values, and nothing goes out for a value outside its limits.
#include "Generator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Instrument.h"
#include "Simulator.h"
#include "TestInstrument.h"

namespace ombrix::handle {
namespace {

using sim::Fault;
using sim::testkit::InstrumentOnLink;

int Index(const char* name) { return *model::FindParameter(name); }

class GeneratorTest : public testing::Test {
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

TEST_F(GeneratorTest, TheInstrumentsRefusalIsTheError) {
  Sim().SetFault(Fault::kBusy, 1);
  EXPECT_EQ(generator_->Set(Index("delayA"), 1), Result::kDevice);
  EXPECT_EQ(generator_->LastError(), "Tx data error: device busy.");
  Sim().SetFault(Fault::kSilent, 1);
  std::string info;
  EXPECT_EQ(generator_->Info(&info), Result::kDevice);
  EXPECT_EQ(generator_->LastError(), "IO error: device not responding");
  EXPECT_EQ(generator_->Info(&info), Result::kOk) << "the next request reconnects";
  EXPECT_EQ(info.rfind("Ombrix-5", 0), 0u);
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
