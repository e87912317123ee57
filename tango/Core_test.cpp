// The device's core against the simulated instrument: the presentation and
// its queued changes through absence, recognition and an FPGA upload asked
// for; the refusals and their reasons; the setup kept across a restart.
#include "Core.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Simulator.h"
#include "TestInstrument.h"

namespace ombrix::tango {
namespace {

using namespace std::chrono_literals;
using sim::Fault;
using sim::testkit::InstrumentOnLink;
using sim::testkit::ScratchDir;

int Index(const char* name) { return *model::FindParameter(name); }

class CoreTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(instrument_.Started()) << instrument_.Error();
    const auto& image = sim::BuiltinImage();
    std::ofstream(dir_.path() + "/Ombrix.fpga", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }

  Core::Options Options(const std::string& port) const {
    Core::Options o;
    o.port = port;
    o.cfgFile = dir_.path() + "/Ombrix.fpga";
    o.pollPeriod = 20ms;
    o.stateFile = dir_.path() + "/state/lab_ombrix_1.ini";
    o.setupFolder = dir_.path() + "/setups";
    return o;
  }

  // Takes changes until one in `state` arrives; the states passed on the way
  // are appended to *seen. False when none came in time.
  static bool AwaitState(Core& core, DeviceState state, std::vector<DeviceState>* seen = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    Presentation change;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!core.NextChange(&change, 100ms)) continue;
      if (seen != nullptr) seen->push_back(change.state);
      if (change.state == state) return true;
    }
    return false;
  }

  static std::string ReasonOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const Refusal& r) {
      return std::string(r.Reason()) + ": " + r.what();
    }
    return "no refusal";
  }

  sim::Simulator& Sim() { return instrument_.Sim(); }

  ScratchDir dir_;
  InstrumentOnLink instrument_{"OMBRIX_TEST_UNUSED"};
};

TEST_F(CoreTest, PresentationFollowsTheInstrument) {
  Core core(Options(instrument_.Link()));
  std::vector<DeviceState> seen;
  ASSERT_TRUE(AwaitState(core, DeviceState::kOn, &seen)) << core.Now().status;
  EXPECT_EQ(seen, (std::vector<DeviceState>{DeviceState::kInit, DeviceState::kOn})) << "the upload shows";
  EXPECT_TRUE(Sim().FpgaLoaded());
  EXPECT_EQ(core.Now().info.rfind("Ombrix-5", 0), 0u);

  Sim().Unplug();
  ASSERT_TRUE(AwaitState(core, DeviceState::kFault));
  EXPECT_NE(core.Now().status.find("IO error: device not responding"), std::string::npos)
      << core.Now().status;
  EXPECT_EQ(core.Now().info, "");
  core.Set(Index("delayD"), 4.25);  // kept without an error while absent
  EXPECT_EQ(ReasonOf([&] { core.Reload(); }).rfind("Ombrix_DeviceError: The instrument is not recognised", 0),
            0u);

  Sim().Reset();  // a power cycle while away: registers and image gone
  Sim().Plug();
  ASSERT_TRUE(AwaitState(core, DeviceState::kOn));
  EXPECT_TRUE(Sim().FpgaLoaded());
  EXPECT_EQ(Sim().Register(13), 425u) << "delay D went out with the rest";

  Sim().Reset();
  core.RequestReconfigure();
  EXPECT_EQ(core.Now().state, DeviceState::kInit) << "at once, before the upload starts";
  ASSERT_TRUE(AwaitState(core, DeviceState::kOn));
  EXPECT_TRUE(Sim().FpgaLoaded());
  EXPECT_EQ(Sim().Register(13), 425u);
}

TEST_F(CoreTest, RefusalsCarryTheirReason) {
  Core core(Options(instrument_.Link()));
  ASSERT_TRUE(AwaitState(core, DeviceState::kOn)) << core.Now().status;
  Sim().SetFault(Fault::kBusy, 1);
  const struct {
    std::function<void()> call;
    const char* refusal;
  } cases[] = {
      {[&] { core.Set(Index("period1"), 0.001); }, "Ombrix_InvalidValue: period1: 0.001 us is below 0.02 us"},
      {[&] { core.Set(Index("delayA"), 7); }, "Ombrix_DeviceError: Tx data error: device busy."},
      {[&] { core.SaveSetup("a/b"); },
       "Ombrix_InvalidValue: Setup name \"a/b\" may hold only letters, digits, "
       "'-', '_' and '.'"},
      {[&] { core.RecallSetup("absent"); }, "Ombrix_SetupError: No setup named absent"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReasonOf(c.call), c.refusal);
  EXPECT_EQ(core.Value(Index("delayA")), 7.0) << "a value the instrument refused is kept";
  EXPECT_EQ(core.Value(Index("period1")), model::Setup()[Index("period1")]);

  Core nowhere(Options(""));
  EXPECT_EQ(nowhere.Now().state, DeviceState::kFault);
  EXPECT_EQ(ReasonOf([&] { nowhere.Set(Index("delayA"), 1); }),
            "Ombrix_DeviceError: No port is configured: set the device property Port");
}

TEST_F(CoreTest, SetupsAreKeptAcrossARestart) {
  {
    Core core(Options(instrument_.Link()));
    core.Set(Index("durationB"), 12.5);
    core.SaveSetup("pulse");
    core.Set(Index("sourceC"), 3);
    EXPECT_EQ(core.ListSetups(), std::vector<std::string>{"pulse"});
  }
  Core core(Options(instrument_.Link()));
  EXPECT_EQ(core.StateComplaint(), "");
  EXPECT_EQ(core.Value(Index("durationB")), 12.5);
  EXPECT_EQ(core.Value(Index("sourceC")), 3.0);
  core.RecallSetup("pulse");
  EXPECT_EQ(core.Value(Index("sourceC")), model::Setup()[Index("sourceC")]);
  ASSERT_TRUE(AwaitState(core, DeviceState::kOn)) << core.Now().status;
  EXPECT_EQ(Sim().Register(8), 1249u) << "duration B in ticks - 1";
}

// A state file that cannot be written is told, not passed over.
TEST_F(CoreTest, AStateFileThatCannotBeWrittenIsTold) {
  std::ofstream(dir_.path() + "/plain") << "a file where the state folder should be";
  std::mutex mutex;
  std::vector<std::string> told;
  Core::Options options = Options(instrument_.Link());
  options.stateFile = dir_.path() + "/plain/lab_ombrix_1.ini";
  options.log = [&](const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    told.push_back(text);
  };
  {
    Core core(options);
    core.Set(Index("delayA"), 1.5);
  }  // written at the latest when the core ends
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].rfind("cannot save the state: ", 0), 0u) << told[0];
  EXPECT_NE(told[0].find("/plain/lab_ombrix_1.ini"), std::string::npos) << told[0];
}

}  // namespace
}  // namespace ombrix::tango
