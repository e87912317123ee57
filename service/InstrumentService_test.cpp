// An instrument service through absence, recognition, resets and changes,
// against the simulated instrument. The service polls on its own thread:
// the tests wait for what it tells its listeners, never for a fixed time.
#include "service/InstrumentService.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "device/Instrument.h"
#include "model/PanelSettings.h"
#include "sim/Simulator.h"
#include "sim/TestInstrument.h"

namespace ombrix::service {
namespace {

using handle::Result;
using ombrix::testing::ScratchFolder;
using sim::Fault;
using sim::testkit::InstrumentOnLink;

constexpr std::chrono::seconds kPatience{10};
constexpr std::chrono::milliseconds kPoll{20};

int Index(const char* name) { return *model::FindParameter(name); }

void WriteImage(const std::string& path) {
  const auto& image = sim::BuiltinImage();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
}

// Everything a service told, and a wait for what it has yet to tell.
class Listener {
 public:
  explicit Listener(InstrumentService& service)
      : subscription_(service.Subscribe([this](const Event& e) {
          std::lock_guard<std::mutex> lock(mutex_);
          events_.push_back(e);
          changed_.notify_all();
        })),
        service_(service) {}

  // Waits until `done` holds for the service's status.
  bool Until(const std::function<bool(const Status&)>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return done(service_.CurrentStatus()); });
  }
  bool Online() {
    return Until([](const Status& s) { return s.state == State::kOnline; });
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  Subscription subscription_;
  InstrumentService& service_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(instrument_.Started()) << instrument_.Error();
    cfgFile_ = dir_.path() + "/Ombrix.fpga";
    WriteImage(cfgFile_);
    ::setenv("XDG_STATE_HOME", (dir_.path() + "/state").c_str(), 1);
  }

  ServiceConfig Config() const {
    ServiceConfig config;
    config.port = instrument_.Link();
    config.cfgFile = cfgFile_;
    config.pollPeriod = kPoll;
    config.settleAfterImage = std::chrono::milliseconds(0);
    config.stateName = "test";
    return config;
  }

  // A service over the simulator with `initial` and no state file.
  // `poll`: the time between polls after the first, which comes at once.
  std::unique_ptr<InstrumentService> Start(const model::Setup& initial = model::PanelDefaults(),
                                           std::chrono::milliseconds poll = kPoll) {
    std::string error;
    std::unique_ptr<device::Instrument> device = device::Instrument::Create(instrument_.Link(), &error);
    EXPECT_TRUE(device) << error;
    ServiceConfig config = Config();
    config.pollPeriod = poll;
    return std::make_unique<InstrumentService>(std::make_unique<handle::Generator>(std::move(device)),
                                               initial, config);
  }

  // The simulator's requests with command `command` from `from` on.
  std::size_t Count(uint8_t command, std::size_t from = 0) {
    const std::vector<sim::Request> log = Sim().Log();
    std::size_t n = 0;
    for (std::size_t i = from; i < log.size(); ++i) n += log[i].command == command ? 1 : 0;
    return n;
  }

  sim::Simulator& Sim() { return instrument_.Sim(); }

  ScratchFolder dir_;
  InstrumentOnLink instrument_{"OMBRIX_TEST_UNUSED"};
  std::string cfgFile_;
};

constexpr uint8_t kGetInfo = 3;
constexpr uint8_t kSetFpga = 4;
constexpr uint8_t kTxData = 6;

