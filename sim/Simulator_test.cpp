/*
 * Runs a Simulator in-process and talks to it through a raw client opened on its symbolic link,
 * checking replies, the request log, registers, timing and the link itself. The fixture puts the
 * link in a folder that does not exist yet, so each start also creates that folder. It uploads a
 * 450-byte image in three chunks whenever a test needs the FPGA loaded. Fault cases arm a one-shot
 * fault, send one request, and then check that the following request is served normally. The link
 * tests check that the link goes before the hang-up shows and that a file that is not a link is
 * refused.
 */
#include "sim/Simulator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "sim/TestClient.h"

namespace ombrix::sim {
namespace {

using ombrix::testing::ScratchFolder;
using testkit::Bytes;
using testkit::EncodeRequest;
using testkit::RawClient;
using testkit::Received;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kEcho = device::kGetEcho, kInfo = device::kGetInfo, kSetFpga = device::kSetFpgaConfig,
                  kTxFpga = device::kTxFpgaConfig, kTxData = device::kTxData, kRxData = device::kRxData;

// A 450-byte image with both special bytes in it; it loads in three chunks.
Bytes SmallImage() {
  Bytes image(450);
  // With i = 0 the byte is 0xC0, and with i = 1 it is 0xC0 + 27 = 0xDB, so the first two bytes
  // already need escaping. At 200 bytes per chunk, 450 bytes split into chunks of 200, 200 and 50.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(0xC0 + i * 27);
  return image;
}

Bytes TxPayload(uint8_t reg, uint32_t value) {
  // Register index first, then the value least significant byte first. For example, 0x12C0DB34
  // becomes 34 DB C0 12, so a register write can also carry bytes that must be escaped.
  return {reg, uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

std::string Text(const Bytes& data) { return std::string(data.begin(), data.end()); }

std::string ReadLink(const std::string& path) {
  char target[256];
  // readlink writes no terminating NUL, so the string is built from the n bytes it returns. Any
  // failure gives an empty string.
  const ssize_t n = readlink(path.c_str(), target, sizeof target);
  return n < 0 ? std::string() : std::string(target, std::size_t(n));
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat, not stat, so a link whose target has gone still counts as existing; the unplug test
  // relies on this.
  return lstat(path.c_str(), &st) == 0;
}

class SimTest : public ::testing::Test {
 protected:
  Options DefaultOptions() const {
    Options options;
    options.linkPath = link_;
    // The small image makes Load take three exchanges instead of the 328 that the 64 KiB built-in
    // image needs.
    options.image = SmallImage();
    return options;
  }

  void Start(const Options& options) {
    sim_ = std::make_unique<Simulator>(options);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
    // The client opens the link path, not SlavePath(), so every test also goes through the link.
    client_ = std::make_unique<RawClient>(link_);
    ASSERT_TRUE(client_->IsOpen()) << "cannot open " << link_;
  }
  void Start() { Start(DefaultOptions()); }

  // Uploads `image` as the device library does: Set FPGA config, then
  // chunks of up to 200 bytes until the progress byte is no longer 0.
  // Returns the progress bytes in order (-1 for a missing reply). Every
  // reply must come, so each byte is waited for generously (the client's
  // default): hundreds of exchanges on a loaded machine must not fail on one
  // slow wake-up.
  std::vector<int> Upload(const Bytes& image) {
    std::vector<int> progress;
    const Received start = client_->Exchange(kSetFpga, {});
    EXPECT_TRUE(start.ok && start.command == kEcho && start.data.empty());
    for (std::size_t at = 0; at < image.size();) {
      const std::size_t n = std::min<std::size_t>(200, image.size() - at);
      const Received r = client_->Exchange(kTxFpga, Bytes(image.begin() + at, image.begin() + at + n));
      // The progress byte is the second data byte of the echo reply. A missing or malformed reply
      // counts as -1, which is nonzero, so it also ends the loop.
      progress.push_back(r.ok && r.command == kEcho && r.data.size() == 2 ? r.data[1] : -1);
      at += n;
      if (progress.back() != 0) break;
    }
    return progress;
  }

  void Load() {
    // 450 bytes give chunks of 200, 200 and 50; only the last chunk completes the image.
    EXPECT_EQ(Upload(SmallImage()), (std::vector<int>{0, 0, 1}));
    ASSERT_TRUE(sim_->FpgaLoaded());
  }

  ScratchFolder dir_;
  // Start must create the missing dev folder before it can place the link there.
  std::string link_ = dir_.path() + "/dev/COM1";  // its folder does not exist yet
  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<RawClient> client_;
};

TEST_F(SimTest, InfoTextTellsWhetherTheFpgaIsLoaded) {
  Start();
  const auto info = [&] {
    const Received r = client_->Exchange(kInfo, {});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.command, kInfo);
    return Text(r.data);
  };
  EXPECT_EQ(info(), "Ombrix-5 pulse generator, FPGA not loaded");
  Load();
  EXPECT_EQ(info(), "Ombrix-5 pulse generator, FPGA loaded");
  // Reset forgets the loaded image, so the text switches back.
  sim_->Reset();
  EXPECT_EQ(info(), "Ombrix-5 pulse generator, FPGA not loaded");
}

TEST_F(SimTest, InfoOptionReplacesTheText) {
  Options options = DefaultOptions();
  options.info = "Ombrix-5 rev. B";
  Start(options);
  const Received r = client_->Exchange(kInfo, {});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(Text(r.data), "Ombrix-5 rev. B");
}

TEST_F(SimTest, BuiltinImageUploadsToComplete) {
  Options options = DefaultOptions();
  options.image.clear();
  Start(options);
  const Bytes& image = BuiltinImage();
  ASSERT_EQ(image.size(), kBuiltinImageSize);
  // The same address on both calls shows that BuiltinImage hands out one shared vector.
  EXPECT_EQ(&image, &BuiltinImage());

  const std::vector<int> progress = Upload(image);
  // (65536 + 199) / 200 = 328 chunks, the last one holding 65536 - 327 * 200 = 136 bytes.
  ASSERT_EQ(progress.size(), (kBuiltinImageSize + 199) / 200);
  EXPECT_EQ(progress.back(), 1);
  EXPECT_EQ(std::count(progress.begin(), progress.end(), 0), long(progress.size() - 1));
  EXPECT_TRUE(sim_->FpgaLoaded());
  // Nothing is sent before Upload, so Set FPGA config is the first request logged.
  EXPECT_EQ(sim_->Log().front().command, kSetFpga);
}

TEST_F(SimTest, UploadEndsWithTwoOnAWrongImage) {
  Start();
  // A step is Set FPGA config (from < 0) or the chunk [from, to) of the
  // image with one extra byte at its end, optionally with its first byte
  // spoilt; each expects a progress byte (Set FPGA config: none).
  struct Step {
    int from, to;
    int progress;
    bool spoil = false;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool loaded;
  };
  const Case cases[] = {
      {"a chunk differs", {{-1, 0, 0}, {0, 200, 0}, {200, 400, 2, true}, {400, 450, 2}}, false},
      {"the image is too long", {{-1, 0, 0}, {0, 200, 0}, {200, 400, 0}, {400, 451, 2}}, false},
      {"no upload was started", {{0, 200, 2}}, false},
      {"a chunk after completion", {{-1, 0, 0}, {0, 200, 0}, {200, 450, 1}, {0, 200, 2}}, true},
      {"a restart starts over",
       {{-1, 0, 0}, {0, 200, 0}, {-1, 0, 0}, {0, 200, 0}, {200, 400, 0}, {400, 450, 1}},
       true},
  };
  // One byte longer than the image, so the step [400, 451) runs exactly one byte past its end.
  Bytes longer = SmallImage();
  longer.push_back(0x00);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with no upload in progress and the FPGA not loaded.
    sim_->Reset();
    for (const Step& step : c.steps) {
      if (step.from < 0) {
        EXPECT_EQ(client_->Exchange(kSetFpga, {}).command, kEcho);
        continue;
      }
      Bytes chunk(longer.begin() + step.from, longer.begin() + step.to);
      // Only the second chunk is spoilt; the case table expects every later chunk to get progress
      // 2 as well.
      if (step.spoil) chunk[0] ^= 0xFF;
      const Received r = client_->Exchange(kTxFpga, chunk);
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.command, kEcho);
      EXPECT_EQ(r.data, (Bytes{0, uint8_t(step.progress)})) << "chunk from " << step.from;
    }
    EXPECT_EQ(sim_->FpgaLoaded(), c.loaded);
  }
}

TEST_F(SimTest, RegistersAreStoredAndReadBackLeastSignificantFirst) {
  Start();
  Load();
  // Register 0 is written twice, so only its later value is expected. 0x12C0DB34 puts both special
  // bytes into the payload.
  const std::pair<uint8_t, uint32_t> writes[] = {
      {0, 1}, {7, 150}, {18, 15}, {19, 0xFFFFFFFF}, {10, 0x12C0DB34}, {0, 999999999},
  };
  // Registers not written stay at the zero they hold after Start.
  std::array<uint32_t, kRegisterCount> expected{};
  for (const auto& [reg, value] : writes) {
    const Received r = client_->Exchange(kTxData, TxPayload(reg, value));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.command, kEcho);
    EXPECT_TRUE(r.data.empty());
    expected[reg] = value;
  }
  EXPECT_EQ(sim_->Registers(), expected);
  // Reads every register. A read reply carries the index followed by the value, the same layout as
  // TxPayload.
  for (uint8_t reg = 0; reg < kRegisterCount; ++reg) {
    const Received r = client_->Exchange(kRxData, {reg});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.command, kEcho);
    EXPECT_EQ(r.data, TxPayload(reg, expected[reg])) << "register " << int(reg);
    EXPECT_EQ(sim_->Register(reg), expected[reg]);
  }
}

