// The device's core over the instrument service, against the simulated
// instrument: the presentation and its queued changes through absence,
// recognition, resets and an FPGA load asked for; the refusals and their
// reasons; the values in force; the setup kept across a restart.
#include "tango/Core.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "sim/Simulator.h"
#include "sim/TestInstrument.h"

namespace ombrix::tango {
namespace {

using namespace std::chrono_literals;
using ombrix::testing::ScratchFolder;
using sim::Fault;
using sim::testkit::InstrumentOnLink;

// Turns a parameter's name into its index in a model::Setup. The name must be one
// model::FindParameter knows, because its result is dereferenced directly.
int Index(const char* name) { return *model::FindParameter(name); }

constexpr uint8_t kSetFpga = 4;  // the request that carries a piece of the image

// Each case gets a fresh scratch folder, a started simulated instrument and an empty collection of
// the core's log lines.
class CoreTest : public ::testing::Test {
 protected:
  // Besides the image, XDG_STATE_HOME is pointed into the scratch folder, so each case's state
  // file lives there and none survives into the next case.
  void SetUp() override {
    ASSERT_TRUE(instrument_.Started()) << instrument_.Error();
    const auto& image = sim::BuiltinImage();
    // The built-in image is written where Options() points cfgFile, so by default the image is
    // readable. Cases that want it missing point cfgFile elsewhere.
    std::ofstream(dir_.path() + "/Ombrix.fpga", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    ::setenv("XDG_STATE_HOME", (dir_.path() + "/state").c_str(), 1);
  }

  // Polls every 20 ms and waits nothing after an image load, so the state changes come quickly.
  // The state name "lab/ombrix/1" becomes the file lab_ombrix_1.ini under the state folder.
  Core::Options Options(const std::string& port) const {
    Core::Options o;
    o.service.port = port;
    o.service.cfgFile = dir_.path() + "/Ombrix.fpga";
    o.service.pollPeriod = 20ms;
    o.service.settleAfterImage = 0ms;
    o.service.stateName = StateName("lab/ombrix/1");
    o.setupFolder = dir_.path() + "/setups";
    return o;
  }

  // Takes changes until one in `state` arrives; the states passed on the way
  // are appended to *seen, the log's lines to logs_. False when none came in
  // time.
  bool AwaitState(Core& core, DeviceState state, std::vector<DeviceState>* seen = nullptr) {
    // One overall limit of 10 s. Each wait lasts only 100 ms, so the limit is checked again after
    // every empty wait.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    Change change;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!core.NextChange(&change, 100ms)) continue;
      // Log lines are gathered from every change, presented or not, so that Logged() can search
      // them afterwards.
      for (const LogLine& line : change.logs) logs_.push_back(line);
      if (!change.presented) continue;
      if (seen != nullptr) seen->push_back(change.presentation.state);
      if (change.presentation.state == state) return true;
    }
    return false;
  }

  // A Refusal comes back as "reason: message". Any other exception leaves f and fails the case.
  static std::string ReasonOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const Refusal& r) {
      return std::string(r.Reason()) + ": " + r.what();
    }
    return "no refusal";
  }

  sim::Simulator& Sim() { return instrument_.Sim(); }

  // The log's lines (level and text) that contain `part`.
  std::vector<std::string> Logged(const std::string& part) const {
    std::vector<std::string> found;
    for (const LogLine& line : logs_) {
      if (line.text.find(part) == std::string::npos) continue;
      // Any level other than info or warning is reported as "error".
      const char* level = line.level == service::LogLevel::kInfo      ? "info"
                          : line.level == service::LogLevel::kWarning ? "warn"
                                                                      : "error";
      found.push_back(std::string(level) + ": " + line.text);
    }
    return found;
  }

  ScratchFolder dir_;
  InstrumentOnLink instrument_{"OMBRIX_TEST_UNUSED"};
  std::vector<LogLine> logs_;
};

using States = std::vector<DeviceState>;

