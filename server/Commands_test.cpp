// The command set against a recording backend: the table walked for every
// parameter command and unit, header paths, parameter conversion errors,
// the error queue and the status registers.
#include "server/Commands.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/SetupStore.h"

namespace ombrix::server {
namespace {

using handle::Result;

// Stands in for the instrument and the setup store. It records each Set call, counts Apply calls,
// keeps named setups in a std::map and models image loads as one success flag per load. Its fields
// are public so that a test can flip connection, readiness, refusal, store failure and load timing
// between lines.
class FakeBackend : public Backend {
 public:
  model::Setup Current() const override { return setup; }
  bool Connected() const override { return connected; }
  std::string Info() const override { return connected ? "Ombrix-5 pulse generator, FPGA ok" : ""; }
  std::string Serial() const override { return serial; }
  Readiness State() const override { return state; }
  // Gives text only while disconnected, so the -330 self-test entry checked later carries it after
  // "Self-test failed;".
  std::string Problem() const override { return connected ? "" : "IO error: device not responding"; }

  // Records the call before any check, so `sets` also shows attempts that the range check turns
  // back. A range failure leaves `setup` alone and returns kRange. With `refuse` set, the value is
  // stored yet kDevice is returned, as the Backend contract describes for a refused change.
  Result Set(int index, double value, std::string* error) override {
    sets.push_back({index, value});
    const std::string complaint = model::CheckValue(index, value);
    if (!complaint.empty()) {
      *error = complaint;
      return Result::kRange;
    }
    setup[index] = value;
    if (refuse) *error = "Tx data error: device busy.";
    return refuse ? Result::kDevice : Result::kOk;
  }
  Result Apply(const model::Setup& s, std::string* error) override {
    // Counts every call, including those whose setup fails validation. The recall test can
    // therefore prove that an out-of-range stored setup never reaches Apply.
    ++applies;
    const std::string complaint = model::Validate(s);
    if (!complaint.empty()) {
      *error = complaint;
      return Result::kRange;
    }
    setup = s;
    return Result::kOk;
  }
  // An image load ends when it is waited for, unless `loadsEndAtOnce`.
  uint64_t StartReconfigure() override {
    // The operation number is the load's 1-based position, so the first load is 1 and Finish looks
    // it up at operation - 1. The flag records whether the instrument was connected when the load
    // began.
    loading.push_back(connected);
    return loading.size();
  }
  bool Finish(uint64_t operation, bool wait, Result* result, std::string* error) override {
    // With `loadsEndAtOnce` false, a poll without waiting reports the load as still running.
    // `waited` counts only the waiting calls that get past this line.
    if (!wait && !loadsEndAtOnce) return false;
    waited += wait ? 1 : 0;
    // A successful load leaves `result` and `error` as the caller passed them. An operation number
    // this fake never handed out makes `at` throw.
    if (loading.at(operation - 1)) return true;
    *result = Result::kNoReply;
    *error = "The instrument is not recognised";
    return true;
  }

  void SaveSetup(const std::string& name, const model::Setup& s) override { store[name] = s; }
  model::Setup RecallSetup(const std::string& name) override { return store.at(name); }
  void DeleteSetup(const std::string& name) override { store.erase(name); }
  bool HasSetup(const std::string& name) override { return store.count(name) != 0; }
  // std::map iterates in key order, so names come back sorted. That is why SETUP:CAT? lists "b",
  // "probe-1.a", "slot3".
  std::vector<std::string> SetupNames() override {
    // Only the catalogue call fails this way; save, recall, delete and lookup keep working.
    if (storeBroken) throw std::runtime_error("Cannot open folder /x: Permission denied");
    std::vector<std::string> names;
    for (const auto& entry : store) names.push_back(entry.first);
    return names;
  }