TEST_F(ServiceTest, ChangesWhileAbsentArriveOnRecognition) {
  Sim().Unplug();
  auto service = Start();
  Listener heard(*service);
  ASSERT_TRUE(heard.Until(
      [](const Status& s) { return s.polled && s.state == State::kAbsent && s.cause == Result::kNoReply; }));
  EXPECT_EQ(service->Set(Index("delayE"), 2.5).get().result, Result::kOk) << "kept without an error";
  EXPECT_EQ(service->Setup()[Index("delayE")], 2.5);

  const std::size_t heardBefore = heard.Events().size();
  Sim().Plug();
  ASSERT_TRUE(heard.Online()) << service->CurrentStatus().message;
  EXPECT_TRUE(Sim().FpgaLoaded());
  EXPECT_EQ(Sim().Register(16), 250u);
  EXPECT_EQ(Sim().Register(19), 15u) << "the whole setup went out";
  const Status status = service->CurrentStatus();
  EXPECT_EQ(status.imageLoads, 1u);
  EXPECT_NE(status.info.find("FPGA loaded"), std::string::npos)
      << "the text after the upload: " << status.info;
  // From the plug on: the image loads, then the instrument is online.
  const std::vector<Event> events = heard.Events();
  std::vector<State> states;
  for (std::size_t i = heardBefore; i < events.size(); ++i)
    if (events[i].kind == Event::Kind::kStatus && (states.empty() || states.back() != events[i].status.state))
      states.push_back(events[i].status.state);
  EXPECT_EQ(states, (std::vector<State>{State::kLoading, State::kOnline}));
}

TEST_F(ServiceTest, ChangesGoOutAtOnceAndReportTheValueInForce) {
  // One poll only: the fault below meets the write, never a poll.
  auto service = Start(model::PanelDefaults(), std::chrono::hours(1));
  Listener heard(*service);
  ASSERT_TRUE(heard.Online());

  EXPECT_TRUE(service->Set(Index("outputB"), model::kPulseLow).get().Ok());
  EXPECT_EQ(Sim().Register(9), 9u);
  EXPECT_TRUE(service->Set(Index("delayE"), 0.015).get().Ok());
  EXPECT_EQ(Sim().Register(16), 1u);
  EXPECT_EQ(service->Value(Index("delayE")), 0.01) << "15 ns is held as 10 ns";

  const Outcome refused = service->Set(Index("period2"), 0.001).get();
  EXPECT_EQ(refused.result, Result::kRange);
  EXPECT_EQ(refused.text, "period2: 0.001 us is below 0.02 us");
  EXPECT_EQ(service->Value(Index("period2")), 10.0);

  Sim().SetFault(Fault::kBusy, 1);
  const Outcome busy = service->Set(Index("delayA"), 7).get();
  EXPECT_EQ(busy.result, Result::kBusy);
  EXPECT_EQ(busy.text, "Tx data error: device busy.");
  EXPECT_EQ(service->Value(Index("delayA")), 7.0) << "kept, as the panel's field keeps it";

  std::vector<int> changed;
  for (const Event& e : heard.Events())
    if (e.kind == Event::Kind::kSetup) changed.push_back(e.changed);
  EXPECT_EQ(changed, (std::vector<int>{Index("outputB"), Index("delayE"), Index("delayA")}));
}

// A client that keeps changing a value while the image loads neither waits
// for the upload nor holds the instrument off: its changes are kept at once,
// the service comes online, and the last change reaches the instrument.
TEST_F(ServiceTest, AStreamOfChangesNeitherWaitsForTheLoadNorHoldsItOff) {
  auto service = Start();
  constexpr int kMostChanges = 2000000;  // far more than fit in the upload
  int last = 0;
  bool online = false;
  for (int i = 1; i <= kMostChanges && !online; ++i) {
    online = service->CurrentStatus().Ready();
    ASSERT_TRUE(service->Set(Index("delayA"), (i % 100000) * 0.01).get().Ok());
    last = i;
  }
  ASSERT_TRUE(online) << "the stream held the instrument off";
  EXPECT_EQ(Sim().Register(4), model::TimeToRegister(model::Role::kDelay, (last % 100000) * 0.01))
      << "the last change reached the instrument";
}

