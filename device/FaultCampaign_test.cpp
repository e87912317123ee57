// Every fault the simulated instrument can show, against every kind of
// request, through the exported functions of libOmbrixP32.so over a
// pseudo-terminal; then unplug/replug cycles under polling.
//
// For each fault and request: no crash, the call returns within a sanity
// bound, the result and the error text are the ones the library's rules
// give, and the first request after the fault has cleared succeeds.
//
// The library holds one global port state: each case closes the port again.
#include "ombrix.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "link/Frame.h"
#include "sim/Simulator.h"
#include "sim/TestInstrument.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ombrix::sim::Fault;
using ombrix::sim::Simulator;
using ombrix::sim::testkit::InstrumentOnLink;

constexpr const char* kIoError = "IO error: device not responding";
// What the simulator reports about itself in these tests: short, so that a
// reply paced byte by byte stays short too.
constexpr const char* kInfoText = "Ombrix-5 test";
// A known error text recorded before each case, so that "unchanged" shows.
constexpr const char* kMarker = "Set channel mode error: invalid parameters.";
constexpr int32_t kRegister = 19;
constexpr int32_t kPresetValue = 5;

std::string LastError() {
  const char* text = nullptr;
  Ombrix_GetLastError(&text);
  return text != nullptr ? text : "(null)";
}

// An image of three chunks (200, 200, 50 bytes): uploads that every reply
// slows down stay short with it.
std::vector<uint8_t> SmallImage() {
  std::vector<uint8_t> image(450);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 37 + 0xC0);
  return image;
}

enum class Kind { kWrite, kRead, kInfo, kUpload };

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kWrite:
      return "write";
    case Kind::kRead:
      return "read";
    case Kind::kInfo:
      return "info";
    case Kind::kUpload:
      return "upload";
  }
  return "?";
}

// What one request came to.
struct Outcome {
  bool ok = false;
  std::string error;
  std::string info;  // the information text, for an information request
  int32_t value = 0;
  Clock::duration took{};
};

// The route to the simulator: a serial port name or a USB index, each
// pointed at the pseudo-terminal through its variable.
struct Route {
  const char* variable;
  int32_t port;
};

// GoogleTest's messages name a route by its variable, not by its bytes.
void PrintTo(const Route& route, std::ostream* out) { *out << route.variable; }

// How the instrument misbehaves in one case.
enum class Action {
  kFault,         // a simulator fault for the request (for all of an upload)
  kUnplugDuring,  // the instrument goes away while the library waits for it
  kResetBefore,   // the instrument is power-cycled before the request
};

// The expected outcome of one request kind. `error` nullptr: the error text
// stays as it was; `info` nullptr: the model name starts the information.
struct Expect {
  bool ok;
  const char* error;
  const char* info = nullptr;
};

struct Row {
  const char* name;
  Action action;
  Fault fault;
  int arg;
  bool slow;   // replies wait on time-outs or pacing: upload the small image
  bool stale;  // the instrument goes on sending after the library gave up
  Expect write, read, info, upload;
  bool loadedAfterUpload;  // the instrument holds the image after the faulted upload
};

const Expect kOk{true, nullptr};
const Expect kIo{false, kIoError};

