// A Generator through a server, with the server's own command interpreter
// at the other end of the transport (no network): every parameter's
// message as the server reads it, and the server's refusals as the causes a
// local handle gives.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "handle/Generator.h"
#include "handle/Remote.h"
#include "handle/Transport.h"
#include "model/Parameters.h"
#include "model/Setup.h"
#include "server/Commands.h"

namespace ombrix::handle {
namespace {

// The instrument side of the server: records what it is asked to set and
// answers with `refusal` when one is given.
class FakeBackend : public server::Backend {
 public:
  model::Setup Current() const override { return setup; }
  bool Connected() const override { return online; }
  std::string Info() const override { return online ? "Ombrix-5 test, \"FPGA\" ok" : ""; }
  std::string Problem() const override { return ""; }
  Result Set(int index, double value, std::string* error) override {
    sets.emplace_back(index, value);
    if (refusal != Result::kOk) {
      *error = "refused by the test";
      return refusal;
    }
    setup[index] = value;
    return Result::kOk;
  }
  Result Apply(const model::Setup& s, std::string*) override {
    setup = s;
    return Result::kOk;
  }
  uint64_t StartReconfigure() override { return 1; }
  bool Finish(uint64_t, bool, Result*, std::string*) override { return true; }
  void SaveSetup(const std::string&, const model::Setup&) override {}
  model::Setup RecallSetup(const std::string&) override { return {}; }
  void DeleteSetup(const std::string&) override {}
  bool HasSetup(const std::string&) override { return false; }
  std::vector<std::string> SetupNames() override { return {}; }

  model::Setup setup;
  bool online = true;
  Result refusal = Result::kOk;
  std::vector<std::pair<int, double>> sets;
};

// A line out runs on the interpreter; its reply lines come back in order.
class InterpreterTransport : public Transport {
 public:
  explicit InterpreterTransport(server::Backend& backend) : interpreter_(backend, "test") {}
  Result Send(std::string_view message, std::string*) override {
    ++*sent_;
    interpreter_.RunLine(message, session_);
    return Result::kOk;
  }
  Result Receive(std::string* reply, std::string* error) override {
    const std::size_t end = session_.output.find('\n');
    if (end == std::string::npos) {
      *error = "no reply";
      return Result::kNoReply;
    }
    *reply = session_.output.substr(0, end);
    session_.output.erase(0, end + 1);
    return Result::kOk;
  }
  int* sent_ = nullptr;

 private:
  server::Interpreter interpreter_;
  server::Session session_;
};

class RemoteTest : public ::testing::Test {
 protected:
  RemoteTest() {
    auto transport = std::make_unique<InterpreterTransport>(backend);
    transport->sent_ = &sent;
    generator = std::make_unique<Generator>(
        std::make_unique<Remote>("TCPIP::test::5025::SOCKET", std::move(transport)));
  }
  int Index(const char* name) { return *model::FindParameter(name); }