  model::Setup setup;
  std::string serial;
  Readiness state = Readiness::kOnline;
  bool connected = true;
  bool refuse = false;
  bool storeBroken = false;
  bool loadsEndAtOnce = true;
  std::vector<bool> loading;  // of each load: it succeeds
  int waited = 0;
  int applies = 0;
  std::vector<std::pair<int, double>> sets;
  std::map<std::string, model::Setup> store;
};

// One Session and one backend live through a whole test. Errors, status registers, masks and
// parameter values carry over from one Run to the next and from one table case to the next.
class CommandsTest : public ::testing::Test {
 protected:
  // Runs a line; returns its reply line without the LF ("" when none).
  std::string Run(const std::string& line) {
    // Clears only the reply text, so each Run returns its own line; the error queue is left for
    // Errors() to drain.
    session_.output.clear();
    interpreter_.RunLine(line, session_);
    std::string out = session_.output;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // The codes in the error queue, oldest first, emptying it.
  std::vector<int> Errors() {
    std::vector<int> codes;
    while (session_.errors.Count() > 0) codes.push_back(std::stoi(session_.errors.Pop()));
    return codes;
  }

  FakeBackend backend_;
  Interpreter interpreter_{backend_, "1.2.3"};
  Session session_;
};

// A value within the limits of parameter `index`, as SCPI text, and what
// the setup then holds.
void SampleValue(int index, std::string* text, double* value) {
  const model::Parameter& p = model::ParameterAt(index);
  switch (p.kind) {
    // The model keeps times in microseconds: "2.5US" must reach Set as 2.5, and the query answers
    // it in seconds.
    case model::Kind::kTime:
      *text = "2.5US";
      *value = 2.5;
      return;
    // Picks the opposite of the parameter's default: def 0 gives "on" and 1, any other def gives
    // "off" and 0.
    case model::Kind::kSwitch:
      *text = p.def != 0 ? "off" : "on";
      *value = p.def != 0 ? 0 : 1;
      return;
    case model::Kind::kChoice: {
      // Uses the last word of the role's list and its position, count - 1. For sources that is
      // EXT2Fall.
      const ChoiceWords words = ChoiceWordsOf(p.role);
      *value = words.count - 1;
      *text = words.words[words.count - 1];
      return;
    }
  }
}

// For every Takes::kParameter row and each unit from 1 to `units`: set a sample value, check that
// exactly one Set reached the backend with the right index and value, then query the value back.
TEST_F(CommandsTest, EveryParameterCommandSetsAndQueriesItsParameterForEveryUnit) {
  int walked = 0;
  for (const CommandRow& row : Commands()) {
    if (row.takes != Takes::kParameter) continue;
    for (int unit = 1; unit <= row.units; ++unit) {
      std::string header = row.pattern;
      // Replaces the one '#' with the unit, so "CHANnel#:DELay" becomes "CHANnel3:DELay" for unit
      // 3.
      header.replace(header.find('#'), 1, std::to_string(unit));
      const int index = model::IndexOf(row.role, unit);
      ASSERT_GE(index, 0) << header;
      std::string text;
      double value = 0;
      SampleValue(index, &text, &value);
      backend_.sets.clear();

      EXPECT_EQ(Run(header + " " + text), "") << header;
      ASSERT_EQ(backend_.sets.size(), 1u) << header;
      EXPECT_EQ(backend_.sets[0], std::make_pair(index, value)) << header;
      const model::Parameter& p = model::ParameterAt(index);
      // Times come back in seconds with eight significant digits, so 2.5 µs reads "2.5000000E-06".
      // Switches come back as 1 or 0, and choices in short form, so "EXT2Fall" reads "EXT2F".
      const std::string expected = p.kind == model::Kind::kTime     ? "2.5000000E-06"
                                   : p.kind == model::Kind::kSwitch ? (value != 0 ? "1" : "0")
                                                                    : ShortForm(text);
      EXPECT_EQ(Run(header + "?"), expected) << header;
      ++walked;
    }
    // The short form in lower case, with one unit too many.
    const std::string pattern = row.pattern;
    // Builds a short-form query one unit past the limit. A row "CHANnel#:DELay" with units 5 gives
    // "CHAN6:DEL?". This relies on the '#' node coming before the first ':'.
    std::string header = ShortForm(pattern.substr(0, pattern.find('#'))) + std::to_string(row.units + 1) +
                         ":" + ShortForm(pattern.substr(pattern.find(':') + 1)) + "?";
    // Lowers the case to show that headers match regardless of case. The unsigned char cast keeps
    // std::tolower defined for bytes above 127.
    for (char& c : header) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(Run(header), "") << header;
    EXPECT_EQ(Errors(), std::vector<int>{kHeaderSuffixOutOfRange}) << row.pattern;
  }
  // The units walked must add up to the model's parameter count, so no parameter is left without a
  // command.
  EXPECT_EQ(walked, model::kParameterCount) << "every parameter has its command";
  // Each row's out-of-range error was drained right after it, so nothing may remain.
  EXPECT_EQ(Errors(), std::vector<int>{});
}

TEST_F(CommandsTest, HeaderFormsAndPaths) {
  struct Case {
    const char* line;
    const char* reply;
    std::vector<int> errors;
  };
  const std::vector<Case> cases = {
      {"chan1:del 1us;:CHANNEL1:DELAY?", "1.0000000E-06", {}},
      {"CHAN2:DEL 2US;WIDT 3US;DEL?;WIDT?", "2.0000000E-06;3.0000000E-06", {}},
      {"CHAN3:DEL 4US;CHAN4:DEL 5US;CHAN3:DEL?;CHAN4:DEL?", "4.0000000E-06;5.0000000E-06", {}},
      {"CHAN:DEL?", "1.0000000E-06", {}},  // no suffix: channel 1
      {"GEN2:PER 1MS;*OPC?;STAT 0;STAT?", "1;0", {}},
      {"SYST:ERR?;COUN?", "0,\"No error\"", {kUndefinedHeader}},
      {"SYST:ERR:NEXT?;:SYST:ERR:COUN?", "0,\"No error\";0", {}},
      {"CHANN1:DEL?", "", {kUndefinedHeader}},
      {"CHAN1:DEL", "", {kMissingParameter}},
      {"*IDN", "", {kUndefinedHeader}},
      {"*RST?", "", {kUndefinedHeader}},
      {"SYST1:VERS?", "", {kUndefinedHeader}},
      {"SYST:VERS?", "1999.0", {}},
  };
  // Cases run in order on one session. "CHAN:DEL?" therefore reads the 1 µs that the first case
  // set on channel 1. "SYST:ERR?;COUN?" fails because COUN is found neither beside ERR nor at the
  // root, while the ":SYST:ERR:COUN?" form works.
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.line), c.reply) << c.line;
    EXPECT_EQ(Errors(), c.errors) << c.line;
  }
}