// A reset while the line stays up: the instrument answers, but has no image.
// The next poll's register read finds it out; the image and the setup go
// out again at once, within two polls, without any client's write.
TEST_F(ServiceTest, AResetWithTheLineUpIsLoadedAndResentWithinTwoPolls) {
  auto service = Start();
  Listener heard(*service);
  ASSERT_TRUE(heard.Online());
  ASSERT_TRUE(service->Set(Index("delayC"), 4).get().Ok());
  const std::size_t before = Sim().Log().size();

  Sim().Reset();
  ASSERT_TRUE(heard.Until([](const Status& s) { return s.imageLoads == 2 && s.state == State::kOnline; }))
      << service->CurrentStatus().message;
  EXPECT_TRUE(Sim().FpgaLoaded());
  EXPECT_EQ(Sim().Register(10), 400u) << "the setup went out again";
  // The polls between the reset and the reload: the one that found it.
  const std::vector<sim::Request> log = Sim().Log();
  std::size_t polls = 0;
  for (std::size_t i = before; i < log.size() && log[i].command != kSetFpga; ++i)
    polls += log[i].command == kGetInfo ? 1 : 0;
  EXPECT_LE(polls, 2u);
}

// Without its image the instrument is not usable: the status says so and
// why, and a client's write is refused with that cause, until the image can
// be loaded.
TEST_F(ServiceTest, AnImageThatCannotBeLoadedLeavesTheInstrumentUnusable) {
  std::rename(cfgFile_.c_str(), (cfgFile_ + ".away").c_str());
  auto service = Start();
  Listener heard(*service);
  ASSERT_TRUE(heard.Until([](const Status& s) { return s.state == State::kUnusable; }));
  Status status = service->CurrentStatus();
  EXPECT_EQ(status.cause, Result::kFile);
  EXPECT_EQ(status.message, "Cannot open file " + cfgFile_ + ": No such file or directory");
  EXPECT_FALSE(status.Ready());
  EXPECT_EQ(service->Reload().get().result, Result::kNotReady);
  EXPECT_EQ(service->LoadImage().get().result, Result::kFile);

  std::rename((cfgFile_ + ".away").c_str(), cfgFile_.c_str());
  ASSERT_TRUE(heard.Online());
  EXPECT_TRUE(Sim().FpgaLoaded());
}

TEST_F(ServiceTest, AnUploadTheInstrumentRefusesIsRetriedAfterAPause) {
  std::ofstream(cfgFile_, std::ios::binary | std::ios::trunc) << "not the instrument's image";
  ServiceConfig config = Config();
  config.imageRetry = std::chrono::milliseconds(200);
  std::string error;
  auto device = device::Instrument::Create(instrument_.Link(), &error);
  ASSERT_TRUE(device) << error;
  InstrumentService service(std::make_unique<handle::Generator>(std::move(device)), model::PanelDefaults(),
                            config);
  Listener heard(service);
  ASSERT_TRUE(heard.Until([](const Status& s) { return s.state == State::kUnusable; }));
  EXPECT_NE(service.CurrentStatus().message.find("FPGA configuration error!"), std::string::npos);
  EXPECT_FALSE(Sim().FpgaLoaded());
  WriteImage(cfgFile_);
  ASSERT_TRUE(heard.Online());
  EXPECT_EQ(Count(kSetFpga), 2u) << "one refused upload, one after the pause";
}

// The panel's image name (no image given) is looked up as the panel looks it
// up, the current folder first, and afresh at each load; a missing image
// names every place that was tried.
TEST_F(ServiceTest, ThePanelsImageIsLookedUpAtEachLoadFromTheCurrentFolderOn) {
  const std::string data = dir_.path() + "/data";
  std::filesystem::create_directory(dir_.path() + "/cwd");
  std::filesystem::create_directory(data);
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path() + "/cwd");
  const std::string settingsPath = model::PanelSettingsPath();
  const std::vector<std::string> places =
      model::CfgFilePlaces(model::ReadPanelSettings(settingsPath).cfgFile, settingsPath, data);
  ASSERT_GE(places.size(), 2u);
  EXPECT_EQ(places.front(), (std::filesystem::current_path() / "Ombrix.fpga").string());
  for (const std::string& place : places) {
    if (std::filesystem::exists(place)) GTEST_SKIP() << "an image is at " << place;
  }

  ServiceConfig config = Config();
  config.cfgFile.clear();
  config.keepState = false;
  config.dataFolder = data;
  std::string error;
  std::unique_ptr<InstrumentService> service = InstrumentService::Create(config, &error);
  ASSERT_TRUE(service) << error;
  {
    Listener heard(*service);
    ASSERT_TRUE(heard.Until([](const Status& s) { return s.state == State::kUnusable; }));
    EXPECT_EQ(service->CurrentStatus().message, model::CfgFileMissing(places));
    EXPECT_NE(service->CurrentStatus().message.find(data + "/"), std::string::npos) << "the data folder too";

    WriteImage(places.front());
    EXPECT_EQ(service->LoadImage().get().result, Result::kOk);
    EXPECT_TRUE(Sim().FpgaLoaded());
  }
  service.reset();
  std::filesystem::current_path(before);
}