// Follows the instrument from its first load to unplugged (FAULT), then to a replug after a power
// cycle, then to an asked-for FPGA load. Each way back to ON passes through INIT once.
TEST_F(CoreTest, PresentationFollowsTheInstrument) {
  Core core(Options(instrument_.Link()));
  States seen;
  ASSERT_TRUE(AwaitState(core, DeviceState::kOn, &seen)) << core.Now().status;
  EXPECT_EQ(seen, (States{DeviceState::kInit, DeviceState::kOn})) << "the load shows";
  EXPECT_TRUE(Sim().FpgaLoaded());
  // An rfind at position 0 that returns 0 is a prefix check, used throughout.
  EXPECT_EQ(core.Now().info.rfind("Ombrix-5", 0), 0u);

  Sim().Unplug();
  ASSERT_TRUE(AwaitState(core, DeviceState::kFault));
  EXPECT_NE(core.Now().status.find("IO error: device not responding"), std::string::npos)
      << core.Now().status;
  EXPECT_EQ(core.Now().info, "");
  // A value set while the instrument is absent is held. After the replug it reaches the instrument
  // as 425 ticks: 4.25 us in 10 ns ticks.
  core.Set(Index("delayD"), 4.25);  // kept without an error while absent
  // While the instrument is absent, Reload and RequestReconfigure are both refused for the same
  // reason.
  EXPECT_EQ(ReasonOf([&] { core.Reload(); }).rfind("Ombrix_DeviceError: The instrument is not recognised", 0),
            0u);
  EXPECT_EQ(ReasonOf([&] {
              core.RequestReconfigure();
            }).rfind("Ombrix_DeviceError: The instrument is not recognised", 0),
            0u);

  Sim().Reset();  // a power cycle while away: registers and image gone
  Sim().Plug();
  seen.clear();
  ASSERT_TRUE(AwaitState(core, DeviceState::kOn, &seen));
  EXPECT_EQ(seen, (States{DeviceState::kInit, DeviceState::kOn}));
  EXPECT_TRUE(Sim().FpgaLoaded());
  EXPECT_EQ(Sim().Register(13), 425u) << "delay D went out with the rest";
  // The instrument's life, as the device's log tells it.
  for (const char* part : {"instrument absent", "instrument online", "loaded", "setup sent"})
    EXPECT_FALSE(Logged(part).empty()) << part;
  const std::vector<std::string> lost = Logged("instrument absent");
  ASSERT_FALSE(lost.empty());
  // Losing the instrument is logged at warning level.
  EXPECT_EQ(lost.back().rfind("warn: ", 0), 0u) << lost.back();

  // Only requests logged after this point are counted, so the image pieces of the earlier loads
  // are not.
  const std::size_t before = Sim().Log().size();
  core.RequestReconfigure();
  // Now() already shows INIT when RequestReconfigure returns.
  EXPECT_EQ(core.Now().state, DeviceState::kInit) << "at once, before the load begins";
  seen.clear();
  ASSERT_TRUE(AwaitState(core, DeviceState::kOn, &seen));
  EXPECT_EQ(seen, (States{DeviceState::kInit, DeviceState::kOn}));
  const std::vector<sim::Request> log = Sim().Log();
  std::size_t loads = 0;
  for (std::size_t i = before; i < log.size(); ++i) loads += log[i].command == kSetFpga ? 1 : 0;
  EXPECT_GT(loads, 0u) << "the image went out again";
  EXPECT_EQ(Sim().Register(13), 425u) << "and the setup after it";
}

// A reset with the line up leaves the instrument answering without its
// image: never ON meanwhile, ON again once it is loaded and the setup sent.
TEST_F(CoreTest, AResetWithTheLineUpIsInitUntilTheSetupIsBack) {
  Core core(Options(instrument_.Link()));
  ASSERT_TRUE(AwaitState(core, DeviceState::kOn)) << core.Now().status;
  core.Set(Index("durationA"), 2.5);
  Sim().Reset();
  States seen;
  ASSERT_TRUE(AwaitState(core, DeviceState::kOn, &seen)) << core.Now().status;
  EXPECT_EQ(seen, (States{DeviceState::kInit, DeviceState::kOn}));
  EXPECT_TRUE(Sim().FpgaLoaded());
  // 2.5 us is 250 ticks of 10 ns, and the register holds 250 - 1 = 249.
  EXPECT_EQ(Sim().Register(5), 249u) << "duration A in ticks - 1";
}