TEST_F(SimTest, RefusedRequestsGetTheirCommandAndCause) {
  Start();
  struct Case {
    const char* what;
    bool loaded;
    uint8_t command;
    Bytes payload;
    uint8_t cause;
  };
  const Case cases[] = {
      {"write before the FPGA is loaded", false, kTxData, TxPayload(1, 5), 3},
      {"read before the FPGA is loaded", false, kRxData, {1}, 3},
      {"command 0", false, 0, {}, 1},
      {"command 1", false, 1, {}, 1},
      {"unknown command", true, 9, {1, 2}, 1},
      {"highest command", true, 0x7F, {}, 1},
      {"write to register 20", true, kTxData, TxPayload(20, 5), 4},
      {"write with 4 bytes", true, kTxData, {1, 2, 3, 4}, 4},
      {"write with 6 bytes", true, kTxData, {1, 2, 3, 4, 5, 6}, 4},
      {"read register 20", true, kRxData, {20}, 4},
      {"read register 255", true, kRxData, {255}, 4},
      {"read with no payload", true, kRxData, {}, 4},
      {"read with 2 bytes", true, kRxData, {1, 0}, 4},
      {"empty FPGA chunk", true, kTxFpga, {}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Load runs only once, at the first case that needs it; cases that need the FPGA unloaded come
    // first.
    if (c.loaded && !sim_->FpgaLoaded()) Load();
    const Received r = client_->Exchange(c.command, c.payload);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.command, c.command);
    EXPECT_EQ(r.data, Bytes{c.cause});
    // All-zero registers after every refused request show that no refused write took effect.
    EXPECT_EQ(sim_->Registers(), (std::array<uint32_t, kRegisterCount>{}));
  }
}