TEST_F(ServiceTest, APatchSendsOnlyWhatItNames) {
  auto service = Start();
  Listener heard(*service);
  ASSERT_TRUE(heard.Online());
  const std::size_t before = Sim().Log().size();
  const model::SetupPatch patch = model::ParseSetupText("[ChannelB]\nDelay=2.5\nMode=0\n", "b.ini");
  ASSERT_TRUE(service->ApplyPatch(patch).get().Ok());
  EXPECT_EQ(Count(kTxData, before), 2u) << "the delay and the mode register";
  EXPECT_EQ(Sim().Register(7), 250u);
  EXPECT_EQ(Sim().Register(9), 0u);
  EXPECT_EQ(service->Setup()[Index("delayA")], model::PanelDefaults()[Index("delayA")]);
}

TEST_F(ServiceTest, OffAppliesTheSafeSetupAndRestoreBringsBackWhatWasSet) {
  auto service = Start();
  Listener heard(*service);
  ASSERT_TRUE(heard.Online());
  EXPECT_EQ(service->Restore().get().result, Result::kInvalid);
  ASSERT_TRUE(service->Off().get().Ok());
  EXPECT_EQ(Sim().Register(19), 0u);
  for (int channel = 1; channel <= model::kChannels; ++channel)
    EXPECT_EQ(Sim().Register(3 * channel + 3), 0u) << channel;
  ASSERT_TRUE(service->Restore().get().Ok());
  EXPECT_EQ(Sim().Register(19), 15u);
  EXPECT_EQ(service->Setup(), model::PanelDefaults());
}

// ---- Made by the factory: port, state file and first start ---------------------------

class FactoryTest : public ServiceTest {
 protected:
  std::unique_ptr<InstrumentService> Create(ServiceConfig config, std::string* error, Result* cause) {
    return InstrumentService::Create(std::move(config), error, cause);
  }
};