TEST_F(CommandsTest, ParameterErrorsLeaveTheSetupAlone) {
  struct Case {
    const char* line;
    int error;
    bool reachesBackend;
  };
  // Every case queues exactly one error and reaches neither Set nor the store. The range, type and
  // suffix checks all happen in the interpreter before the backend is called.
  const std::vector<Case> cases = {
      {"CHAN1:DEL 20", kDataOutOfRange, false},  // 20 s is above 10 s
      {"CHAN1:WIDT 1NS", kDataOutOfRange, false},
      {"CHAN1:SOUR MAX", kIllegalParameterValue, false},
      {"*SAV DEF", kIllegalParameterValue, false},
      {"CHAN1:DEL? MAX,MIN", kParameterNotAllowed, false},
      {"CHAN1:DEL? 1", kParameterNotAllowed, false},
      {"SYST:ERR? MAX", kParameterNotAllowed, false},
      {"*SRE 256", kDataOutOfRange, false},
      {"STAT:OPER:ENAB 32768", kDataOutOfRange, false},
      {"*TRG", kHardwareMissing, false},
      {"CHAN1:DEL 1E999", kDataOutOfRange, false},
      {"CHAN1:DEL 1XS", kInvalidSuffix, false},
      {"CHAN1:DEL ON", kDataTypeError, false},
      {"CHAN1:DEL \"1\"", kDataTypeError, false},
      {"CHAN1:DEL 1,2", kParameterNotAllowed, false},
      {"CHAN1:SOUR EXT3Rise", kIllegalParameterValue, false},
      {"CHAN1:SOUR EXT1Ris", kIllegalParameterValue, false},
      {"CHAN1:SOUR 1", kDataTypeError, false},
      {"CHAN1:FORM PHIGHER", kIllegalParameterValue, false},
      {"GEN1:STAT MAYBE", kIllegalParameterValue, false},
      {"GEN1:STAT 1US", kSuffixNotAllowed, false},
      {"*SAV 10", kDataOutOfRange, false},
      {"*SAV 0", kDataOutOfRange, false},
      {"*ESE 256", kDataOutOfRange, false},
      {"*ESE ON", kDataTypeError, false},
      {"SETUP:SAVE name", kDataTypeError, false},
      {"SETUP:SAVE \"../x\"", kIllegalParameterValue, false},
      {"*CLS 1", kParameterNotAllowed, false},
  };
  // Each case is compared with the setup as it was before the loop, so a stray change by any case
  // shows at once.
  const model::Setup before = backend_.setup;
  for (const Case& c : cases) {
    backend_.sets.clear();
    EXPECT_EQ(Run(c.line), "") << c.line;
    EXPECT_EQ(Errors(), std::vector<int>{c.error}) << c.line;
    EXPECT_EQ(!backend_.sets.empty(), c.reachesBackend) << c.line;
    EXPECT_EQ(backend_.setup, before) << c.line;
  }
  // The failed *SAV and SETUP:SAVE lines must not have written anything.
  EXPECT_TRUE(backend_.store.empty());
}