TEST_F(SimTest, DamagedRequestsGetCommandZeroAndServingGoesOn) {
  Start();
  // The payload starts with 0xC0, so this frame carries an escape.
  const Bytes echo = EncodeRequest(kEcho, {0xC0, 0x42});
  // The noise holds no 0xC0, so the decoder skips it and starts at the frame's start byte.
  Bytes noisyEcho = {0x55, 0xDB, 0x00};
  noisyEcho.insert(noisyEcho.end(), echo.begin(), echo.end());
  Bytes badCrc = echo;
  badCrc.back() ^= 0x01;
  struct Case {
    const char* what;
    Bytes line;
    uint8_t command;
    Bytes data;
  };
  const Case cases[] = {
      {"bad CRC", badCrc, 0, {1}},
      {"bad escape", {0xC0, 0x02, 0x01, 0xDB, 0x00}, 0, {1}},
      {"bit 7 after an address", {0xC0, 0x85, 0x81}, 0, {1}},
      {"noise before a good frame", noisyEcho, kEcho, {0xC0, 0x42}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(client_->SendBytes(c.line));
    // A whole but damaged frame is answered with command 0 and cause 1.
    const Received r = client_->Receive();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.command, c.command);
    EXPECT_EQ(r.data, c.data);
    const Received next = client_->Exchange(kEcho, {7});
    ASSERT_TRUE(next.ok);
    EXPECT_EQ(next.data, Bytes{7});
  }
  // 5 = the noisy echo plus four follow-up echoes; the three damaged frames are never logged.
  EXPECT_EQ(sim_->Log().size(), 5u) << "only whole requests are logged";
}