TEST_F(CoreTest, AMissingImageIsAFaultWithTheReason) {
  Core::Options options = Options(instrument_.Link());
  options.service.cfgFile = dir_.path() + "/none.fpga";
  Core core(options);
  ASSERT_TRUE(AwaitState(core, DeviceState::kFault)) << core.Now().status;
  const std::string status = core.Now().status;
  // The status names the port and the cause, then the file's path.
  EXPECT_EQ(
      status.rfind("The instrument on " + instrument_.Link() + " has no FPGA image (file missing): ", 0), 0u)
      << status;
  EXPECT_NE(status.find(dir_.path() + "/none.fpga"), std::string::npos) << status;
  EXPECT_FALSE(Sim().FpgaLoaded());
  EXPECT_EQ(ReasonOf([&] { core.Reload(); }).rfind("Ombrix_DeviceError: The instrument has no FPGA image", 0),
            0u);
  // The two commands fail differently: Reload gives a device error, while RequestReconfigure tries
  // the file and gives a file error with the system's reason.
  EXPECT_EQ(ReasonOf([&] { core.RequestReconfigure(); }),
            "Ombrix_FileError: The FPGA image " + dir_.path() +
                "/none.fpga cannot be read: No such file or directory");
  const std::vector<std::string> told = Logged("none.fpga");
  ASSERT_FALSE(told.empty());
  // The first log line naming the file is at error level.
  EXPECT_EQ(told.front().rfind("error: ", 0), 0u) << told.front();
}

TEST_F(CoreTest, OffAppliesTheSafeSetupAndOnTakesTheSetupBack) {
  Core core(Options(instrument_.Link()));
  ASSERT_TRUE(AwaitState(core, DeviceState::kOn)) << core.Now().status;
  // On has nothing to restore until Off has saved a setup.
  EXPECT_EQ(ReasonOf([&] { core.On(); }), "Ombrix_InvalidValue: Nothing to restore: Off was not called");
  core.Set(Index("enable1"), 1);
  core.Set(Index("sourceB"), 1);
  core.Set(Index("delayB"), 2.5);
  const model::Setup before = core.Current();
  core.Off();
  // Off leaves the default-constructed setup in force.
  EXPECT_EQ(core.Current(), model::Setup()) << "the safe setup";
  EXPECT_EQ(Sim().Register(19), 0u) << "nothing runs";
  core.On();
  EXPECT_EQ(core.Current(), before);
  // On restores the saved setup and sends it again: delay B of 2.5 us goes out as 250 ticks.
  EXPECT_EQ(Sim().Register(7), 250u) << "delay B sent again";
}

TEST_F(CoreTest, RefusalsCarryTheirReasonAndReadsTheValueInForce) {
  // One poll only: the busy fault below meets the write, never a poll.
  Core::Options options = Options(instrument_.Link());
  // With an hour between polls, only the first poll runs, so no later poll can take the single
  // busy fault.
  options.service.pollPeriod = std::chrono::hours(1);
  Core core(options);
  ASSERT_TRUE(AwaitState(core, DeviceState::kOn)) << core.Now().status;
  core.Set(Index("delayA"), 0.125);
  // 0.125 us is 12.5 ticks of 10 ns. It is held as 13 ticks, which reads back as 0.13 us.
  EXPECT_EQ(core.Value(Index("delayA")), 0.13) << "whole 10 ns ticks";
  EXPECT_EQ(Sim().Register(4), 13u);

  // The cases run in order. The period is refused by its range before anything is sent, so the
  // delayA write is the one that meets the busy fault.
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
  // The core keeps 7 even though the instrument refused it. The out-of-range period, by contrast,
  // never replaced the default.
  EXPECT_EQ(core.Value(Index("delayA")), 7.0) << "a value the instrument refused is kept";
  EXPECT_EQ(core.Value(Index("period1")), model::Setup()[Index("period1")]);
}

TEST_F(CoreTest, WithoutAServiceTheDeviceIsAFaultThatSaysWhy) {
  Core::Options noPort = Options("");
  std::vector<std::string> told;
  noPort.service.log = [&told](service::LogLevel, const std::string& text) { told.push_back(text); };
  Core nowhere(noPort);
  // With no port, the device is in FAULT as soon as it is built, without waiting for any change.
  EXPECT_EQ(nowhere.Now().state, DeviceState::kFault);
  EXPECT_EQ(ReasonOf([&] { nowhere.Set(Index("delayA"), 1); }),
            "Ombrix_DeviceError: No port is configured: set the device property Port");
  EXPECT_EQ(nowhere.Value(Index("enable1")), 0.0) << "the safe setup";
  // Logged once as it starts: in the device's log and on the server's.
  Change change;
  // A zero wait is enough because the start's log line is already queued.
  ASSERT_TRUE(nowhere.NextChange(&change, 0ms));
  // Replacing logs_ limits Logged() to this one change.
  logs_ = change.logs;
  EXPECT_EQ(Logged("No port"),
            std::vector<std::string>{"error: No port is configured: set the device property Port"});
  // The service's log callback gets the same text, without the level word.
  EXPECT_EQ(told, std::vector<std::string>{"No port is configured: set the device property Port"});

  // A state file that cannot be kept: told, and nothing runs without it.
  std::ofstream(dir_.path() + "/plain") << "a file where the state folder should be";
  Core::Options options = Options(instrument_.Link());
  // The state file's folder is a regular file, so the state cannot be kept. Until then every Set
  // is refused with a file error naming the path.
  options.service.stateFile = dir_.path() + "/plain/lab_ombrix_1.ini";
  Core unkept(options);
  EXPECT_EQ(unkept.Now().state, DeviceState::kFault);
  const std::string refusal = ReasonOf([&] { unkept.Set(Index("delayA"), 1); });
  EXPECT_EQ(refusal.rfind("Ombrix_FileError: ", 0), 0u) << refusal;
  EXPECT_NE(refusal.find("/plain/lab_ombrix_1.ini"), std::string::npos) << refusal;
}

