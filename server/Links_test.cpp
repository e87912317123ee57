// The network core with two instruments: lines that wait for one
// instrument stall neither the network nor the other, and a VXI-11 link's
// lock holds its instrument against other links and raw socket clients
// until it unlocks or the link ends.
#include "server/Links.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace ombrix::server {
namespace {

using handle::Result;
using vxi11::Error;
using namespace std::chrono_literals;

// The default lock wait for Send: an hour, longer than any test runs, so a message waits for the
// lock instead of failing with kDeviceLocked.
constexpr auto kForever = std::chrono::hours(1);

// An instrument whose sets wait until the test opens the gate.
class GatedBackend : public Backend {
 public:
  model::Setup Current() const override { return model::Setup(); }
  bool Connected() const override { return true; }
  std::string Info() const override { return "gated"; }
  std::string Problem() const override { return ""; }
  // The calling thread registers as waiting and wakes AwaitSetter before blocking until Open(). A
  // line that sets a value on this instrument therefore holds its worker for as long as the test
  // wants.
  Result Set(int, double, std::string*) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    return Result::kOk;
  }
  Result Apply(const model::Setup&, std::string*) override { return Result::kOk; }
  uint64_t StartReconfigure() override { return 1; }
  bool Finish(uint64_t, bool, Result*, std::string*) override { return true; }
  void SaveSetup(const std::string&, const model::Setup&) override {}
  model::Setup RecallSetup(const std::string&) override { return model::Setup(); }
  void DeleteSetup(const std::string&) override {}
  bool HasSetup(const std::string&) override { return false; }
  std::vector<std::string> SetupNames() override { return {}; }