TEST_F(SimTest, RequestThatStopsComingIsDroppedUnanswered) {
  Start();
  // Only four bytes of the request come. After 100 ms without a byte the serving thread drops the
  // request, with no reply and no log entry.
  ASSERT_TRUE(client_->SendBytes({0xC0, kEcho, 0x03, 0x11}));
  EXPECT_EQ(client_->Receive(500ms).bytes, 0u);
  const Received r = client_->Exchange(kEcho, {9});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.data, Bytes{9});
}

TEST_F(SimTest, RequestsSentTogetherAreAnsweredInOrder) {
  Start();
  // Both frames may arrive in one read. The second waits in the input buffer and is decoded next
  // without another poll.
  Bytes both = EncodeRequest(kEcho, {1});
  const Bytes second = EncodeRequest(kInfo, {});
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_TRUE(client_->SendBytes(both));
  const Received first = client_->Receive();
  const Received then = client_->Receive();
  ASSERT_TRUE(first.ok && then.ok);
  EXPECT_EQ(first.data, Bytes{1});
  EXPECT_EQ(then.command, kInfo);
}

TEST_F(SimTest, EachFaultShowsToTheClientAndTheNextRequestIsServed) {
  Start();
  Load();
  // kRejected means the client read bytes but refused the frame. kRejectedThenReply means a valid
  // reply still followed in a later read.
  enum class Seen { kNothing, kCause, kRejected, kReply, kRejectedThenReply };
  struct Case {
    Fault fault;
    int arg;
    Seen seen;
    uint8_t cause = 0;          // kCause
    std::size_t lineBytes = 0;  // kRejected: bytes the client read
    std::chrono::milliseconds atLeast{0};
    std::size_t dataSize = 0;  // kReply
  };
  // The request is a register write: its reply is C0 02 00 CRC.
  const Case cases[] = {
      {Fault::kSilent, 0, Seen::kNothing},
      {Fault::kBusy, 0, Seen::kCause, 2},
      {Fault::kNotReady, 0, Seen::kCause, 3},
      {Fault::kBadCrc, 0, Seen::kRejected, 0, 4},
      {Fault::kTruncated, 0, Seen::kRejected, 0, 3},
      {Fault::kGarbage, 100, Seen::kReply},
      {Fault::kGarbage, 600, Seen::kRejectedThenReply, 0, 512},
      {Fault::kSlow, 15, Seen::kReply, 0, 0, 45ms},
      {Fault::kLate, 120, Seen::kReply, 0, 0, 120ms},
      {Fault::kLong, 0, Seen::kReply, 0, 0, 0ms, 255},
  };
  uint32_t value = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << FaultName(c.fault) << " " << c.arg);
    sim_->ClearLog();
    // A count of 1 means the fault covers only this request and the follow-up is served normally.
    sim_->SetFault(c.fault, 1, c.arg);
    // A new value each round, so a register still holding an earlier round's write cannot pass the
    // check below.
    ++value;
    const auto t0 = Clock::now();
    // Generous waits: a reply's bytes may be late on a loaded machine (a
    // sanitizer build on two busy cores), and a wait that ends in silence is
    // paid only by the cases that expect it.
    const Received r = client_->Exchange(kTxData, TxPayload(5, value), c.atLeast > 0ms ? 1000ms : 500ms);
    const auto elapsed = Clock::now() - t0;
    // Matches ServeFrame: only silent, busy and not-ready skip the instrument, and every other
    // fault spoils a reply to work that was done.
    const bool carriedOut =
        c.fault != Fault::kSilent && c.fault != Fault::kBusy && c.fault != Fault::kNotReady;
    switch (c.seen) {
      case Seen::kNothing:
        EXPECT_EQ(r.bytes, 0u);
        break;
      case Seen::kCause:
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.command, kTxData);
        EXPECT_EQ(r.data, Bytes{c.cause});
        break;
      case Seen::kRejected:
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.bytes, c.lineBytes);
        break;
      case Seen::kReply:
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.command, kEcho);
        EXPECT_EQ(r.data.size(), c.dataSize);
        EXPECT_GE(elapsed, c.atLeast);
        break;
      case Seen::kRejectedThenReply: {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.bytes, c.lineBytes);
        const Received rest = client_->Receive();
        ASSERT_TRUE(rest.ok);
        EXPECT_EQ(rest.command, kEcho);
        break;
      }
    }
    EXPECT_EQ(sim_->Register(5) == value, carriedOut);

    const Received next = client_->Exchange(kTxData, TxPayload(6, value));
    ASSERT_TRUE(next.ok);
    EXPECT_EQ(next.command, kEcho);
    EXPECT_TRUE(next.data.empty());
    EXPECT_EQ(sim_->Register(6), value);
    // The log was cleared at the start of the round, so two entries are the faulty request and its
    // follow-up.
    EXPECT_EQ(sim_->Log().size(), 2u) << "the faulty request is logged too";
  }
}

