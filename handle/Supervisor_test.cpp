// A supervised instrument through absence, recognition and changes, against
// the simulated instrument.
#include "Supervisor.h"

#include <gtest/gtest.h>

#include <atomic>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Instrument.h"
#include "Simulator.h"
#include "TestInstrument.h"

namespace ombrix::handle {
namespace {

using sim::Fault;
using sim::testkit::InstrumentOnLink;
using sim::testkit::ScratchDir;
using State = Supervisor::State;

int Index(const char* name) { return *model::FindParameter(name); }

class SupervisorTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(instrument_.Started()) << instrument_.Error();
    cfgFile_ = dir_.path() + "/Ombrix.fpga";
    const auto& image = sim::BuiltinImage();
    std::ofstream(cfgFile_, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    std::string error;
    std::unique_ptr<device::Instrument> device = device::Instrument::Create(instrument_.Link(), &error);
    ASSERT_TRUE(device) << error;
    Supervisor::Options options;
    options.cfgFile = cfgFile_;
    options.persist = [this](const model::Setup& s) { persisted_.push_back(s); };
    options.statusChanged = [this](const Supervisor::Status& s) { states_.push_back(s.state); };
    supervisor_ =
        std::make_unique<Supervisor>(std::make_unique<Generator>(std::move(device)), model::PanelDefaults(), options);
  }

  sim::Simulator& Sim() { return instrument_.Sim(); }

