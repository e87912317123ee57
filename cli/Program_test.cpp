// ombrixctl run as a program against the simulated instrument: every
// command, units and their errors, the exit statuses, --json read back by a
// strict parser, nothing sent for a line with one bad word, a port held by
// another program, and watch across an unplug and a plug.
//
// The program runs from a folder of its own (a link to the built one), so
// that the front panel's settings it looks for beside itself are the
// test's; the setups go to a scratch XDG_CONFIG_HOME.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/CommandLine.h"
#include "cli/TestJson.h"
#include "device/Registers.h"
#include "handle/Generator.h"
#include "model/Setup.h"
#include "sim/Simulator.h"
#include "sim/TestInstrument.h"

namespace ombrix::cli {
namespace {

namespace fs = std::filesystem;
using ombrix::testing::Process;
using sim::Fault;
using sim::testkit::InstrumentOnLink;
using testkit::Ran;
using Words = std::vector<std::string>;
using namespace std::chrono_literals;

// Registers of channel n (1..5): delay 3n+1, duration 3n+2, mode 3n+3.
constexpr int kModeA = device::ModeRegister(1);

// A folder beside the test programs (bin/tests), so that the program can be
// linked into it rather than copied.
class ProgramFolder {
 public:
  ProgramFolder() {
    const fs::path tests = fs::read_symlink("/proc/self/exe").parent_path();
    std::string name = (tests / "cli-test-XXXXXX").string();
    if (mkdtemp(name.data()) == nullptr) return;
    root_ = name;
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "config");
    program_ = root_ / "bin" / "ombrixctl";
    std::error_code error;
    fs::create_hard_link(tests.parent_path() / "ombrixctl", program_, error);
    if (error) fs::copy_file(tests.parent_path() / "ombrixctl", program_, error);
    // The program finds its diagram module in ../lib... from its own folder.
    if (!error) fs::create_directory_symlink(tests.parent_path().parent_path() / "lib", root_ / "lib", error);
    if (error) root_.clear();
  }
  ~ProgramFolder() {
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }
  bool Ready() const { return !root_.empty(); }
  std::string Program() const { return program_.string(); }
  std::string Path(const std::string& name) const { return (root_ / name).string(); }

 private:
  fs::path root_;
  fs::path program_;
};

// Unsets environment variables until it goes out of scope; what they held
// then comes back.
class UnsetEnv {
 public:
  explicit UnsetEnv(std::vector<std::string> names) : names_(std::move(names)) {
    for (const std::string& name : names_) {
      const char* value = std::getenv(name.c_str());
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name.c_str());
    }
  }
  ~UnsetEnv() {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (saved_[i]) {
        setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
      } else {
        unsetenv(names_[i].c_str());
      }
    }
  }
  UnsetEnv(const UnsetEnv&) = delete;
  UnsetEnv& operator=(const UnsetEnv&) = delete;

 private:
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> saved_;
};

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

[[maybe_unused]] std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(instrument_.Started()) << instrument_.Error();
    ASSERT_TRUE(folder_.Ready());
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", folder_.Path("config").c_str(), 1), 0);
    unsetenv("OMBRIX_PORT");
    // An instrument with its image and every parameter at its default.
    std::string error;
    std::unique_ptr<handle::Generator> generator = handle::Generator::Open(Link(), &error);
    ASSERT_TRUE(generator) << error;
    const auto& image = sim::BuiltinImage();
    ASSERT_EQ(generator->LoadFpga(image.data(), image.size()), handle::Result::kOk);
    ASSERT_EQ(generator->Apply(model::PanelDefaults()), handle::Result::kOk);
    generator.reset();
    Sim().ClearLog();
  }
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }

  sim::Simulator& Sim() { return instrument_.Sim(); }
  const std::string& Link() const { return instrument_.Link(); }

  // ombrixctl with `words`, to its end.
  Ran Run(const Words& words) {
    Words argv{folder_.Program()};
    argv.insert(argv.end(), words.begin(), words.end());
    return testkit::RunProgram(argv);
  }
  // The same on the simulator's device.
  Ran RunOn(const Words& words) {
    Words all{"--device", Link()};
    all.insert(all.end(), words.begin(), words.end());
    return Run(all);
  }

  // The registers written, in order.
  std::vector<int> Writes() {
    std::vector<int> regs;
    for (const sim::Request& r : Sim().Log()) {
      if (r.command == device::kTxData && !r.data.empty()) regs.push_back(r.data[0]);
    }
    return regs;
  }

  // --json output read back: "path" -> Python's ascii() of the value.
  std::map<std::string, std::string> Parsed(const std::string& json) {
    const Ran parsed = testkit::FlattenJson(json);
    EXPECT_EQ(parsed.status, 0) << parsed.err << json;
    std::map<std::string, std::string> leaves;
    std::istringstream lines(parsed.out);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t equals = line.find('=');
      leaves[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return leaves;
  }

  InstrumentOnLink instrument_{"OMBRIX_COM1"};
  ProgramFolder folder_;
};