TEST_F(SimTest, FaultLastsForItsCountOrUntilCleared) {
  Start();
  const auto cause = [&] {
    const Received r = client_->Exchange(kRxData, {0});
    EXPECT_TRUE(r.ok);
    return r.data.empty() ? -1 : r.data[0];
  };
  // Before the FPGA is loaded a register read is answered with cause 3;
  // busy shows as cause 2 instead.
  sim_->SetFault(Fault::kBusy, 2);
  EXPECT_EQ(cause(), 2);
  EXPECT_EQ(cause(), 2);
  // A count of 2 covers two requests; the third sees the instrument's own cause 3.
  EXPECT_EQ(cause(), 3);

  // The default count is -1, so busy stays on until replaced or cleared.
  sim_->SetFault(Fault::kBusy);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(cause(), 2);
  sim_->SetFault(Fault::kSilent, 1);  // replaces busy
  // The fault is silent, so the exchange simply runs out after 100 ms.
  EXPECT_FALSE(client_->Exchange(kRxData, {0}, 100ms).ok);
  // Cause 3 here shows silent consumed its single use and busy did not come back.
  EXPECT_EQ(cause(), 3);
  sim_->SetFault(Fault::kBusy);
  sim_->Clear();
  EXPECT_EQ(cause(), 3);
}

TEST_F(SimTest, UnplugHangsUpAndPlugComesBackAtTheSameLink) {
  Start();
  const std::string first = sim_->SlavePath();
  EXPECT_EQ(ReadLink(link_), first);

  // Watched from the moment the hang-up shows: a client reconnecting at once
  // must not find the link, which would reach whatever pseudo-terminal the
  // kernel hands out next under the freed number.
  bool hungUp = false;
  // Starts true, so the check fails unless the watcher actually saw the link gone.
  bool linkAtHangUp = true;
  std::thread watcher([&] {
    hungUp = client_->HungUp(10000ms);
    linkAtHangUp = Exists(link_);
  });
  // Unplug returns only once the serving thread has removed the link and closed the master.
  sim_->Unplug();
  watcher.join();
  EXPECT_FALSE(sim_->Plugged());
  EXPECT_TRUE(hungUp);
  EXPECT_FALSE(linkAtHangUp) << "the link must go before the device, not point at a freed pty";
  EXPECT_FALSE(Exists(link_));
  // Closes the client's end of the pseudo-terminal that is gone.
  client_.reset();

  sim_->Plug();
  EXPECT_TRUE(sim_->Plugged());
  // The new slave path may differ from the first one; the link follows it.
  EXPECT_EQ(ReadLink(link_), sim_->SlavePath());
  client_ = std::make_unique<RawClient>(link_);
  ASSERT_TRUE(client_->IsOpen());
  const Received r = client_->Exchange(kEcho, {3, 4});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.data, (Bytes{3, 4}));
}

TEST_F(SimTest, ClientsComeAndGo) {
  Start();
  for (int i = 0; i < 3; ++i) {
    // Between clients the master reports a hang-up. The serving thread keeps looking every 10 ms
    // until the next client opens the slave side.
    client_ = std::make_unique<RawClient>(link_);
    ASSERT_TRUE(client_->IsOpen());
    const Received r = client_->Exchange(kEcho, {uint8_t(i)});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.data, Bytes{uint8_t(i)});
    client_.reset();
  }
}