// clang-format off
const Row kRows[] = {
    // name             action                  fault             arg  slow   stale  write                                              read                                               info                      upload                                                   loaded
    {"silent",          Action::kFault,         Fault::kSilent,    0,   true,  false, kIo,                                               kIo,                                               kIo,                      kIo,                                                     false},
    {"busy",            Action::kFault,         Fault::kBusy,      0,   false, false, {false, "Tx data error: device busy."},            {false, "Rx data error: device busy."},            {true, nullptr, "\x02"},  {false, "Tx FPGA config error: device busy."},           false},
    {"not-ready",       Action::kFault,         Fault::kNotReady,  0,   false, false, {false, "Tx data error: device not ready."},       {false, "Rx data error: device not ready."},       {true, nullptr, "\x03"},  {false, "Tx FPGA config error: device not ready."},      false},
    // The damaged replies still carried the progress bytes, so the upload
    // sees the final "complete" although no reply passed its check.
    {"bad-crc",         Action::kFault,         Fault::kBadCrc,    0,   false, false, kIo,                                               kIo,                                               kIo,                      {true, kIoError},                                        true},
    {"truncated",       Action::kFault,         Fault::kTruncated, 0,   true,  false, kIo,                                               kIo,                                               kIo,                      {true, kIoError},                                        true},
    // Past the decoder's hunt limit every reply is lost: the instrument
    // completes the upload, the library cannot know it.
    {"garbage-600",     Action::kFault,         Fault::kGarbage,   600, false, false, kIo,                                               kIo,                                               kIo,                      kIo,                                                     true},
    {"slow-20ms",       Action::kFault,         Fault::kSlow,      20,  true,  false, kOk,                                               kOk,                                               kOk,                      kOk,                                                     true},
    {"slow-150ms",      Action::kFault,         Fault::kSlow,      150, true,  true,  kIo,                                               kIo,                                               kIo,                      kIo,                                                     false},
    {"late-50ms",       Action::kFault,         Fault::kLate,      50,  true,  false, kOk,                                               kOk,                                               kOk,                      kOk,                                                     true},
    {"late-150ms",      Action::kFault,         Fault::kLate,      150, true,  true,  kIo,                                               kIo,                                               kIo,                      kIo,                                                     false},
    {"long",            Action::kFault,         Fault::kLong,      0,   false, false, kOk,                                               kOk,                                               kOk,                      kOk,                                                     true},
    {"unplug",          Action::kUnplugDuring,  Fault::kSlow,      80,  false, false, kIo,                                               kIo,                                               kIo,                      kIo,                                                     false},
    // Registers live in the FPGA: after a power cycle they are refused
    // until the image is uploaded again.
    {"reset",           Action::kResetBefore,   Fault::kSilent,    0,   false, false, {false, "Tx data error: device not ready."},       {false, "Rx data error: device not ready."},       kOk,                      kOk,                                                     true},
};
// clang-format on

// Sanity limits, not speed targets: a request waits at most 100 ms per
// reply byte, an upload offers every chunk once.
constexpr auto kRequestBound = 3s;
constexpr auto kUploadBound = 30s;

struct Case {
  Route route;
  Row row;
  Kind kind;
};

// "OMBRIX_COM1 busy write": how a failure message names its case.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.route.variable << ' ' << c.row.name << ' ' << KindName(c.kind);
}