  FakeBackend backend;
  int sent = 0;
  std::unique_ptr<Generator> generator;
};

// Each value of each parameter reaches the server as the same number or
// choice, and reads back as a local handle reads it (times as whole ticks).
TEST_F(RemoteTest, EveryParameterTravelsBothWays) {
  for (int index = 0; index < model::kParameterCount; ++index) {
    const model::Parameter& p = model::ParameterAt(index);
    std::vector<double> values;
    if (p.kind == model::Kind::kTime) {
      values = {p.max, 1.234, p.min};
    } else if (p.kind == model::Kind::kSwitch) {
      values = {1, 0};
    } else {
      for (int choice = static_cast<int>(p.max); choice >= 0; --choice) values.push_back(choice);
    }
    for (double value : values) {
      SCOPED_TRACE(std::string(p.name) + "=" + std::to_string(value));
      backend.sets.clear();
      ASSERT_EQ(generator->Set(index, value), Result::kOk) << generator->LastError();
      ASSERT_EQ(backend.sets.size(), 1u);
      EXPECT_EQ(backend.sets[0].first, index);
      EXPECT_EQ(backend.sets[0].second, value);
      double read = -1;
      ASSERT_EQ(generator->Get(index, &read), Result::kOk) << generator->LastError();
      EXPECT_EQ(read, model::InForce(index, value));
    }
  }
}

// The server's refusals come back as the cause, with the server's words;
// the next call starts with an empty error queue.
TEST_F(RemoteTest, RefusalsKeepTheirCause) {
  struct Case {
    Result refusal;
    Result expected;
  } cases[] = {
      {Result::kRange, Result::kRange},
      {Result::kInvalid, Result::kInvalid},
      {Result::kDevice, Result::kDevice},
      {Result::kBusy, Result::kDevice},  // the server's language has no word for busy
  };
  const int delayB = Index("delayB");
  for (const Case& c : cases) {
    SCOPED_TRACE(handle::ResultText(c.refusal));
    backend.refusal = c.refusal;
    EXPECT_EQ(generator->Set(delayB, 2), c.expected);
    EXPECT_NE(generator->LastError().find("refused by the test"), std::string::npos)
        << generator->LastError();
    backend.refusal = Result::kOk;
    EXPECT_EQ(generator->Set(delayB, 3), Result::kOk) << generator->LastError();
  }
}

// Checked here first, as a local handle does: nothing is sent.
TEST_F(RemoteTest, OutOfRangeIsRefusedBeforeSending) {
  const int before = sent;
  EXPECT_EQ(generator->Set(Index("delayA"), 2e7), Result::kRange);
  EXPECT_EQ(generator->SetMany({{Index("delayB"), 1}, {Index("durationA"), 0}}), Result::kRange);
  EXPECT_EQ(sent, before);
  EXPECT_TRUE(backend.sets.empty());
}

TEST_F(RemoteTest, ReadsAndSendsWholeSetups) {
  backend.setup[Index("delayC")] = 2.345;
  backend.setup[Index("sourceC")] = 5;
  backend.setup[Index("outputC")] = model::kPulseLow;
  model::Setup read;
  const int before = sent;
  ASSERT_EQ(generator->SetupInForce(&read), Result::kOk) << generator->LastError();
  EXPECT_EQ(sent, before + 1);  // one message for the whole setup
  EXPECT_EQ(read, model::InForce(backend.setup));

  model::Setup wanted;
  wanted[Index("period1")] = 100;
  wanted[Index("enable2")] = 1;
  wanted[Index("outputE")] = model::kLevelHigh;
  backend.sets.clear();
  ASSERT_EQ(generator->Apply(wanted), Result::kOk) << generator->LastError();
  EXPECT_EQ(backend.sets.size(), static_cast<std::size_t>(model::kParameterCount));
  EXPECT_EQ(backend.setup, wanted);
  EXPECT_EQ(generator->Kept(), wanted);
  EXPECT_EQ(backend.sets.front().first, Index("period1"));  // the send-all order: registers in turn

  model::SetupPatch patch;
  patch.named[static_cast<std::size_t>(Index("delayA"))] = true;
  patch.values[Index("delayA")] = 7;
  backend.sets.clear();
  int writes = 0;
  ASSERT_EQ(generator->ApplyPatch(patch, &writes), Result::kOk) << generator->LastError();
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(backend.sets, (std::vector<std::pair<int, double>>{{Index("delayA"), 7}}));
}

TEST_F(RemoteTest, InfoAndWhatOnlyAPortCanDo) {
  std::string info;
  ASSERT_EQ(generator->Info(&info), Result::kOk) << generator->LastError();
  EXPECT_EQ(info, "Ombrix-5 test, \"FPGA\" ok");
  backend.online = false;
  EXPECT_EQ(generator->Info(&info), Result::kNoReply);

  const int before = sent;
  const char image[] = "image";
  EXPECT_EQ(generator->LoadFpgaSafe(image, sizeof image), Result::kInvalid);
  EXPECT_NE(generator->LastError().find("the server loads its own"), std::string::npos);
  EXPECT_EQ(sent, before);
  EXPECT_EQ(generator->Port(), "TCPIP::test::5025::SOCKET");
  EXPECT_TRUE(generator->IsRemote());
}

}  // namespace
}  // namespace ombrix::handle