  ScratchDir dir_;
  InstrumentOnLink instrument_{"OMBRIX_TEST_UNUSED"};
  std::string cfgFile_;
  std::unique_ptr<Supervisor> supervisor_;
  std::vector<model::Setup> persisted_;
  std::vector<State> states_;
};

TEST_F(SupervisorTest, ChangesWhileAbsentArriveOnRecognition) {
  Sim().Unplug();
  supervisor_->Poll();
  EXPECT_EQ(supervisor_->CurrentStatus().state, State::kAbsent);
  EXPECT_EQ(supervisor_->CurrentStatus().message, "IO error: device not responding");

  std::string error;
  EXPECT_EQ(supervisor_->Set(Index("delayE"), 2.5, &error), Result::kOk) << "kept without an error";
  ASSERT_EQ(persisted_.size(), 1u);
  EXPECT_EQ(persisted_[0][Index("delayE")], 2.5);

  Sim().Plug();
  supervisor_->Poll();
  EXPECT_TRUE(Sim().FpgaLoaded());
  EXPECT_EQ(Sim().Register(16), 250u);
  EXPECT_EQ(Sim().Register(19), 15u) << "the whole setup went out";
  const Supervisor::Status status = supervisor_->CurrentStatus();
  EXPECT_EQ(status.state, State::kOnline);
  EXPECT_EQ(status.info.rfind(kModelName, 0), 0u);
  EXPECT_NE(status.info.find("FPGA loaded"), std::string::npos)
      << "the text after the upload: " << status.info;
  EXPECT_EQ(states_, (std::vector<State>{State::kAbsent, State::kConfiguring, State::kOnline}));
}

TEST_F(SupervisorTest, ChangesGoOutAtOnceWhileRecognised) {
  supervisor_->Poll();
  ASSERT_EQ(supervisor_->CurrentStatus().state, State::kOnline) << supervisor_->CurrentStatus().message;
  Sim().ClearLog();

  std::string error;
  EXPECT_EQ(supervisor_->Set(Index("outputB"), model::kPulseLow, &error), Result::kOk) << error;
  EXPECT_EQ(Sim().Register(9), 9u);
  EXPECT_EQ(supervisor_->Set(Index("period2"), 0.001, &error), Result::kRange);
  EXPECT_EQ(error, "period2: 0.001 us is below 0.02 us");
  EXPECT_EQ(supervisor_->Value(Index("period2")), 10.0);

  Sim().SetFault(Fault::kBusy, 1);
  EXPECT_EQ(supervisor_->Set(Index("delayA"), 7, &error), Result::kDevice);
  EXPECT_EQ(error, "Tx data error: device busy.");
  EXPECT_EQ(supervisor_->Value(Index("delayA")), 7.0) << "kept, as the panel's field keeps it";
  EXPECT_EQ(Sim().Log().size(), 2u);
}

// A power cycle while the line stays up: the instrument answers, but has no
// image; the write it refuses as not ready brings a reload at the next poll.
TEST_F(SupervisorTest, AnInstrumentThatLostItsImageIsLoadedAgain) {
  supervisor_->Poll();
  ASSERT_EQ(supervisor_->CurrentStatus().state, State::kOnline);
  Sim().Reset();
  std::string error;
  EXPECT_EQ(supervisor_->Set(Index("delayC"), 4, &error), Result::kDevice);
  EXPECT_EQ(error, "Tx data error: device not ready.");
  supervisor_->Poll();
  EXPECT_TRUE(Sim().FpgaLoaded());
  EXPECT_EQ(Sim().Register(10), 400u) << "the kept value went out with the rest";
}

TEST_F(SupervisorTest, AMissingImageIsReportedAndTheInstrumentStaysUsable) {
  std::remove(cfgFile_.c_str());
  supervisor_->Poll();
  const Supervisor::Status status = supervisor_->CurrentStatus();
  EXPECT_EQ(status.state, State::kOnline);
  EXPECT_EQ(status.message, "Cannot open file " + cfgFile_);
  std::string error;
  EXPECT_EQ(supervisor_->Reconfigure(&error), Result::kDevice);
}

// A client that keeps changing a value while the setup goes out after
// recognition holds nothing up: the setup goes out once, the instrument is
// online, and every later change goes out by itself, the last one included.
TEST_F(SupervisorTest, AStreamOfChangesDoesNotHoldOffRecognition) {
  // Without the fixture's persist, whose growing list would pause the
  // stream now and then.
  supervisor_.reset();
  std::string opened;
  std::unique_ptr<device::Instrument> device = device::Instrument::Create(instrument_.Link(), &opened);
  ASSERT_TRUE(device) << opened;
  Supervisor::Options options;
  options.cfgFile = cfgFile_;
  options.settleAfterUpload = std::chrono::milliseconds(0);
  supervisor_ =
      std::make_unique<Supervisor>(std::make_unique<Generator>(std::move(device)), model::PanelDefaults(), options);

  std::atomic<bool> polled{false};
  std::atomic<int> changes{0};
  // The stream ends here at the latest: far more changes than fit in the
  // upload and one send-all, so that only a recognition that waits for the
  // stream reaches it.
  constexpr int kMostChanges = 20000000;
  std::thread client([&] {
    std::string error;
    for (int i = 1; i <= kMostChanges && !polled; ++i) {
      ASSERT_NE(supervisor_->Set(Index("delayA"), i * 0.01, &error), Result::kRange);
      changes = i;
    }
  });
  supervisor_->Poll();
  polled = true;
  client.join();

  EXPECT_LT(changes, kMostChanges) << "recognition waited for the stream to end";
  EXPECT_EQ(supervisor_->CurrentStatus().state, State::kOnline);
  EXPECT_EQ(Sim().Register(4), model::TimeToRegister(model::Role::kDelay, changes * 0.01))
      << "the last change reached the instrument";
}

// Two threads change two parameters at once: every setup handed to persist
// is at least as new as the one before it in both, so the last one kept is
// the newest.
TEST_F(SupervisorTest, ChangesFromTwoThreadsArePersistedNewestLast) {
  std::mutex mutex;
  std::vector<std::pair<double, double>> seen;  // delayA, delayB of each persisted setup
  Supervisor::Options options;
  options.persist = [&](const model::Setup& s) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.emplace_back(s[Index("delayA")], s[Index("delayB")]);
  };
  std::string error;
  std::unique_ptr<device::Instrument> device = device::Instrument::Create(instrument_.Link(), &error);
  ASSERT_TRUE(device) << error;
  // Never polled: absent, so each change is kept and persisted, nothing sent.
  Supervisor supervisor(std::make_unique<Generator>(std::move(device)), model::PanelDefaults(), options);

  constexpr int kChanges = 3000;
  auto change = [&](const char* name) {
    std::string failure;
    for (int i = 1; i <= kChanges; ++i)
      EXPECT_EQ(supervisor.Set(Index(name), i * 0.001, &failure), Result::kOk);
  };
  std::thread a(change, "delayA"), b(change, "delayB");
  a.join();
  b.join();

  ASSERT_FALSE(seen.empty());
  for (std::size_t k = 1; k < seen.size(); ++k) {
    ASSERT_GE(seen[k].first, seen[k - 1].first) << "persisted out of order at " << k;
    ASSERT_GE(seen[k].second, seen[k - 1].second) << "persisted out of order at " << k;
  }
  EXPECT_EQ(seen.back(), std::make_pair(kChanges * 0.001, kChanges * 0.001));
}

}  // namespace
}  // namespace ombrix::handle