TEST_F(SimTest, PacedExchangeTakesAtLeastItsWireTime) {
  Options options = DefaultOptions();
  options.baud = 115200;
  Start(options);
  Load();
  struct Case {
    const char* what;
    uint8_t command;
    Bytes payload;
    Bytes reply;
  };
  const Case cases[] = {
      {"register write", kTxData, TxPayload(4, 150), EncodeRequest(kEcho, {})},
      {"echo of 200 bytes", kEcho, Bytes(200, 0xC0), EncodeRequest(kEcho, Bytes(200, 0xC0))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t lineBytes = EncodeRequest(c.command, c.payload).size() + c.reply.size();
    // For the register write, 13 line bytes are 130 bits, which takes 130e9 / 115200 = 1,128,472
    // ns, or about 1.13 ms.
    const auto wire = std::chrono::nanoseconds(lineBytes * 10 * 1000000000ull / 115200);
    const auto t0 = Clock::now();
    const Received r = client_->Exchange(c.command, c.payload);
    const auto elapsed = Clock::now() - t0;
    ASSERT_TRUE(r.ok);
    EXPECT_GE(elapsed, wire) << lineBytes << " bytes";
  }
  // Checks the 13 used above: the encoded write is 9 bytes, and its reply C0 02 00 CRC is 4 more.
  EXPECT_EQ(EncodeRequest(kTxData, TxPayload(4, 150)).size() + 4, 13u);
}

TEST_F(SimTest, StopInterruptsAPendingReplyAndRemovesTheLink) {
  Start();
  // A 10-second delay on every reply, which leaves the serving thread waiting inside Send.
  sim_->SetFault(Fault::kLate, -1, 10000);
  ASSERT_TRUE(client_->Send(kEcho, {}));
  // A request is logged before its reply is scheduled, so once it shows here the long wait is
  // starting or under way.
  ASSERT_TRUE(sim_->WaitForRequests(1, 5000ms));
  const auto t0 = Clock::now();
  sim_->Stop();
  // Stop's write to the wake-up fd ends the reply wait early, well before the 10 seconds.
  EXPECT_LT(Clock::now() - t0, 1000ms);
  EXPECT_FALSE(Exists(link_));
  EXPECT_TRUE(client_->HungUp(1000ms));
}

TEST(SimLink, StaleLinkIsReplacedAndOtherFilesAreRefused) {
  ScratchFolder dir;
  const std::string link = dir.path() + "/COM1";
  {
    // A dangling link counts as stale, and Start replaces it in one rename.
    ASSERT_EQ(symlink("/dev/pts/no-such-slave", link.c_str()), 0);
    Options options;
    options.linkPath = link;
    Simulator sim(options);
    ASSERT_TRUE(sim.Start());
    EXPECT_EQ(ReadLink(link), sim.SlavePath());
  }
  // The destructor calls Stop, which removes the link because it still points at the slave path it
  // was given.
  EXPECT_FALSE(Exists(link)) << "the destructor stops and removes the link";

  // A regular file at the link path must be refused and left as it was.
  std::ofstream(link) << "keep me";
  Options options;
  options.linkPath = link;
  Simulator sim(options);
  std::string error;
  EXPECT_FALSE(sim.Start(&error));
  EXPECT_NE(error.find(link), std::string::npos) << error;
  std::string kept;
  // Reading with >> stops at the first space, so only "keep" is read.
  std::ifstream(link) >> kept;
  EXPECT_EQ(kept, "keep");
}

TEST(SimFaults, NamesRoundTrip) {
  const char* names[] = {"silent",  "busy", "not-ready", "bad-crc", "truncated",
                         "garbage", "slow", "late",      "long"};
  for (const char* name : names) {
    Fault fault;
    ASSERT_TRUE(ParseFault(name, &fault)) << name;
    EXPECT_STREQ(FaultName(fault), name);
  }
  Fault fault;
  // Names match exactly, so a different case is not accepted.
  EXPECT_FALSE(ParseFault("Busy", &fault));
  EXPECT_FALSE(ParseFault("", &fault));
}

}  // namespace
}  // namespace ombrix::sim