TEST_F(CoreTest, SetupsAreKeptAcrossARestart) {
  {
    Core core(Options(instrument_.Link()));
    // The path is XDG_STATE_HOME from SetUp, then Ombrix/tango, then the file named after the
    // state name.
    EXPECT_EQ(core.StateFile(), dir_.path() + "/state/Ombrix/tango/lab_ombrix_1.ini");
    core.Set(Index("durationB"), 12.5);
    core.SaveSetup("pulse");
    // sourceC changes after the save, so the state file holds it but "pulse" does not.
    core.Set(Index("sourceC"), 3);
    EXPECT_EQ(core.ListSetups(), std::vector<std::string>{"pulse"});
  }
  // The second core starts from the state file left by the first.
  Core core(Options(instrument_.Link()));
  EXPECT_EQ(core.StateComplaint(), "");
  EXPECT_EQ(core.Value(Index("durationB")), 12.5);
  EXPECT_EQ(core.Value(Index("sourceC")), 3.0);
  core.RecallSetup("pulse");
  // Recalling "pulse" brings back the default sourceC saved with it.
  EXPECT_EQ(core.Value(Index("sourceC")), model::Setup()[Index("sourceC")]);
  ASSERT_TRUE(AwaitState(core, DeviceState::kOn)) << core.Now().status;
  // 12.5 us is 1250 ticks, and the register holds 1250 - 1 = 1249.
  EXPECT_EQ(Sim().Register(8), 1249u) << "duration B in ticks - 1";
}

// A setup from elsewhere (a Tango database) wins over the state file's.
TEST_F(CoreTest, AGivenSetupWinsOverTheStateFile) {
  {
    // Leaves delayC at 3.0 in the state file, for options.initial to override.
    Core core(Options(instrument_.Link()));
    core.Set(Index("delayC"), 3.0);
  }
  model::Setup given;
  given[Index("delayC")] = 8.5;
  Core::Options options = Options(instrument_.Link());
  options.initial = given;
  Core core(options);
  EXPECT_EQ(core.Value(Index("delayC")), 8.5);
  ASSERT_TRUE(AwaitState(core, DeviceState::kOn)) << core.Now().status;
  // 8.5 us goes out as 850 ticks of 10 ns.
  EXPECT_EQ(Sim().Register(10), 850u) << "delay C went out";
}

// A setup survives the trip through lines and back unchanged. Each damaged list is refused with
// its cause and a pointer to the device property Setup.
TEST(SetupLines, KeepEverySetupAndRefuseDamagedLines) {
  model::Setup setup;
  setup[Index("delayE")] = 12.34;
  setup[Index("outputC")] = 2;
  setup[Index("external2")] = 1;
  const std::vector<std::string> lines = SetupLines(setup);
  EXPECT_EQ(SetupFromLines(lines), setup);
  // No line may hold a newline, so each one can be stored as a single entry of the device
  // property.
  for (const std::string& line : lines) EXPECT_EQ(line.find('\n'), std::string::npos) << line;

  const struct {
    std::vector<std::string> lines;
    const char* error;
  } damaged[] = {
      {{}, "holds no instrument setting"},
      {{"[ChannelA]", "Delay=2,5"}, "not a number"},
      {{"[ChannelA]", "Delay=-1"}, "below"},
      {{"[Nowhere]", "Delay=1"}, "Nowhere"},
  };
  for (const auto& d : damaged) {
    try {
      SetupFromLines(d.lines);
      // Reaching this line means SetupFromLines accepted lines it should have refused.
      ADD_FAILURE() << d.error << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(d.error), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("the device property Setup"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace ombrix::tango