TEST_F(CommandsTest, ValuesAndTheirReplies) {
  struct Case {
    const char* line;
    const char* reply;
  };
  const std::vector<Case> cases = {
      {"CHAN1:DEL 1.5US;DEL?", "1.5000000E-06"},
      {"CHAN1:DEL 200NS;DEL?", "2.0000000E-07"},
      {"CHAN1:DEL 2MS;DEL?", "2.0000000E-03"},
      {"CHAN1:DEL 1E-6;DEL?", "1.0000000E-06"},
      {"CHAN1:DEL 3 s;DEL?", "3.00000000E+00"},
      {"CHAN1:SOUR ext2fall;SOUR?", "EXT2F"},
      {"CHAN1:SOUR EXT1R;SOUR?", "EXT1R"},
      {"CHAN1:SOUR gen2;SOUR?", "GEN2"},
      {"CHAN1:FORM LHIGH;FORM?", "LHIG"},
      {"CHAN1:FORM plow;FORM?", "PLOW"},
      {"TRIG2:STAT ON;STAT?", "1"},
      {"TRIG2:STAT 0;STAT?", "0"},
      {"TRIG2:STAT 2;STAT?", "1"},
      {"*IDN?", "Ombrix,Ombrix-5,0,1.2.3"},
      {"*OPT?", "0"},
      {"SYST:INFO?;CONN?", "\"Ombrix-5 pulse generator, FPGA ok\";1"},
      {"*TST?", "0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.line), c.reply) << c.line;
  }
  EXPECT_EQ(Errors(), std::vector<int>{});

  // Without the instrument, *IDN? still answers, SYST:INFO? gives an empty quoted string, CONN?
  // gives 0 and *TST? gives 1. The failure is queued with the backend's Problem text.
  backend_.connected = false;
  EXPECT_EQ(Run("*IDN?;SYST:INFO?;CONN?;*TST?"), "Ombrix,Ombrix-5,0,1.2.3;\"\";0;1");
  EXPECT_EQ(Run("SYST:ERR?"), "-330,\"Self-test failed;IO error: device not responding\"");
  // Loads end at once here, so the failed load is reported while the next unit, SYST:ERR?, runs in
  // the same line.
  EXPECT_EQ(Run("FPGA:LOAD;SYST:ERR?"), "-241,\"Hardware missing;The instrument is not recognised\"");
}

// Loading the image is overlapped: the command returns at once, *OPC? and
// *WAI wait for it, and its failure is queued once it has ended.
TEST_F(CommandsTest, AnImageLoadIsWaitedForByOpcAndWai) {
  // Loads now end only when waited for. The first line queues nothing, and *OPC? must wait before
  // the -241 entry appears.
  backend_.loadsEndAtOnce = false;
  backend_.connected = false;
  EXPECT_EQ(Run("FPGA:LOAD;SYST:ERR?"), "0,\"No error\"");
  EXPECT_EQ(Run("*OPC?;:SYST:ERR?"), "1;-241,\"Hardware missing;The instrument is not recognised\"");
  EXPECT_EQ(backend_.waited, 1);
  backend_.connected = true;
  // *WAI waits for and reports the load, so the later *OPC? finds nothing pending and `waited`
  // rises by one only.
  EXPECT_EQ(Run("FPGA:LOAD;*WAI;*OPC?;:SYST:ERR?"), "1;0,\"No error\"");
  EXPECT_EQ(backend_.waited, 2) << "each load is waited for once";
}

TEST_F(CommandsTest, AHardwareErrorKeepsTheValue) {
  // The refused width is still kept (WIDT? reads 5 µs), and the backend's text follows "Hardware
  // error;" in the -240 entry.
  backend_.refuse = true;
  EXPECT_EQ(Run("CHAN2:WIDT 5US;WIDT?;:SYST:ERR?"),
            "5.0000000E-06;-240,\"Hardware error;Tx data error: device busy.\"");
}

TEST_F(CommandsTest, SlotsAndNamedSetups) {
  // *SAV 3 stores under the name "slot3", as the catalogue shows next. *RCL goes through Apply,
  // which counts one call.
  EXPECT_EQ(Run("CHAN1:DEL 7US;*SAV 3;CHAN1:DEL 1US;*RCL 3;DEL?"), "7.0000000E-06");
  EXPECT_EQ(backend_.applies, 1);
  EXPECT_EQ(Run("SETUP:SAVE 'probe-1.a';SETUP:SAVE \"b\";SETUP:CAT?"), "\"b\",\"probe-1.a\",\"slot3\"");
  // Deleting "b", recalling it after that, recalling the empty slot 4 and deleting "b" again each
  // queue File name not found.
  EXPECT_EQ(Run("SETUP:DEL 'b';SETUP:REC \"b\";*RCL 4;SETUP:DEL 'b'"), "");
  EXPECT_EQ(Errors(), (std::vector<int>{kFileNameNotFound, kFileNameNotFound, kFileNameNotFound}));

  backend_.store["bad"] = backend_.setup;
  // Delay index set to 2e7 µs, that is 20 s. The error names the setup and speaks seconds.
  backend_.store["bad"][model::IndexOf(model::Role::kDelay, 1)] = 2e7;
  EXPECT_EQ(Run("SETUP:REC 'bad';SYST:ERR?"),
            "-222,\"Data out of range;the setup named bad: CHANnel1:DELay 20 s is above 10 s\"");
  EXPECT_EQ(backend_.applies, 1) << "a setup out of range is not applied";
  backend_.storeBroken = true;
  // With the catalogue failing, SETUP:CAT? still replies an empty string, and -250 carries the
  // store's text.
  EXPECT_EQ(Run("SETUP:CAT?;SYST:ERR?"),
            "\"\";-250,\"Mass storage error;Cannot open folder /x: Permission denied\"");
  EXPECT_EQ(Run("*RST;CHAN1:DEL?"), "0.0000000E+00");
}

TEST_F(CommandsTest, ErrorQueueAndStatusRegisters) {
  // After 25 errors the queue holds 20: 19 entries of -113, then -350 as the newest; the other
  // five are lost. *STB? is 4, kErrorAvailable alone.
  for (int i = 0; i < 25; ++i) Run("BOGUS");
  EXPECT_EQ(Run("SYST:ERR:COUN?;*STB?"), "20;4");
  for (int i = 0; i < 19; ++i) EXPECT_EQ(Run("SYST:ERR?"), "-113,\"Undefined header;BOGUS\"") << i;
  EXPECT_EQ(Run("SYST:ERR?"), "-350,\"Queue overflow\"");
  EXPECT_EQ(Run("SYST:ERR?;*STB?"), "0,\"No error\";0");

  // Each class of error sets its event bit; *ESR? reads and clears them.
  Run("BOGUS;CHAN1:DEL 99;*OPC");
  EXPECT_EQ(Run("*ESR?;*ESR?"), std::to_string(kCommandError | kExecutionError | kOperationComplete) + ";0");
  Run("*ESE 32;BOGUS");
  // *ESE 32 enables kCommandError, so *STB? is 0x20 event summary plus 0x04 error available, 36.
  // MSS stays off because *SRE is 0.
  EXPECT_EQ(Run("*ESE?;*STB?"), "32;36");
  EXPECT_EQ(Run("*CLS;*STB?;SYST:ERR:COUN?"), "0;0");
}

TEST_F(CommandsTest, ASyntaxErrorStopsTheLineButNotWhatCameBefore) {
  // The embedded space in "1 2" makes the line's syntax error, the last step. Units before it ran
  // (the delay is set, *OPC? replies 1); the unit after it did not, so the delay stays 1 µs.
  EXPECT_EQ(Run("CHAN1:DEL 1US;*OPC?;CHAN1:DEL 1 2;CHAN1:DEL 3US"), "1");
  EXPECT_EQ(Errors(), std::vector<int>{kInvalidSeparator});
  EXPECT_EQ(Run("CHAN1:DEL?"), "1.0000000E-06");
}

}  // namespace
}  // namespace ombrix::server