class FaultCampaign : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ombrix::sim::Options options;
    options.info = kInfoText;
    // The built-in 64 KiB image for uploads that run at full speed, a small
    // one for everything else (the registers only need some image loaded).
    const bool builtin = GetParam().kind == Kind::kUpload && !GetParam().row.slow;
    image_ = builtin ? ombrix::sim::BuiltinImage() : SmallImage();
    options.image = image_;
    instrument_ = std::make_unique<InstrumentOnLink>(GetParam().route.variable, options);
    ASSERT_TRUE(instrument_->Started()) << instrument_->Error();
    sim_ = &instrument_->Sim();
  }

  void TearDown() override {
    Ombrix_ClosePort();
    instrument_.reset();
  }

  int32_t Port() const { return GetParam().route.port; }

  bool Upload() { return Ombrix_ConfigFPGA(image_.data(), static_cast<int32_t>(image_.size())); }

  // The request of this case's kind, timed.
  Outcome Request(Kind kind, int32_t writeValue) {
    Outcome out;
    const auto start = Clock::now();
    switch (kind) {
      case Kind::kWrite:
        out.ok = Ombrix_TxDat(kRegister, writeValue);
        break;
      case Kind::kRead:
        out.value = -1;
        out.ok = Ombrix_RxDat(kRegister, &out.value);
        break;
      case Kind::kInfo: {
        const char* info = nullptr;
        out.ok = Ombrix_GetInfo(&info);
        if (out.ok) {
          // Terminated within the 255 data bytes a reply can carry.
          EXPECT_LT(strnlen(info, 256), 256u);
          out.info = info;
        } else {
          EXPECT_EQ(info, nullptr);
        }
        break;
      }
      case Kind::kUpload:
        out.ok = Upload();
        break;
    }
    out.took = Clock::now() - start;
    out.error = LastError();
    return out;
  }

  // Checks a request that should have worked, and what it did.
  void ExpectWorked(Kind kind, const Outcome& out, int32_t writeValue) {
    ASSERT_TRUE(out.ok) << out.error;
    switch (kind) {
      case Kind::kWrite:
        EXPECT_EQ(sim_->Register(kRegister), static_cast<uint32_t>(writeValue));
        break;
      case Kind::kRead:
        EXPECT_EQ(out.value, static_cast<int32_t>(sim_->Register(kRegister)));
        break;
      case Kind::kInfo:
        EXPECT_EQ(out.info.rfind("Ombrix-5", 0), 0u) << out.info;
        break;
      case Kind::kUpload:
        EXPECT_TRUE(sim_->FpgaLoaded());
        break;
    }
  }

  // Takes the instrument's late bytes off the line while the library has
  // the port closed: an echo request goes out and every frame up to its
  // answer is read. When the answer is there, the instrument has nothing
  // left to send.
  void WaitUntilTheInstrumentIsQuiet() {
    const int fd = open(instrument_->Link().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    const uint8_t token[] = {'q', 'u', 'i', 'e', 't'};
    uint8_t frame[ombrix::link::kMaxEncodedSize];
    const std::size_t size = ombrix::link::EncodeFrame(0, 2, sizeof token, token, frame);
    ASSERT_EQ(write(fd, frame, size), static_cast<ssize_t>(size));

    struct Line {
      int fd;
      Clock::time_point deadline;
      static bool Read(void* self, uint8_t* byte) {
        auto* line = static_cast<Line*>(self);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(line->deadline - Clock::now());
        pollfd p{line->fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        return read(line->fd, byte, 1) == 1;
      }
    } line{fd, Clock::now() + 10s};
    bool answered = false;
    while (!answered && Clock::now() < line.deadline) {
      uint8_t address = 0, command = 0, length = 0, data[ombrix::link::kMaxData];
      if (ombrix::link::DecodeFrame(&Line::Read, &line, &address, &command, &length, data)) {
        answered = command == 2 && length == sizeof token && std::memcmp(data, token, sizeof token) == 0;
      }
    }
    close(fd);
    ASSERT_TRUE(answered) << "the instrument did not settle";
  }

  std::vector<uint8_t> image_;
  std::unique_ptr<InstrumentOnLink> instrument_;
  Simulator* sim_ = nullptr;
};

TEST_P(FaultCampaign, FaultThenRecovery) {
  const Row& row = GetParam().row;
  const Kind kind = GetParam().kind;
  const Expect expect = kind == Kind::kWrite  ? row.write
                        : kind == Kind::kRead ? row.read
                        : kind == Kind::kInfo ? row.info
                                              : row.upload;

  // A working instrument with its image loaded and a known register value.
  ASSERT_TRUE(Ombrix_AccessPort(Port()));
  ASSERT_TRUE(Ombrix_OpenPort(Port()));
  if (kind != Kind::kUpload) {
    ASSERT_TRUE(Upload()) << LastError();
    ASSERT_TRUE(Ombrix_TxDat(kRegister, kPresetValue)) << LastError();
  }
  ASSERT_FALSE(Ombrix_SetMode(1, 16));
  ASSERT_EQ(LastError(), kMarker);
  sim_->ClearLog();

  // ---- The fault ----
  std::thread unplugger;
  switch (row.action) {
    case Action::kFault:
      // One request, or every request of an upload.
      sim_->SetFault(row.fault, kind == Kind::kUpload ? -1 : 1, row.arg);
      break;
    case Action::kUnplugDuring: {
      // A single request: its reply crawls (under the time-out), so the
      // library is still reading when the instrument goes. An upload runs
      // at full speed and loses the instrument some chunks in.
      std::size_t requests = 50;
      if (kind != Kind::kUpload) {
        sim_->SetFault(row.fault, -1, row.arg);
        requests = 1;
      }
      unplugger = std::thread([this, requests] {
        if (sim_->WaitForRequests(requests, 10s)) sim_->Unplug();
      });
      break;
    }
    case Action::kResetBefore:
      sim_->Reset();
      break;
  }
  const int32_t faultedValue = 0x5A;
  const Outcome out = Request(kind, faultedValue);
  if (unplugger.joinable()) unplugger.join();
  sim_->Clear();

  EXPECT_LT(out.took, kind == Kind::kUpload ? kUploadBound : kRequestBound);
  EXPECT_EQ(out.ok, expect.ok) << out.error;
  EXPECT_EQ(out.error, expect.error ? expect.error : kMarker);
  if (kind == Kind::kInfo && out.ok) {
    if (expect.info) {
      EXPECT_EQ(out.info, expect.info);
    } else {
      EXPECT_EQ(out.info.rfind(kInfoText, 0), 0u) << out.info;
    }
  }
  if (kind == Kind::kRead) {
    // A failed read stores nothing; a successful one the preset value.
    EXPECT_EQ(out.value, out.ok ? kPresetValue : -1);
  }
  if (row.action == Action::kFault && (row.fault == Fault::kSilent || row.fault == Fault::kTruncated)) {
    // Each of these waited for the whole reply time-out (every chunk of an
    // upload, too).
    const int exchanges = kind == Kind::kUpload ? 4 : 1;
    EXPECT_GE(out.took, exchanges * 90ms);
  }
  if (kind == Kind::kUpload && row.action == Action::kFault && !row.stale) {
    // A failed or missing reply never stops an upload: every chunk went out.
    const std::size_t chunks = (image_.size() + 199) / 200;
    EXPECT_EQ(sim_->Log().size(), 1 + chunks);
    EXPECT_EQ(sim_->FpgaLoaded(), row.loadedAfterUpload);
  }

  // ---- Recovery ----
  if (row.stale) {
    // The instrument is still answering what the library gave up on; the
    // panel's next poll comes long after. Close, let it finish, reopen.
    Ombrix_ClosePort();
    WaitUntilTheInstrumentIsQuiet();
    ASSERT_TRUE(Ombrix_OpenPort(Port()));
  }
  if (row.action == Action::kUnplugDuring) {
    // While the instrument is away every request fails at once: the port
    // cannot be reopened, nothing is waited for.
    const Outcome away = Request(kind == Kind::kUpload ? Kind::kInfo : kind, 1);
    EXPECT_FALSE(away.ok);
    EXPECT_EQ(away.error, kIoError);
    EXPECT_LT(away.took, kRequestBound);
    sim_->Plug();
  }
  if (row.action == Action::kResetBefore && (kind == Kind::kWrite || kind == Kind::kRead)) {
    // Succeeding here means: once the image is uploaded again, the register
    // request works (the register itself started again from 0).
    ASSERT_TRUE(Upload()) << LastError();
    EXPECT_EQ(sim_->Register(kRegister), 0u);
  }
  const int32_t recoveredValue = 0x1234;
  const Outcome after = Request(kind, recoveredValue);
  ExpectWorked(kind, after, recoveredValue);
  EXPECT_LT(after.took, kind == Kind::kUpload ? kUploadBound : kRequestBound);

  std::printf(
      "[ figures  ] %-5s %-12s %-6s -> %s in %lld ms, \"%s\"; after: ok in %lld ms\n",
      GetParam().route.variable + 7, row.name, KindName(kind), out.ok ? "true " : "false",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(out.took).count()),
      out.error.c_str(),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(after.took).count()));
}

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (const Route route : {Route{"OMBRIX_COM1", 5}, Route{"OMBRIX_USB1", 1}}) {
    for (const Row& row : kRows) {
      for (Kind kind : {Kind::kWrite, Kind::kRead, Kind::kInfo, Kind::kUpload})
        cases.push_back({route, row, kind});
    }
  }
  return cases;
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name = std::string(info.param.route.port == 5 ? "COM1_" : "USB1_") + info.param.row.name + "_" +
                     KindName(info.param.kind);
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Table, FaultCampaign, ::testing::ValuesIn(AllCases()), CaseName);