// A first start without state: an instrument that runs keeps what it runs,
// which becomes the setup; one without its image gets it and the safe setup.
TEST_F(FactoryTest, AFirstStartAdoptsTheInstrumentsSetupElseTheSafeOne) {
  {
    std::string error;
    auto other = handle::Generator::Open(instrument_.Link(), &error);
    ASSERT_TRUE(other) << error;
    const auto& image = sim::BuiltinImage();
    ASSERT_EQ(other->LoadFpga(image.data(), image.size()), Result::kOk);
    model::Setup running = model::PanelDefaults();
    running[Index("delayB")] = 3.25;
    ASSERT_EQ(other->Apply(running), Result::kOk);
  }
  const std::size_t before = Sim().Log().size();
  std::string error;
  Result cause;
  auto service = Create(Config(), &error, &cause);
  ASSERT_TRUE(service) << error;
  Listener heard(*service);
  ASSERT_TRUE(heard.Online());
  EXPECT_EQ(service->Setup()[Index("delayB")], 3.25);
  EXPECT_EQ(service->Setup()[Index("enable1")], 1);
  EXPECT_EQ(Count(kSetFpga, before), 0u) << "no upload that would stop it";
  service.reset();

  // The same with a state file now kept: its setup goes out.
  Sim().Reset();
  service = Create(Config(), &error, &cause);
  ASSERT_TRUE(service) << error;
  Listener again(*service);
  ASSERT_TRUE(again.Online());
  EXPECT_EQ(Sim().Register(7), 325u);
  service.reset();

  // No state and no image: the safe setup.
  std::remove(StatePath("test").c_str());
  Sim().Reset();
  service = Create(Config(), &error, &cause);
  ASSERT_TRUE(service) << error;
  Listener third(*service);
  ASSERT_TRUE(third.Online());
  EXPECT_EQ(Sim().Register(19), 0u);
  EXPECT_EQ(service->Setup(), model::Setup());
  service.reset();

  // An image just loaded: its registers start at 0, a period below its
  // limit, which is no setup to adopt.
  std::remove(StatePath("test").c_str());
  Sim().Reset();
  {
    std::string why;
    auto other = handle::Generator::Open(instrument_.Link(), &why);
    ASSERT_TRUE(other) << why;
    const auto& image = sim::BuiltinImage();
    ASSERT_EQ(other->LoadFpga(image.data(), image.size()), Result::kOk);
  }
  service = Create(Config(), &error, &cause);
  ASSERT_TRUE(service) << error;
  Listener fourth(*service);
  ASSERT_TRUE(fourth.Online());
  EXPECT_EQ(service->Setup(), model::Setup());
  EXPECT_EQ(Sim().Register(0), 999u) << "the safe setup went out";
}

TEST_F(FactoryTest, APortOrStateFileInUseIsRefusedAndLeftAlone) {
  std::string error;
  Result cause;
  auto first = Create(Config(), &error, &cause);
  ASSERT_TRUE(first) << error;
  Listener heard(*first);
  ASSERT_TRUE(heard.Online());
  ASSERT_TRUE(first->Set(Index("delayA"), 1.25).get().Ok());
  ASSERT_TRUE(first->Flush());
  const std::string statePath = first->Config().stateFile;
  std::ifstream in(statePath);
  const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  // The same port: held by the first.
  auto second = Create(Config(), &error, &cause);
  EXPECT_FALSE(second);
  EXPECT_EQ(cause, Result::kPortBusy) << error;

  // Another instrument on the same state file.
  InstrumentOnLink other{"OMBRIX_TEST_UNUSED2"};
  ASSERT_TRUE(other.Started());
  ServiceConfig config = Config();
  config.port = other.Link();
  auto third = Create(config, &error, &cause);
  EXPECT_FALSE(third);
  EXPECT_EQ(cause, Result::kBusy);
  EXPECT_NE(error.find("is in use by another server"), std::string::npos) << error;

  first.reset();
  std::ifstream after(statePath);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>()), saved);
}

TEST_F(FactoryTest, ADamagedStateFileIsSetAsideAndTheServiceStartsSafe) {
  const std::string path = StatePath("test");
  {
    std::string error;
    Result cause;
    auto made = Create(Config(), &error, &cause);  // makes the folder
    ASSERT_TRUE(made) << error;
  }
  const std::string junk = "[ChannelA]\nDelay=2,5\n";
  std::ofstream(path) << junk;
  std::vector<std::string> logged;
  ServiceConfig config = Config();
  config.log = [&](LogLevel level, const std::string& text) {
    if (level == LogLevel::kWarning) logged.push_back(text);
  };
  std::string error;
  Result cause;
  auto service = Create(config, &error, &cause);
  ASSERT_TRUE(service) << error;
  EXPECT_NE(service->StateComplaint().find(path + ":2: [ChannelA] Delay=2,5"), std::string::npos)
      << service->StateComplaint();
  EXPECT_NE(service->StateComplaint().find(path + ".bad"), std::string::npos);
  EXPECT_EQ(service->Setup(), model::Setup());
  std::ifstream bad(path + ".bad");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(bad)), std::istreambuf_iterator<char>()), junk);
  ASSERT_EQ(logged.size(), 1u) << "told once, as a warning";
  EXPECT_EQ(logged[0], service->StateComplaint());
}

}  // namespace
}  // namespace ombrix::service