TEST_F(ProgramTest, SetWritesEachValueInTheOrderGivenWithItsUnit) {
  const Ran r = RunOn({"set", "delayA=1.5us", "delayB=200ns", "delayC=2ms", "delayD=0.001s",
                       "delayE=1.5\xC2\xB5s", "durationA=2.5", "period2=0.02", "dead1=125ns",
                       "sourceB=ext1-rise", "outputC=pulse-low", "enable2=off"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      r.out,
      "delayA = 1.50 us\ndelayB = 0.20 us\ndelayC = 2000.00 us\ndelayD = 1000.00 us\ndelayE = 1.50 us\n"
      "durationA = 2.50 us\nperiod2 = 0.02 us\ndead1 = 0.13 us\nsourceB = ext1-rise\noutputC = pulse-low\n"
      "enable2 = off\n");
  EXPECT_EQ(Writes(), (std::vector<int>{4, 7, 10, 13, 16, 5, 1, 2, 9, 12, 19}));
  const uint32_t expected[][2] = {{4, 150}, {7, 20}, {10, 200000}, {13, 100000}, {16, 150}, {5, 249},
                                  {1, 1},   {2, 13}, {9, 3},       {12, 9},      {19, 13}};
  for (const auto& [reg, raw] : expected)
    EXPECT_EQ(Sim().Register(static_cast<int>(reg)), raw) << "register " << reg;

  const Ran quiet = RunOn({"--quiet", "set", "delayA=3"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(Sim().Register(4), 300u);
}

TEST_F(ProgramTest, OneBadWordSendsNothing) {
  struct Case {
    Words words;
    const char* error;
  } cases[] = {
      {{"delayA=1", "delayB=20s"}, "delayB: 20000000 us is above 10000000 us"},
      {{"delayA=1", "delayB=1.5xs"}, "delayB: \"1.5xs\" is not a time (a number, with ns, us, ms or s)"},
      {{"delayA=1", "durationB=5ns"}, "durationB: 0.005 us is below 0.01 us"},
      {{"delayA=1", "delayQ=1"}, "unknown parameter \"delayQ\""},
      {{"delayA=1", "sourceB=sideways"}, "sourceB: \"sideways\" is not one of off, gen1, gen2"},
      {{"delayA=1", "enable1=maybe"}, "enable1: \"maybe\" is neither on nor off"},
      {{"delayA=1", "durationA"}, "\"durationA\" is not NAME=VALUE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Words words{"set"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const Ran r = RunOn(words);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind(std::string("ombrixctl: ") + c.error, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Sim().Log().empty()) << "the port is not even opened";
  }
  // Under --json the refusal is an object too.
  const Ran r = RunOn({"--json", "set", "delayA=1", "delayB=20s"});
  EXPECT_EQ(r.status, 2);
  const auto json = Parsed(r.out);
  EXPECT_EQ(json.at("error"), "'delayB: 20000000 us is above 10000000 us'");
  EXPECT_EQ(json.at("status"), "2");
  EXPECT_EQ(Sim().Register(4), 0u);
}

// A source or an output named alone keeps the other half of the channel's
// mode register, as the instrument holds it, or refuses when the register
// cannot tell, sending nothing.
TEST_F(ProgramTest, LoneSourceOrOutputKeepsTheOtherHalf) {
  struct Step {
    Words words;
    int status;
    uint32_t mode;           // channel A's mode register afterwards
    const char* stderrPart;  // "" for none
  } steps[] = {
      {{"outputA=pulse-low"}, 0, 1 | 8, ""},  // gen1 kept
      {{"sourceA=ext2-rise"}, 0, 5 | 8, ""},  // pulse-low kept
      {{"outputA=level-high"}, 0, 8, ""},     // a level carries no source
      {{"delayA=7", "sourceA=gen2"}, 2, 8, "sourceA: the instrument cannot tell channel A's output form"},
      {{"sourceA=gen2", "outputA=pulse-high"}, 0, 2, ""},
      {{"outputA=level-low"}, 0, 0, ""},
      {{"outputA=pulse-high"}, 0, 0, "outputA: the instrument holds no trigger source for channel A"},
      {{"sourceA=off"}, 0, 0, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.words.back());
    Sim().ClearLog();
    Words words{"set"};
    words.insert(words.end(), s.words.begin(), s.words.end());
    const Ran r = RunOn(words);
    EXPECT_EQ(r.status, s.status) << r.err;
    EXPECT_EQ(Sim().Register(kModeA), s.mode);
    if (s.stderrPart[0] == '\0') {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(s.stderrPart), std::string::npos) << r.err;
    }
    if (s.status != 0) {
      EXPECT_TRUE(Writes().empty()) << "refused: nothing written";
    }
  }
  EXPECT_EQ(Sim().Register(4), 0u) << "delayA of the refused line stayed";
}

TEST_F(ProgramTest, GetReadsBackAndJsonParsesBack) {
  ASSERT_EQ(RunOn({"set", "delayA=1.234", "sourceB=ext2-fall", "enable1=off"}).status, 0);
  const Ran text = RunOn({"get", "delayA", "SOURCEb", "enable1", "durationC"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "delayA = 1.23 us\nsourceB = ext2-fall\nenable1 = off\ndurationC = 1.00 us\n");

  const Ran all = RunOn({"--json", "get"});
  ASSERT_EQ(all.status, 0) << all.err;
  const auto json = Parsed(all.out);
  EXPECT_EQ(json.size(), std::size_t{model::kParameterCount} + 1) << all.out;  // and "port"
  EXPECT_EQ(json.at("port"), "'" + Link() + "'");
  EXPECT_EQ(json.at("delayA"), "1.23");
  EXPECT_EQ(json.at("period1"), "10.0");
  EXPECT_EQ(json.at("sourceB"), "'ext2-fall'");
  EXPECT_EQ(json.at("outputB"), "'pulse-high'");
  EXPECT_EQ(json.at("enable1"), "False");
  EXPECT_EQ(json.at("external2"), "True");

  const Ran set = RunOn({"--json", "set", "durationE=0.016", "outputD=level-high"});
  ASSERT_EQ(set.status, 0) << set.err;
  const auto written = Parsed(set.out);
  EXPECT_EQ(written.at("durationE"), "0.02");
  EXPECT_EQ(written.at("outputD"), "'level-high'");

  const Ran bad = RunOn({"get", "delayZ"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("unknown parameter \"delayZ\""), std::string::npos);
}

TEST_F(ProgramTest, RefusalsAndSilenceGiveStatus1WithTheLibrarysText) {
  Sim().SetFault(Fault::kBusy);
  const Ran busy = RunOn({"set", "delayA=1", "delayB=2"});
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(busy.err, "ombrixctl: delayA: Tx data error: device busy.\n");
  Sim().Clear();

  Sim().SetFault(Fault::kSilent);
  const Ran silent = RunOn({"--json", "info"});
  EXPECT_EQ(silent.status, 1);
  EXPECT_EQ(silent.err, "ombrixctl: IO error: device not responding\n");
  EXPECT_EQ(Parsed(silent.out).at("status"), "1");
  Sim().Clear();

  // No FPGA image: every register is refused, and the way out is named.
  Sim().Reset();
  struct Case {
    Words words;
    const char* error;
  } cases[] = {
      {{"set", "delayA=1"}, "ombrixctl: delayA: Tx data error: device not ready."},
      {{"get", "delayA"}, "ombrixctl: delayA: Rx data error: device not ready."},
      {{"set", "sourceA=gen2"},
       "ombrixctl: sourceA: cannot read outputA back to keep it: Rx data error: device not ready."},
  };
  for (const Case& c : cases) {
    const Ran r = RunOn(c.words);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(c.error) +
                         " The instrument has no FPGA image: load one with \"ombrixctl fpga FILE\".\n");
  }
}

// The handle's cause decides: status 3 with its words for a port that cannot
// be opened, 2 for a name that is no port; watch waits for a device that is
// away but not for one that another program holds.
TEST_F(ProgramTest, PortThatCannotBeOpenedGivesStatus3AndWhy) {
  // Another program holds the port: the same lock the serial layer takes.
  const int holder = open(Link().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  const std::string heldBy = " is in use by another program: pid " + std::to_string(getpid());
  const Ran busy = RunOn({"info"});
  EXPECT_EQ(busy.status, 3);
  EXPECT_EQ(busy.err.rfind("ombrixctl: " + Link() + " (" + Sim().SlavePath() + ")" + heldBy, 0), 0u)
      << busy.err;
  const Ran byName = Run({"--port", "com1", "set", "delayA=1"});
  EXPECT_EQ(byName.status, 3);
  EXPECT_EQ(byName.err.rfind("ombrixctl: com1 (" + Link() + ")" + heldBy, 0), 0u) << byName.err;
  const Ran watch = RunOn({"watch"});
  EXPECT_EQ(watch.status, 3);
  EXPECT_NE(watch.err.find(heldBy), std::string::npos) << watch.err;
  const Ran ports = Run({"ports"});
  EXPECT_EQ(ports.status, 0);
  EXPECT_NE(ports.out.find("COM1  " + Link() + "  not available\n"), std::string::npos) << ports.out;
  close(holder);
  EXPECT_TRUE(Sim().Log().empty());

  WriteFile(folder_.Path("plain-file"), "not a tty\n");
  struct Case {
    Words words;
    int status;
    std::string error;
  } cases[] = {
      {{"--device", folder_.Path("no-such-tty"), "info"},
       3,
       "ombrixctl: " + folder_.Path("no-such-tty") + ": no such device\n"},
      {{"--device", folder_.Path("plain-file"), "info"},
       3,
       "ombrixctl: " + folder_.Path("plain-file") + " is not a serial device\n"},
      {{"--device", folder_.Path("plain-file"), "watch"},
       3,
       "ombrixctl: " + folder_.Path("plain-file") + " is not a serial device\n"},
      {{"--port", "COM9", "info"},
       2,
       "ombrixctl: Unknown port \"COM9\": use COM1..COM4, USB1..USB4 or a device path\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const Ran r = Run(c.words);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.error);
  }
}

TEST_F(ProgramTest, PortComesFromTheEnvironmentOrThePanelOrIsAUsageError) {
  const Ran none = Run({"info"});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("no port named: use --port COM1..COM4|USB1..USB4, --device PATH, or OMBRIX_PORT"),
            std::string::npos)
      << none.err;

  ASSERT_EQ(setenv("OMBRIX_PORT", "COM1", 1), 0);
  const Ran env = Run({"info"});
  EXPECT_EQ(env.status, 0) << env.err;
  EXPECT_EQ(env.out.rfind("Ombrix-5", 0), 0u) << env.out;
  unsetenv("OMBRIX_PORT");

  // The panel's port, reached through the device path of its [Ports].
  WriteFile(folder_.Path("bin/Ombrix.ini"), "[General]\nPort=COM3\n[Ports]\nCOM3=" + Link() + "\n");
  unsetenv("OMBRIX_COM3");
  const Ran panel = Run({"--json", "info"});
  EXPECT_EQ(panel.status, 0) << panel.err;
  const auto json = Parsed(panel.out);
  EXPECT_EQ(json.at("port"), "'COM3'");
  EXPECT_EQ(json.at("info").rfind("'Ombrix-5", 0), 0u) << json.at("info");
}

// A time is reported as the instrument holds it, in whole 10 ns ticks, the
// same after set, in get and in JSON: 15 ns (the double a hair below
// 0.015 us) is held as one tick, 0.01 us, as the device library rounds it.
TEST_F(ProgramTest, TimesAreReportedAsTheInstrumentHoldsThem) {
  const Ran set = RunOn({"set", "delayA=15ns", "durationB=0.016us", "period1=0.125"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "delayA = 0.01 us\ndurationB = 0.02 us\nperiod1 = 0.13 us\n");
  EXPECT_EQ(Sim().Register(device::DelayRegister(1)), 1u) << "one tick";
  const Ran get = RunOn({"get", "delayA", "durationB", "period1"});
  ASSERT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, set.out);

  const Ran json = RunOn({"--json", "set", "delayA=15ns"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(Parsed(json.out).at("delayA"), "0.01");
  EXPECT_EQ(Parsed(RunOn({"--json", "get", "delayA"}).out).at("delayA"), "0.01");
}

// A setup file sends the registers of what it names, and nothing else.
TEST_F(ProgramTest, ApplySendsOnlyWhatTheFileNames) {
  struct Case {
    const char* text;
    std::vector<int> writes;            // the registers written, in order
    std::map<int, uint32_t> registers;  // afterwards
    const char* said;
  } cases[] = {
      {"[ChannelB]\nDelay=2.5\n", {device::DelayRegister(2)}, {{device::DelayRegister(2), 250}}, "1 write"},
      // A source alone keeps the pulse form the instrument holds (pulse-high).
      {"; trigger A from generator 2\n[ChannelA]\nMode=2\n", {kModeA}, {{kModeA, 2}}, "1 write"},
      // Two switches share one register; the others stay on.
      {"[Auto]\nEnable1=0\n[DeadTime]\nExternal2=0\n",
       {device::kEnableRegister},
       {{device::kEnableRegister, 0b0110}},
       "1 write"},
      {"[ChannelC]\nDuration=0.5\nDelay=1\n[Auto]\nPeriod2=20\n",
       {1, device::DelayRegister(3), device::DelayRegister(3) + 1},
       {{1, 1999}, {device::DelayRegister(3), 100}, {device::DelayRegister(3) + 1, 49}},
       "3 writes"},
  };
  const std::string file = folder_.Path("part.ini");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Sim().ClearLog();
    WriteFile(file, c.text);
    const Ran r = RunOn({"apply", file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Applied " + file + " (" + c.said + ")\n");
    EXPECT_EQ(Writes(), c.writes);
    for (const auto& [reg, raw] : c.registers) EXPECT_EQ(Sim().Register(reg), raw) << "register " << reg;
  }
  const Ran json = RunOn({"--json", "apply", file});
  EXPECT_EQ(Parsed(json.out).at("writes"), "3") << json.out;
  // A file name that is not UTF-8 is applied all the same, and named in the
  // document with U+FFFD for its bad byte.
  const std::string odd = folder_.Path("part\xff.ini");
  fs::rename(file, odd);
  const Ran named = RunOn({"--json", "apply", odd});
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(Parsed(named.out).at("applied"), "'" + folder_.Path("part") + "\\ufffd.ini'") << named.out;
}

// A file that does not parse is refused with its name, the line and the
// key, before the port is opened: the instrument sees nothing.
TEST_F(ProgramTest, ApplyRefusesAFileThatDoesNotParseAndSendsNothing) {
  struct Case {
    const char* text;
    const char* error;  // after "<file>:"
  } cases[] = {
      {"[ChannelA]\nDuration=1\nDelay=2,5\n", "3: [ChannelA] Delay=2,5: not a number"},
      {"[ChannelA]\nDelay=3.5us\n", "2: [ChannelA] Delay=3.5us: not a number"},
      {"[ChannelA]\nDelya=1\n", "2: [ChannelA] Delya=1: unknown key in [ChannelA]"},
      {"[ChanelA]\nDelay=1\n", "1: unknown section [ChanelA]"},
      {"[ChannelB]\nDelay=20000000\n", "2: [ChannelB] Delay=20000000: delayB: 20000000 us is above"},
      {"[ChannelB]\nMode=9\n", "2: [ChannelB] Mode=9: sourceB:"},
      {"[Shopping]\nMilk=1\n", "1: unknown section [Shopping]"},
  };
  const std::string file = folder_.Path("typo.ini");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(file, c.text);
    const Ran r = RunOn({"apply", file});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("ombrixctl: " + file + ":" + c.error, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  WriteFile(file, "; nothing but a comment\n");
  const Ran empty = RunOn({"--json", "apply", file});
  EXPECT_EQ(empty.status, 2);
  EXPECT_EQ(Parsed(empty.out).at("error"),
            "'" + file + " is not a setup file: it holds no instrument setting'");
  EXPECT_TRUE(Sim().Log().empty()) << "the port is not even opened";
}

TEST_F(ProgramTest, NamedSetups) {
  model::Setup setup;
  setup[*model::FindParameter("delayC")] = 3;
  setup[*model::FindParameter("sourceD")] = 6;  // ext2-fall
  setup[*model::FindParameter("enable1")] = 1;
  const std::string file = folder_.Path("bench.ini");
  model::SaveSetupFile(file, setup);

  EXPECT_EQ(Run({"setup", "save", "bench", file}).status, 0);
  EXPECT_EQ(Run({"setup", "list"}).out, "bench\n");
  EXPECT_EQ(Parsed(Run({"--json", "setup", "list"}).out).at("setups/0"), "'bench'");
  const Ran show = Run({"setup", "show", "bench"});
  EXPECT_EQ(show.status, 0);
  EXPECT_NE(show.out.find("\ndelayC = 3.00 us\n"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("\nsourceD = ext2-fall\n"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("\nsourceA = off\n"), std::string::npos)
      << "safe where the setup was: " << show.out;

  // A saved setup names every parameter: all 20 registers go out.
  Ran r = RunOn({"apply", "bench"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Applied bench (20 writes)\n");
  EXPECT_EQ(Writes(),
            (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
  EXPECT_EQ(Sim().Register(10), 300u);
  EXPECT_EQ(Sim().Register(15), 6u);
  EXPECT_EQ(Sim().Register(kModeA), 0u) << "source off";
  EXPECT_EQ(Sim().Register(device::kEnableRegister), 1u);

  EXPECT_EQ(Run({"setup", "delete", "bench"}).status, 0);
  EXPECT_EQ(Run({"setup", "list"}).out, "");

  // Refused names and unusable setups: status 2, nothing sent, the store as it was.
  WriteFile(folder_.Path("notes.txt"), "[Shopping]\nMilk=1\n");
  WriteFile(folder_.Path("far.ini"), "[ChannelB]\nDelay=20000000\n");
  ASSERT_EQ(Run({"setup", "save", "keep", file}).status, 0);
  Sim().ClearLog();
  struct Case {
    Words words;
    const char* error;
  } cases[] = {
      {{"apply", "bench"}, "no file and no saved setup named \"bench\""},
      {{"apply", "x y"},
       "\"x y\" is neither a setup file nor a setup name: Setup name \"x y\" may hold only"},
      {{"apply", "../x"}, "Cannot open file ../x"},
      {{"setup", "save", "../x", file}, "Setup name \"../x\""},
      {{"setup", "save", ".hidden", file}, "must not start with '.'"},
      {{"setup", "save", "keep", folder_.Path("notes.txt")}, "notes.txt:1: unknown section [Shopping]"},
      {{"setup", "save", "far", folder_.Path("far.ini")}, "far.ini:2: [ChannelB] Delay=20000000: delayB:"},
      {{"setup", "save", "panel", "--panel"}, "the front panel has no settings file"},
      {{"setup", "show", "gone"}, "no saved setup named \"gone\""},
      {{"setup", "delete", "a/b"}, "may hold only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const Ran bad = c.words[0] == "apply" ? RunOn(c.words) : Run(c.words);
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find(c.error), std::string::npos) << bad.err;
  }
  EXPECT_TRUE(Sim().Log().empty());
  EXPECT_EQ(Run({"setup", "list"}).out, "keep\n");
  EXPECT_NE(Run({"setup", "show", "keep"}).out.find("delayC = 3.00 us"), std::string::npos) << "unchanged";
}

// Without a file, setup save stores what the instrument holds (whatever
// another handle set), not the panel's settings; --panel stores those.
TEST_F(ProgramTest, SetupSaveWithoutAFileSavesTheSetupInForce) {
  WriteFile(folder_.Path("bin/Ombrix.ini"), "[ChannelA]\nDelay=4.5\n");
  {
    std::string error;
    const std::unique_ptr<handle::Generator> other = handle::Generator::Open(Link(), &error);
    ASSERT_TRUE(other) << error;
    ASSERT_EQ(other->Set(*model::FindParameter("delayC"), 3.004), handle::Result::kOk);
    ASSERT_EQ(other->Set(*model::FindParameter("sourceE"), 4), handle::Result::kOk);  // ext1-fall
  }
  Sim().ClearLog();
  const Ran r = RunOn({"setup", "save", "held"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Saved the setup in force on " + Link() + " as held\n");
  EXPECT_TRUE(Writes().empty()) << "read, not written";

  model::Setup expected = model::PanelDefaults();  // what SetUp sent
  expected[*model::FindParameter("delayC")] = 3;
  expected[*model::FindParameter("sourceE")] = 4;
  const model::Setup saved = model::LoadSetupFile(folder_.Path("config/Ombrix/setups/held.ini"));
  for (int i = 0; i < model::kParameterCount; ++i)
    EXPECT_EQ(saved[i], expected[i]) << model::ParameterAt(i).name;

  ASSERT_EQ(Run({"setup", "save", "panel", "--panel"}).status, 0);
  EXPECT_NE(Run({"setup", "show", "panel"}).out.find("delayA = 4.50 us"), std::string::npos);

  // An instrument that cannot be read: status 1 with the cause, nothing saved.
  Sim().Reset();
  const Ran unread = RunOn({"setup", "save", "blank"});
  EXPECT_EQ(unread.status, 1);
  EXPECT_EQ(unread.err.rfind("ombrixctl: setup save blank: cannot read the instrument's setup: ", 0), 0u)
      << unread.err;
  EXPECT_EQ(Run({"setup", "list"}).out, "held\npanel\n");
  Sim().SetFault(Fault::kSilent);
  EXPECT_EQ(RunOn({"setup", "save", "blank"}).status, 1);
  EXPECT_EQ(Run({"setup", "list"}).out, "held\npanel\n");
}

// Output that cannot be written fails the command, whatever it did.
TEST_F(ProgramTest, OutputThatCannotBeWrittenIsAFailure) {
  const Ran full = testkit::RunProgram(
      {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", folder_.Program(), "--json", "setup", "list"});
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.err.find("cannot write the output"), std::string::npos) << full.err;
}

// A setup documented without an instrument or a display.
TEST_F(ProgramTest, DiagramDrawsASetupIntoAPicture) {
  const std::string setup = folder_.Path("bench.ini");
  WriteFile(setup, "[ChannelA]\nDelay=1.5\nDuration=0.2\n");
  const std::string svg = folder_.Path("bench.svg");
  const Ran drawn = Run({"diagram", setup, "-o", svg});
#ifdef OMBRIX_HAVE_DIAGRAM
  ASSERT_EQ(drawn.status, 0) << drawn.err;
  EXPECT_NE(ReadFile(svg).find("<svg"), std::string::npos);
  {
    // Without a runtime folder Qt is given one of its own for the drawing:
    // no warning, and nothing left behind.
    const UnsetEnv unset({"XDG_RUNTIME_DIR", "TMPDIR"});
    fs::create_directories(folder_.Path("tmp"));
    setenv("TMPDIR", folder_.Path("tmp").c_str(), 1);
    const Ran quiet = Run({"diagram", setup, "-o", folder_.Path("quiet.png")});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    EXPECT_TRUE(fs::is_empty(folder_.Path("tmp")));
  }
  EXPECT_EQ(Run({"diagram", setup, "--output", folder_.Path("bench.gif")}).status, 2);
#endif
  EXPECT_EQ(Run({"diagram", setup}).status, 2) << "no picture file named";

  // No folder is made for the picture, and nothing is asked of the
  // instrument before the folder is known to be there.
  WriteFile(folder_.Path("plain"), "");
  for (const std::string& out : {folder_.Path("no/such/x.png"), folder_.Path("plain/x.svg")}) {
    const Ran refused = RunOn({"diagram", "-o", out});
    EXPECT_EQ(refused.status, 2) << out;
    EXPECT_NE(refused.err.find("ombrixctl: diagram: " + out.substr(0, out.find_last_of('/')) + ": "),
              std::string::npos)
        << refused.err;
  }
  EXPECT_FALSE(fs::exists(folder_.Path("no")));
  EXPECT_TRUE(Sim().Log().empty());

  // A window of time: another picture, drawn the same each time; a window
  // that is none, or a time that is none, is refused before anything is drawn.
#ifdef OMBRIX_HAVE_DIAGRAM
  const std::string window = folder_.Path("window.svg"), again = folder_.Path("again.svg");
  ASSERT_EQ(Run({"diagram", setup, "-o", window, "--from", "1us", "--to", "2us"}).status, 0);
  ASSERT_EQ(Run({"diagram", setup, "-o", again, "--from=1000ns", "--to=0.002ms"}).status, 0);
  EXPECT_EQ(ReadFile(window), ReadFile(again));
  EXPECT_NE(ReadFile(window), ReadFile(svg));
  // Its axis is labelled 1, 1.2, .. 2 (us); the whole diagram's stops at 1.
  EXPECT_NE(ReadFile(window).find(">1.2<"), std::string::npos);
  EXPECT_EQ(ReadFile(svg).find(">1.2<"), std::string::npos);
#endif
  for (const Words& refused : {Words{"--from", "2us", "--to", "1us"}, Words{"--from", "1us", "--to", "1us"},
                               Words{"--from", "soon", "--to", "1us"}, Words{"--from", "0"}}) {
    Words words = {"diagram", setup, "-o", folder_.Path("refused.svg")};
    words.insert(words.end(), refused.begin(), refused.end());
    const Ran ran = Run(words);
    EXPECT_EQ(ran.status, 2) << refused[1];
    EXPECT_EQ(ran.err.rfind("ombrixctl: ", 0), 0u) << ran.err;
  }
  EXPECT_FALSE(fs::exists(folder_.Path("refused.svg")));

  // Without its drawing module the program says so; nothing else needs it.
  fs::remove(folder_.Path("lib"));
  const Ran missing = Run({"diagram", setup, "-o", folder_.Path("other.svg")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("the timing diagram module cannot be loaded"), std::string::npos) << missing.err;
  EXPECT_EQ(Run({"--version"}).status, 0);
  EXPECT_TRUE(Sim().Log().empty());
}

// Without a setup, diagram draws what the instrument holds: the same picture
// as the setup in force saved and drawn from its file.
TEST_F(ProgramTest, DiagramWithoutASetupDrawsTheInstrument) {
#ifdef OMBRIX_HAVE_DIAGRAM
  ASSERT_EQ(RunOn({"set", "delayB=2.5", "durationB=0.7", "sourceC=ext1-rise"}).status, 0);
  ASSERT_EQ(RunOn({"setup", "save", "held"}).status, 0);
  Sim().ClearLog();
  const std::string live = folder_.Path("live.svg"), saved = folder_.Path("saved.svg");
  const Ran drawn = RunOn({"diagram", "-o", live});
  ASSERT_EQ(drawn.status, 0) << drawn.err;
  EXPECT_EQ(drawn.out, "Drew the setup in force on " + Link() + " into " + live + "\n");
  EXPECT_TRUE(Writes().empty()) << "read, not written";
  ASSERT_EQ(Run({"diagram", "held", "-o", saved}).status, 0);
  EXPECT_NE(ReadFile(live).find("<svg"), std::string::npos);
  EXPECT_EQ(ReadFile(live), ReadFile(saved));
  WriteFile(folder_.Path("panel.ini"), "[ChannelB]\nDelay=9\n");
  ASSERT_EQ(Run({"diagram", folder_.Path("panel.ini"), "-o", saved}).status, 0);
  EXPECT_NE(ReadFile(live), ReadFile(saved)) << "a different setup draws differently";

  Sim().Reset();
  const Ran unread = RunOn({"diagram", "-o", folder_.Path("none.svg")});
  EXPECT_EQ(unread.status, 1);
  EXPECT_EQ(unread.err.rfind("ombrixctl: diagram: cannot read the instrument's setup: ", 0), 0u)
      << unread.err;
  EXPECT_FALSE(fs::exists(folder_.Path("none.svg")));
#endif
  EXPECT_EQ(Run({"diagram", "-o", folder_.Path("x.svg")}).status, 2) << "no setup and no port";
}

TEST_F(ProgramTest, FpgaUploadsOnlyWhenAsked) {
  const std::string image = folder_.Path("image.fpga");
  const auto& builtin = sim::BuiltinImage();
  WriteFile(image, std::string(builtin.begin(), builtin.end()));
  WriteFile(folder_.Path("empty.fpga"), "");

  Sim().Reset();
  EXPECT_EQ(RunOn({"set", "delayA=1"}).status, 1);
  EXPECT_FALSE(Sim().FpgaLoaded()) << "no command but fpga uploads";
  const Ran r = RunOn({"fpga", image});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Sim().FpgaLoaded());
  EXPECT_EQ(r.out, "Loaded FPGA image " + image + " (65536 bytes), the safe setup sent\n");
  EXPECT_EQ(r.err, "") << "no progress bar off a terminal";

  Sim().ClearLog();
  const Ran empty = RunOn({"fpga", folder_.Path("empty.fpga")});
  EXPECT_EQ(empty.status, 2);
  EXPECT_NE(empty.err.find("empty.fpga is empty: no FPGA image"), std::string::npos) << empty.err;
  const Ran missing = RunOn({"fpga", folder_.Path("none.fpga")});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("Cannot open file " + folder_.Path("none.fpga")), std::string::npos)
      << missing.err;
  EXPECT_TRUE(Sim().Log().empty());
  EXPECT_TRUE(Sim().FpgaLoaded()) << "the loaded image stays";

  WriteFile(folder_.Path("wrong.fpga"), std::string(1000, '\x5A'));
  const Ran wrong = RunOn({"fpga", folder_.Path("wrong.fpga")});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("ombrixctl: fpga " + folder_.Path("wrong.fpga") + ": Tx FPGA config error"),
            std::string::npos)
      << wrong.err;
}

// A name without a folder is looked for in the current folder, beside the
// panel's settings (the program's folder here), then in the data folder; a
// missing one names every place.
TEST_F(ProgramTest, FpgaLooksForABareNameInTheCurrentFolderFirst) {
  const auto& builtin = sim::BuiltinImage();
  fs::create_directories(folder_.Path("cwd"));
  fs::create_directories(folder_.Path("data"));
  WriteFile(folder_.Path("data/data.fpga"), std::string(builtin.begin(), builtin.end()));
  WriteFile(folder_.Path("bin/beside.fpga"), std::string(builtin.begin(), builtin.end()));
  WriteFile(folder_.Path("cwd/beside.fpga"), std::string(1000, '\x5A'));  // refused if sent
  const fs::path before = fs::current_path();
  fs::current_path(folder_.Path("cwd"));
  const std::string cwd = fs::current_path().string();
  ASSERT_EQ(setenv("OMBRIX_DATA_DIR", folder_.Path("data").c_str(), 1), 0);

  const Ran data = RunOn({"fpga", "data.fpga"});
  EXPECT_EQ(data.status, 0) << data.err;
  EXPECT_EQ(data.out,
            "Loaded FPGA image " + folder_.Path("data/data.fpga") + " (65536 bytes), the safe setup sent\n");
  const Ran first = RunOn({"fpga", "beside.fpga"});
  EXPECT_EQ(first.status, 1) << "the current folder's image went out: " << first.err;
  fs::remove(cwd + "/beside.fpga");
  const Ran beside = RunOn({"fpga", "beside.fpga"});
  EXPECT_EQ(beside.status, 0) << beside.err;
  EXPECT_NE(beside.out.find(folder_.Path("bin/beside.fpga")), std::string::npos) << beside.out;

  Sim().ClearLog();
  const Ran missing = RunOn({"fpga", "none.fpga"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "ombrixctl: Cannot open file " + cwd +
                             "/none.fpga: No such file or directory; also looked for " +
                             folder_.Path("bin/none.fpga") + " and " + folder_.Path("data/none.fpga") + "\n");
  EXPECT_TRUE(Sim().Log().empty()) << "nothing sent";

  unsetenv("OMBRIX_DATA_DIR");
  fs::current_path(before);
}

TEST_F(ProgramTest, FpgaShowsProgressOnATerminal) {
  const std::string image = folder_.Path("image.fpga");
  const auto& builtin = sim::BuiltinImage();
  WriteFile(image, std::string(builtin.begin(), builtin.end()));
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Process p({folder_.Program(), "--device", Link(), "fpga", image}, slave);
  close(slave);
  ASSERT_TRUE(p.Running());
  const int status = p.Wait();
  // The terminal's side holds what the program wrote to standard error.
  std::string shown;
  char buffer[4096];
  for (;;) {
    pollfd fd{master, POLLIN, 0};
    if (poll(&fd, 1, 0) != 1) break;
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    shown.append(buffer, static_cast<std::size_t>(n));
  }
  close(master);
  EXPECT_EQ(status, 0);
  EXPECT_NE(shown.find("FPGA [#"), std::string::npos) << shown;
  EXPECT_NE(shown.find("] 100%"), std::string::npos) << shown;
}

TEST_F(ProgramTest, WatchFollowsUnplugAndPlugAndEndsOnSigint) {
  // Started while the device is away: it waits for it rather than failing.
  Sim().Unplug();
  Process watch({folder_.Program(), "--device", Link(), "watch"});
  ASSERT_TRUE(watch.Running());
  ASSERT_TRUE(watch.ReadUntil("OFF LINE", 10s)) << watch.Out();
  Sim().Plug();
  ASSERT_TRUE(watch.ReadUntil("Ombrix-5", 10s)) << watch.Out();
  Sim().Unplug();
  ASSERT_TRUE(watch.ReadUntil("OFF LINE", 10s)) << watch.Out();
  Sim().Plug();
  ASSERT_TRUE(watch.ReadUntil("Ombrix-5", 10s)) << watch.Out();
  watch.Signal(SIGINT);
  EXPECT_EQ(watch.Wait(), 0) << watch.Err();
  EXPECT_EQ(watch.Err(), "");
  // One line per change: off line, recognised, off line, recognised.
  EXPECT_EQ(std::count(watch.Out().begin(), watch.Out().end(), '\n'), 4) << watch.Out();
}

TEST_F(ProgramTest, InfoPortsVersionAndHelp) {
  const Ran info = RunOn({"info"});
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(info.out.rfind("Ombrix-5", 0), 0u);
  EXPECT_EQ(Parsed(RunOn({"--json", "info"}).out).at("info"),
            "'" + info.out.substr(0, info.out.size() - 1) + "'");

  const Ran ports = Run({"--json", "ports"});
  EXPECT_EQ(ports.status, 0);
  const auto json = Parsed(ports.out);
  for (int i = 0; i < 8; ++i) {
    const std::string row = "ports/" + std::to_string(i);
    if (json.at(row + "/name") != "'COM1'") continue;
    EXPECT_EQ(json.at(row + "/device"), "'" + Link() + "'");
    EXPECT_EQ(json.at(row + "/available"), "True");
  }

  EXPECT_EQ(Run({"--version"}).out.rfind("ombrixctl 1.", 0), 0u);
  const Ran help = Run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, UsageText());
  std::size_t used = 0;
  EXPECT_EQ(Run({"help", "setup", "save"}).out, CommandHelp(*FindCommand({"setup", "save"}, &used)));
  // The first word of several commands: the help of each of them.
  const Ran setupHelp = Run({"help", "setup"});
  EXPECT_EQ(setupHelp.status, 0) << setupHelp.err;
  EXPECT_EQ(setupHelp.out, GroupHelp("setup"));
  for (const char* second : {"save", "list", "show", "delete"})
    EXPECT_NE(setupHelp.out.find(CommandHelp(*FindCommand({"setup", second}, &used))), std::string::npos)
        << second;
  EXPECT_EQ(Run({"help", "setup", "frob"}).status, 2);
  const Ran unknown = Run({"help", "frob"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("no command \"frob\""), std::string::npos);
  EXPECT_EQ(Run({"frob"}).status, 2);
}

}  // namespace
}  // namespace ombrix::cli