// ---- Unplug and replug under polling ---------------------------------------

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    static_cast<void>(entry);
    ++count;
  }
  return count;
}

// Resident memory in KiB.
long ResidentKib() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib;
}

constexpr bool kAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

class UnplugCycles : public ::testing::TestWithParam<Route> {
 protected:
  void SetUp() override {
    instrument_ = std::make_unique<InstrumentOnLink>(GetParam().variable);
    ASSERT_TRUE(instrument_->Started()) << instrument_->Error();
    sim_ = &instrument_->Sim();
  }

  void TearDown() override {
    Ombrix_ClosePort();
    instrument_.reset();
  }

  // One poll as the front panel makes it: recognised when the information
  // text begins with the model name.
  static bool Poll() {
    const char* info = nullptr;
    return Ombrix_GetInfo(&info) && std::strncmp(info, "Ombrix-5", 8) == 0;
  }

  // Unplugs, polls until the loss shows and once more while the instrument
  // is away, plugs it back and polls: the first poll must recognise it.
  void Cycle(int n) {
    sim_->Unplug();
    EXPECT_FALSE(Poll()) << "cycle " << n;
    EXPECT_EQ(LastError(), kIoError) << "cycle " << n;
    EXPECT_FALSE(Poll()) << "cycle " << n;
    sim_->Plug();
    EXPECT_TRUE(Poll()) << "cycle " << n << ": " << LastError();
    sim_->ClearLog();
  }