namespace ombrix::server {
namespace {

// Parameter errors name the SCPI header and speak seconds, never the
// model's names or microseconds.
TEST_F(CommandsTest, ParameterErrorsNameTheHeaderInSeconds) {
  struct Case {
    const char* line;
    const char* entry;
  };
  const std::vector<Case> cases = {
      {"CHAN1:DEL 20", "-222,\"Data out of range;CHANnel1:DELay 20 s is above 10 s\""},
      {"CHAN3:WIDT 5NS", "-222,\"Data out of range;CHANnel3:WIDTh 5E-9 s is below 1E-8 s\""},
      {"GEN2:PER -1US", "-222,\"Data out of range;GENerator2:PERiod -1E-6 s is below 2E-8 s\""},
      {"TRIG1:DEAD 10.5", "-222,\"Data out of range;TRIGger1:DEADtime 10.5 s is above 10 s\""},
      {"CHAN1:DEL 1PS", "-131,\"Invalid suffix;CHANnel1:DELay takes S, MS, US or NS, not PS\""},
      {"*SAV 10", "-222,\"Data out of range;*SAV 10 is above 9\""},
      {"GEN1:STAT MAYBE",
       "-224,\"Illegal parameter value;GENerator1:STATe takes ON, OFF, 1 or 0, not MAYBE\""},
      {"CHAN2:FORM 1",
       "-104,\"Data type error;CHANnel2:FORM takes one of PHIGh, PLOW, LHIGh, LLOW or DEFault, "
       "not a number\""},
      {"CHAN1:SOUR MAX",
       "-224,\"Illegal parameter value;CHANnel1:SOURce has no MINimum or MAXimum, only DEFault\""},
  };
  // The leading ':' keeps ":SYST:ERR?" off the failing command's path, and the failed set replies
  // nothing. The reply line is therefore just the queue entry.
  for (const Case& c : cases) EXPECT_EQ(Run(std::string(c.line) + ";:SYST:ERR?"), c.entry) << c.line;
}

TEST_F(CommandsTest, MinimumMaximumAndDefault) {
  struct Case {
    const char* line;
    const char* reply;
  };
  // STAT:QUES:ENAB? MAX reads 32767, so 32768 is out of range for these 16-bit masks. *PSC's
  // DEFault reads 1.
  const std::vector<Case> cases = {
      // As query arguments: the limits of the parameter, DEFault its *RST value.
      {"CHAN1:DEL? MAX;DEL? MIN;DEL? DEF", "1.00000000E+01;0.0000000E+00;0.0000000E+00"},
      {"CHAN2:WIDT? minimum;WIDT? DEFAULT", "1.0000000E-08;1.0000000E-06"},
      {"GEN1:PER? MIN;STAT? MAX;STAT? DEF", "2.0000000E-08;1;0"},
      {"CHAN1:SOUR? DEF;FORM? DEF", "OFF;PHIG"},
      {"*ESE? MAX;*SRE? MIN;*PSC? DEF;STAT:QUES:ENAB? MAX", "255;0;1;32767"},
      // As values.
      {"CHAN4:DEL MAX;DEL?", "1.00000000E+01"},
      {"GEN2:PER MIN;PER?", "2.0000000E-08"},
      {"CHAN4:DEL DEF;DEL?", "0.0000000E+00"},
      {"CHAN5:SOUR GEN2;SOUR DEF;SOUR?", "OFF"},
      {"GEN1:STAT MAX;STAT?;STAT DEF;STAT?", "1;0"},
      {"*ESE MAX;*ESE?;*ESE DEF;*ESE?", "255;0"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.line), c.reply) << c.line;
  EXPECT_EQ(Errors(), std::vector<int>{});
}

// *LRN? answers one line that, sent back, sets every parameter again.
TEST_F(CommandsTest, LearnRestoresTheSetup) {
  // Mixes relative units with ':'-rooted ones and sets channel 5's delay just under the 10 s
  // limit, so *LRN? must keep enough digits for the value to come back unchanged.
  Run("CHAN1:DEL 1.25US;WIDT 30NS;SOUR EXT2R;FORM LLOW;:CHAN5:DEL 9.99999999;:GEN2:PER 3MS;STAT ON;"
      ":TRIG1:DEAD 40NS;STAT 1");
  ASSERT_EQ(Errors(), std::vector<int>{});
  const model::Setup wanted = backend_.setup;
  const std::string learnt = Run("*LRN?");
  // rfind at position 0 tests that the line starts with long-form, ':'-rooted headers.
  EXPECT_EQ(learnt.rfind(":CHANnel1:DELay 1.2500000E-06;:CHANnel2:DELay ", 0), 0u) << learnt;
  Run("*RST");
  // Makes sure *RST changed something, so restoring from the learnt line proves something.
  ASSERT_NE(backend_.setup, wanted);
  EXPECT_EQ(Run(learnt), "");
  EXPECT_EQ(Errors(), std::vector<int>{});
  EXPECT_EQ(backend_.setup, wanted) << learnt;
  // Learning again must give the same text: the round trip is stable.
  EXPECT_EQ(Run("*LRN?"), learnt);
}

TEST_F(CommandsTest, StatusByteSummariesAndServiceRequest) {
  EXPECT_EQ(Run("*STB?"), "0");
  // Sets MAV as the transport would while reply bytes wait to be read.
  session_.replyWaiting = true;
  EXPECT_EQ(Run("*STB?"), std::to_string(kMessageAvailable));
  // *SRE 255 reads back as 191 because bit 6 is dropped. MAV and MSS then give 0x10 | 0x40.
  EXPECT_EQ(Run("*SRE 255;*SRE?;*STB?"), "191;" + std::to_string(kMessageAvailable | kServiceRequest));
  session_.replyWaiting = false;
  EXPECT_EQ(Run("*STB?"), "0") << "MSS follows the bits it sums";
  EXPECT_EQ(session_.StatusByte(), 0);

  // The instrument goes away: the questionable condition says so at once,
  // its event latches, and the summary reaches the status byte once enabled.
  backend_.state = Backend::Readiness::kAbsent;
  // kAbsent sets questionable bit 9 (512) at once. The status byte stays 0 until the enable mask
  // includes that bit.
  EXPECT_EQ(Run("STAT:QUES:COND?"), std::to_string(kInstrumentAbsent));
  EXPECT_EQ(Run("*STB?"), "0");
  // *SRE is still 255 from above, so the enabled summary 0x08 also raises MSS.
  EXPECT_EQ(Run("STAT:QUES:ENAB 512;*STB?"), std::to_string(kQuestionableSummary | kServiceRequest));
  backend_.state = Backend::Readiness::kLoading;
  EXPECT_EQ(Run("STAT:QUES:COND?;:STAT:OPER:COND?"),
            std::to_string(kNotReady) + ";" + std::to_string(kConfiguring));
  backend_.state = Backend::Readiness::kOnline;
  // STAT:QUES? reads the event register, with both rises latched, and clears it. The EVEN? after
  // it then gives 0, and COND? is 0 now that the instrument is online.
  EXPECT_EQ(Run("STAT:QUES?;:STAT:QUES:EVEN?;COND?"), std::to_string(kInstrumentAbsent | kNotReady) + ";0;0")
      << "the event register keeps the rises until it is read";
  // kConfiguring rose while the state was kLoading and is still latched in the operation event
  // register. Enabling it sets 0x80 and MSS.
  EXPECT_EQ(Run("STAT:OPER:ENAB 256;*STB?"), std::to_string(kOperationSummary | kServiceRequest));
  EXPECT_EQ(Run("STAT:PRES;:STAT:OPER:ENAB?;:STAT:QUES:ENAB?;*STB?"), "0;0;0");
  EXPECT_EQ(Run("STAT:OPER:ENAB 256;*CLS;*STB?;:STAT:OPER?"), "0;0") << "*CLS clears the event registers";

  // An image load of this client's own is configuring until it is reported.
  backend_.loadsEndAtOnce = false;
  // The state is kOnline here, so kConfiguring comes from this session's pending load, not from
  // the instrument's readiness. *WAI reports the load and the bit drops.
  EXPECT_EQ(Run("FPGA:LOAD;:STAT:OPER:COND?;*STB?"),
            std::to_string(kConfiguring) + ";" + std::to_string(kOperationSummary | kServiceRequest));
  EXPECT_EQ(Run("*WAI;:STAT:OPER:COND?"), "0");
}

TEST_F(CommandsTest, CommonCommandsOfTheStatusAndTheErrorQueue) {
  struct Case {
    const char* line;
    const char* reply;
  };
  const std::vector<Case> cases = {
      {"SYST:ERR:ALL?", "0,\"No error\""},
      {"BOGUS;*TRG;SYST:ERR:ALL?;COUN?",
       "-113,\"Undefined header;BOGUS\",-241,\"Hardware missing;*TRG: the instrument has no bus trigger; "
       "channels start from the generators or the external inputs\";0"},
      {"*PSC?;*PSC 0;*PSC?;*PSC 7;*PSC?", "1;0;1"},
      {"*SRE 64;*SRE?", "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.line), c.reply) << c.line;
}

TEST_F(CommandsTest, IdentificationCarriesTheSerialNumberAsOneField) {
  struct Case {
    const char* serial;
    const char* reply;
  };
  // An empty serial reads as 0. Commas, semicolons, quotes and line feeds each become a space and
  // the outer spaces are trimmed, so the serial stays one *IDN? field.
  const std::vector<Case> cases = {
      {"", "Ombrix,Ombrix-5,0,1.2.3"},
      {"FT12AB34", "Ombrix,Ombrix-5,FT12AB34,1.2.3"},
      {" A,B;C\"D\n ", "Ombrix,Ombrix-5,A B C D,1.2.3"},
  };
  for (const Case& c : cases) {
    backend_.serial = c.serial;
    EXPECT_EQ(Run("*IDN?"), c.reply) << c.serial;
  }
}

}  // namespace
}  // namespace ombrix::server