  // Returns once at least one Set has entered. waiting_ is never decremented, so every later call
  // returns at once.
  void AwaitSetter() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return waiting_ > 0; });
  }
  // open_ never goes back to false, so every Set blocked now or called later returns kOk.
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// Two instruments: first_ over gate_ is inst0, and second_ over other_ is inst1. other_ is never
// opened, so tests send inst1 only queries.
class LinksTest : public ::testing::Test {
 protected:
  LinksTest() {
    ServerOptions options;
    Endpoint endpoint;
    std::string error;
    // Port 0 makes the server pick free ports; Connect reads the chosen ones back through
    // Addresses.
    EXPECT_TRUE(ParseEndpoint("127.0.0.1:0", &endpoint, &error));
    options.listen = {endpoint};
    // The network thread appends log lines while the test thread reads them through Log(), hence
    // the mutex.
    options.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMutex_);
      log_ += line + "\n";
    };
    server_ = std::make_unique<Server>(io_, options, std::vector<Interpreter*>{&first_, &second_});
    EXPECT_TRUE(server_->Open(&error)) << error;
    links_ = std::make_unique<Links>(*server_);
    // The server runs the io_context on this thread; every call on a link is posted to it through
    // OnNetwork.
    network_ = std::thread([this] { server_->Run(); });
  }
  ~LinksTest() override {
    // The gate opens first, so a worker blocked in gate_'s Set can end its line before the server
    // stops.
    gate_.Open();
    // Destroying the links on the network thread runs each LinkHandle's Close there, before Stop
    // ends the io_context.
    OnNetwork([this] { opened_.clear(); });
    server_->Stop();
    network_.join();
  }

  // Runs `work` on the network thread, as the VXI-11 server calls links.
  template <class Work>
  auto OnNetwork(Work work) -> decltype(work()) {
    // The posted lambda holds task by reference. This works because result.get() waits until it
    // has run. Calling OnNetwork from the network thread itself would wait for ever on a task
    // queued behind it.
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    return result.get();
  }
  vxi11::Link* Open(const std::string& device) {
    return OnNetwork([&]() -> vxi11::Link* {
      // A null link for an unknown device is stored too and comes back as nullptr.
      auto link = links_->Open(device, "test");
      opened_.push_back(std::move(link));
      return opened_.back().get();
    });
  }
  // A message run on the link; its result once the link answers.
  std::future<std::pair<Error, std::string>> Send(vxi11::Link* link, std::string message,
                                                  vxi11::LockWait wait = kForever) {
    // Shared, because the done callback can run on the network thread long after Send has
    // returned, for example once a lock is released.
    auto promise = std::make_shared<std::promise<std::pair<Error, std::string>>>();
    auto result = promise->get_future();
    OnNetwork([&] {
      link->Run(std::move(message), wait, [promise](Error e, std::string out) {
        promise->set_value({e, out});
      });
      return 0;
    });
    return result;
  }
  Error Lock(vxi11::Link* link, vxi11::LockWait wait) {
    std::promise<Error> done;
    OnNetwork([&] {
      link->Lock(wait, [&done](Error e) { done.set_value(e); });
      return 0;
    });
    // With a nonzero wait the answer may come later from the lock timer, so this blocks until the
    // callback has set it.
    return done.get_future().get();
  }
  int Connect(std::size_t instrument) {
    const std::string address = server_->Addresses(instrument).at(0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    // The port is what follows the last ':' of the address, so an "[::1]:5025" form would parse
    // too. The socket itself always connects to IPv4 loopback.
    peer.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
    return fd;
  }
  static void Write(int fd, const std::string& text) {
    ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // The next reply line, or "" when none comes within `within`.
  static std::string ReadLine(int fd, std::chrono::milliseconds within = 10s) {
    std::string line;
    char c = 0;
    pollfd readable{fd, POLLIN, 0};
    while (poll(&readable, 1, static_cast<int>(within.count())) == 1 && recv(fd, &c, 1, 0) == 1 && c != '\n')
      line.push_back(c);
    return line;
  }
  std::string Log() {
    std::lock_guard<std::mutex> lock(logMutex_);
    return log_;
  }

  GatedBackend gate_;
  GatedBackend other_;
  Interpreter first_{gate_, "1.0"};
  Interpreter second_{other_, "1.0"};
  boost::asio::io_context io_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Links> links_;
  std::vector<std::unique_ptr<vxi11::Link>> opened_;
  std::thread network_;
  std::mutex logMutex_;
  std::string log_;
};

TEST_F(LinksTest, DevicesByName) {
  // There are only two instruments, so inst2 does not exist, and a name without the "inst" form is
  // unknown too.
  EXPECT_EQ(Open("inst2"), nullptr);
  EXPECT_EQ(Open("gpib0"), nullptr);
  vxi11::Link* second = Open("INST1");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(Send(second, "*ESR?\n*ESR?").get(), std::make_pair(Error::kNone, std::string("0\n0\n")))
      << "each line of a message, the last one without its LF too";
}

TEST_F(LinksTest, AWaitingInstrumentStallsNobodyElse) {
  // This line blocks in gate_'s Set, so instrument 0's worker stays busy until the gate opens.
  const int setter = Connect(0);
  Write(setter, "CHAN1:DEL 1US;*OPC?\n");
  gate_.AwaitSetter();
  // The same instrument's memory, the other instrument, a link: all answer.
  const int reader = Connect(0);
  Write(reader, "SYST:ERR?\n");
  EXPECT_EQ(ReadLine(reader), "0,\"No error\"");
  const int other = Connect(1);
  Write(other, "*ESR?\n");
  EXPECT_EQ(ReadLine(other), "0");
  EXPECT_EQ(Send(Open("inst1"), "*STB?").get().second, "0\n");
  gate_.Open();
  EXPECT_EQ(ReadLine(setter), "1");
  for (int fd : {setter, reader, other}) close(fd);
}

TEST_F(LinksTest, ALockHoldsTheInstrumentUntilUnlockOrTheLinkEnds) {
  vxi11::Link* holder = Open("inst0");
  vxi11::Link* other = Open("inst0");
  vxi11::Link* elsewhere = Open("inst1");
  EXPECT_EQ(Lock(holder, 0ms), Error::kNone);
  EXPECT_EQ(Lock(holder, 0ms), Error::kNone) << "the holder may lock again";
  EXPECT_EQ(OnNetwork([&] { return other->Unlock(); }), Error::kNoLockHeld);
  EXPECT_EQ(Lock(other, 0ms), Error::kDeviceLocked);
  // The 20 ms wait arms the link's timer, and the timer answers kDeviceLocked once it expires.
  EXPECT_EQ(Lock(other, 20ms), Error::kDeviceLocked) << "after the wait it was given";
  EXPECT_EQ(Send(other, "*IDN?", 0ms).get().first, Error::kDeviceLocked);
  EXPECT_EQ(Send(elsewhere, "*ESR?").get().first, Error::kNone) << "the other instrument is free";

  // A raw client's lines and another link's message wait for the unlock.
  const int raw = Connect(0);
  Write(raw, "*ESR?\n");
  auto waiting = Send(other, "*ESR?");
  EXPECT_EQ(Send(holder, "*ESR?").get().second, "0\n") << "the holder goes on";
  // The short timeout shows the raw client's line is held while another client holds the lock.
  EXPECT_EQ(ReadLine(raw, 100ms), "");
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(OnNetwork([&] { return holder->Unlock(); }), Error::kNone);
  EXPECT_EQ(ReadLine(raw), "0");
  EXPECT_EQ(waiting.get(), std::make_pair(Error::kNone, std::string("0\n")));

  // The link's end is its unlock; a raw client that leaves while it waits
  // is dropped.
  EXPECT_EQ(Lock(other, 0ms), Error::kNone);
  const int leaving = Connect(0);
  Write(leaving, "*IDN?\n");
  // Queued behind `leaving`, whose *IDN? also waits for other's lock.
  Write(raw, "*OPC?\n");
  EXPECT_EQ(ReadLine(raw, 100ms), "");
  shutdown(leaving, SHUT_WR);
  EXPECT_EQ(ReadLine(leaving), "") << "closed by the server";
  close(leaving);
  OnNetwork([&] {
    // Index 1 is `other`, since holder, other and elsewhere were opened in that order. Its
    // destruction closes the link, which releases the lock.
    opened_.erase(opened_.begin() + 1);  // `other`
    return 0;
  });
  EXPECT_EQ(ReadLine(raw), "1");
  close(raw);
  EXPECT_NE(Log().find("left while the instrument was locked"), std::string::npos) << Log();
}

TEST_F(LinksTest, AbortEndsALockWaitAndClearEmptiesTheOutput) {
  vxi11::Link* holder = Open("inst0");
  vxi11::Link* other = Open("inst0");
  EXPECT_EQ(Lock(holder, 0ms), Error::kNone);
  // Waits for an hour for holder's lock, so only Abort can end it.
  auto waiting = Send(other, "*IDN?");
  OnNetwork([&] {
    other->Abort();
    return 0;
  });
  EXPECT_EQ(waiting.get().first, Error::kAbort);
  // An error queued by one link is its own; clear keeps the status.
  EXPECT_EQ(Send(holder, "BOGUS").get().first, Error::kNone);
  // 0x04 is the status byte bit this test reads as an error in the queue; only holder's session
  // has one.
  EXPECT_EQ(OnNetwork([&] { return holder->StatusByte(); }) & 0x04, 0x04) << "error available";
  EXPECT_EQ(OnNetwork([&] { return other->StatusByte(); }), 0);
  OnNetwork([&] {
    holder->Clear();
    return 0;
  });
  // Clear emptied holder's output but not its error queue, so BOGUS's error is still read.
  EXPECT_EQ(Send(holder, "SYST:ERR?").get().second.substr(0, 4), "-113");
}

}  // namespace
}  // namespace ombrix::server