  std::unique_ptr<InstrumentOnLink> instrument_;
  Simulator* sim_ = nullptr;
};

TEST_P(UnplugCycles, HundredCyclesLeakNothingAndRecogniseTheInstrumentEachTime) {
  ASSERT_TRUE(Ombrix_OpenPort(GetParam().port));
  ASSERT_TRUE(Poll()) << LastError();

  constexpr int kWarmUp = 10;
  constexpr int kCycles = 100;
  for (int n = 0; n < kWarmUp; ++n) Cycle(n);
  const std::size_t fdsBefore = OpenDescriptors();
  const long rssBefore = ResidentKib();
  const auto start = Clock::now();
  for (int n = 0; n < kCycles && !HasFailure(); ++n) Cycle(kWarmUp + n);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  const std::size_t fdsAfter = OpenDescriptors();
  const long rssAfter = ResidentKib();

  EXPECT_EQ(fdsAfter, fdsBefore);
  // The address sanitizer keeps freed memory in quarantine, so resident
  // memory grows under it whatever the code does: checked in plain builds.
  if (!kAddressSanitizer) {
    EXPECT_LE(rssAfter - rssBefore, 1024) << "KiB";
  }
  std::printf("[ figures  ] %s: %d cycles in %lld ms; descriptors %zu -> %zu; VmRSS %ld -> %ld KiB\n",
              GetParam().variable + 7, kCycles, static_cast<long long>(took.count()), fdsBefore, fdsAfter,
              rssBefore, rssAfter);
}

INSTANTIATE_TEST_SUITE_P(Routes, UnplugCycles,
                         ::testing::Values(Route{"OMBRIX_COM1", 5}, Route{"OMBRIX_USB1", 1}),
                         [](const ::testing::TestParamInfo<Route>& info) {
                           return std::string(info.param.port == 5 ? "COM1" : "USB1");
                         });

}  // namespace
