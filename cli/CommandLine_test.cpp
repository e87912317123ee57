// The command line as data: words to an invocation or a usage error, the
// NAME=VALUE checks, the port choice, the lone sources and outputs, and
// what each failure's cause makes of the exit status and the message.
#include "cli/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handle/Generator.h"
#include "model/Parameters.h"

namespace ombrix::cli {
namespace {

using Words = std::vector<std::string>;

// Dereferences without a check, so only names the parameter table knows may be passed.
int Index(const char* name) { return *model::FindParameter(name); }

// Each word is followed by a space, the last one included: a label for SCOPED_TRACE that is never
// compared.
std::string Joined(const std::vector<std::string>& words) {
  std::string joined;
  for (const auto& w : words) joined += w + " ";
  return joined;
}

// Parses `words` into *inv. With `refusal` given, checks the parse failed
// saying it and returns false; otherwise checks it succeeded.
bool ParsesAsExpected(const std::vector<std::string>& words, const char* refusal, Invocation* inv) {
  std::string error;
  const bool ok = ParseCommandLine(words, inv, &error);
  if (refusal != nullptr) {
    EXPECT_FALSE(ok);
    // The expected refusal need only appear somewhere in the message, so a case can quote just its
    // distinctive part.
    EXPECT_NE(error.find(refusal), std::string::npos) << error;
    return false;
  }
  EXPECT_TRUE(ok) << error;
  return ok;
}

// Each case gives the words and then either the command and arguments the parse should leave, or a
// part of the refusal. Covered are options before, after and between positional words, the "--"
// end of options, the short -h and -o, and `help` taking words that are themselves command names.
TEST(CommandLineTest, WordsBecomeAnInvocationOrAUsageError) {
  struct Case {
    Words words;
    const char* command;  // nullptr: none (help or version alone), or the error case
    Words args;
    const char* error;  // a part of the message; nullptr when the words are good
  } cases[] = {
      {{"get"}, "get", {}, nullptr},
      {{"get", "delayA", "sourceB"}, "get", {"delayA", "sourceB"}, nullptr},
      {{"--port", "COM2", "--json", "set", "delayA=1"}, "set", {"delayA=1"}, nullptr},
      {{"set", "delayA=1", "--quiet", "--port=USB1"}, "set", {"delayA=1"}, nullptr},
      {{"setup", "save", "mine", "file.ini"}, "setup save", {"mine", "file.ini"}, nullptr},
      {{"setup", "save", "mine", "--panel"}, "setup save", {"mine"}, nullptr},
      {{"setup", "save", "mine", "file.ini", "--panel"}, nullptr, {}, "give FILE or --panel, not both"},
      {{"--panel", "apply", "x"}, nullptr, {}, "--panel goes with setup save only"},
      {{"diagram", "-o", "x.svg"}, "diagram", {}, nullptr},  // the instrument's setup
      {{"apply", "--", "--odd-name"}, "apply", {"--odd-name"}, nullptr},
      {{"help", "setup", "show"}, "help", {"setup", "show"}, nullptr},
      {{"set", "--help"}, "set", {}, nullptr},  // help for a command needs none of its arguments
      {{"--version"}, nullptr, {}, nullptr},
      {{"-h"}, nullptr, {}, nullptr},
      {{},
       nullptr,
       {},
       "no command given (commands: ports, info, get, set, apply, setup, fpga, watch, diagram, help"},
      {{"frobnicate"}, nullptr, {}, "unknown command \"frobnicate\""},
      {{"setup"}, nullptr, {}, "setup needs one of save, list, show, delete"},
      {{"setup", "rename", "x"}, nullptr, {}, "unknown command \"setup rename\""},
      {{"set"}, nullptr, {}, "set: missing arguments (usage: ombrixctl [OPTION]... set NAME=VALUE ...)"},
      {{"apply", "a", "b"}, nullptr, {}, "apply: too many arguments"},
      {{"info", "extra"}, nullptr, {}, "info: too many arguments"},
      {{"--port"}, nullptr, {}, "option --port needs a NAME"},
      {{"--port=", "info"}, nullptr, {}, "option --port needs a NAME"},
      {{"--json=yes", "info"}, nullptr, {}, "option --json takes no value"},
      {{"--verbose", "info"}, nullptr, {}, "unknown option \"--verbose\""},
      {{"--port", "COM1", "--device", "/dev/x", "info"}, nullptr, {}, "give one of them"},
  };
  // A case that expects a refusal stops after ParsesAsExpected. For a good line, the command's
  // name and its arguments are compared, a null command meaning --help or --version alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.words));
    Invocation inv;
    if (!ParsesAsExpected(c.words, c.error, &inv)) continue;
    if (c.command == nullptr) {
      EXPECT_EQ(inv.command, nullptr);
    } else {
      ASSERT_NE(inv.command, nullptr);
      EXPECT_EQ(inv.command->name, c.command);
    }
    EXPECT_EQ(inv.args, c.args);
  }

  // Fields the table does not look at are checked directly. The same inv is parsed into twice;
  // ParseCommandLine replaces the whole value on success.
  Invocation inv;
  std::string error;
  ASSERT_TRUE(ParseCommandLine({"--port", "COM2", "--json", "--quiet", "info"}, &inv, &error));
  EXPECT_EQ(inv.port, "COM2");
  EXPECT_TRUE(inv.json);
  EXPECT_TRUE(inv.quiet);
  ASSERT_TRUE(ParseCommandLine({"--device=/dev/ttyUSB0", "info"}, &inv, &error));
  EXPECT_EQ(inv.device, "/dev/ttyUSB0");
}

// diagram's window of time: both ends, as times with units, in 10 ns ticks.
TEST(CommandLineTest, DiagramWindowTakesTwoTimesInOrder) {
  // Ticks are microseconds times 100, rounded. For example, 10s is 10,000,000 us and so
  // 1,000,000,000 ticks; 10.00002s gives 1,000,002,000; a bare 1.5 gives 150; 200000ns is 200 us
  // and so 20000. Options may come before the command and in either order.
  const struct {
    Words words;
    int64_t from, to;
    const char* error;  // a part of the message; nullptr when the words are good
  } cases[] = {
      {{"diagram", "s.ini", "-o", "x.svg"}, 0, 0, nullptr},  // the whole diagram
      {{"diagram", "s.ini", "-o", "x.svg", "--from", "0", "--to", "5us"}, 0, 500, nullptr},
      {{"--to=10.00002s", "diagram", "--from=10s", "s.ini", "-o", "x.svg"}, 1000000000, 1000002000, nullptr},
      {{"diagram", "-o", "x.png", "--from", "1.5", "--to", "200000ns"}, 150, 20000, nullptr},
      {{"diagram", "-o", "x.png", "--from", "0", "--to", "5ns"}, 0, 1, nullptr},  // half a tick rounds up
      {{"diagram", "-o", "x.svg", "--from", "5us", "--to", "5us"},
       0,
       0,
       "--from 5us must lie before --to 5us"},
      {{"diagram", "-o", "x.svg", "--from", "5us", "--to", "1us"}, 0, 0, "must lie before"},
      {{"diagram", "-o", "x.svg", "--from", "0", "--to", "4ns"}, 0, 0, "must lie before"},  // 0 ticks
      {{"diagram", "-o", "x.svg", "--from", "abc", "--to", "5us"}, 0, 0, "--from: \"abc\" is not a time"},
      {{"diagram", "-o", "x.svg", "--from", "0", "--to", "5 parsecs"},
       0,
       0,
       "--to: \"5 parsecs\" is not a time"},
      {{"diagram", "-o", "x.svg", "--from", "0", "--to", "nan"}, 0, 0, "is not a time"},
      {{"diagram", "-o", "x.svg", "--from", "-1us", "--to", "5us"},
       0,
       0,
       "--from: -1us lies outside 0..1000 s"},
      {{"diagram", "-o", "x.svg", "--from", "0", "--to", "1001s"}, 0, 0, "lies outside 0..1000 s"},
      {{"diagram", "-o", "x.svg", "--from", "0"}, 0, 0, "give --from and --to together"},
      {{"diagram", "-o", "x.svg", "--to", "5us"}, 0, 0, "give --from and --to together"},
      {{"diagram", "-o", "x.svg", "--from"}, 0, 0, "option --from needs a TIME"},
      {{"info", "--from", "0", "--to", "5us"}, 0, 0, "--from and --to go with diagram only"},
  };
  // Only good lines reach the tick checks; a line with neither --from nor --to leaves both ends at
  // 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.words));
    Invocation inv;
    if (!ParsesAsExpected(c.words, c.error, &inv)) continue;
    EXPECT_EQ(inv.fromTicks, c.from);
    EXPECT_EQ(inv.toTicks, c.to);
  }
}

// The usage text and each command's help come from the table: every row
// shows up, and the parameter summary names all 28 by their stems.
TEST(CommandLineTest, HelpWalksTheTables) {
  const std::string usage = UsageText();
  for (const Command& c : Commands()) {
    // A row with no arguments still matches "  NAME ", since the padding puts at least two spaces
    // after each left part.
    EXPECT_NE(usage.find("  " + std::string(c.name) + " " + std::string(c.arguments)), std::string::npos)
        << c.name;
    const std::string help = CommandHelp(c);
    // rfind from position 0 is a starts-with test.
    EXPECT_EQ(help.rfind("Usage: ombrixctl [OPTION]... " + std::string(c.name), 0), 0u) << help;
    // The long help must appear unchanged after the usage and summary lines.
    EXPECT_NE(help.find(c.help), std::string::npos);
  }
  for (const Option& o : Options()) EXPECT_NE(usage.find("  " + std::string(o.name)), std::string::npos);
  // The expected string fixes both the role order of the parameter table and each role's first and
  // last unit.
  EXPECT_EQ(
      ParameterSummary(),
      "period1..2, enable1..2, dead1..2, external1..2, delayA..E, durationA..E, outputA..E, sourceA..E");
}

// Good lines must yield one assignment per word, and bad ones must fail with the first complaint.
// The cases show names and words matched whatever their letter case ("DURATIONb", "EXT1-rise"),
// empty and NaN values refused by the parser, and limits refused afterwards with the value in
// microseconds.
TEST(CommandLineTest, AssignmentsAreCheckedBeforeAnythingIsSent) {
  struct Case {
    Words words;
    const char* error;  // nullptr: good
  } cases[] = {
      {{"delayA=1.5us", "DURATIONb=200ns", "period1=2ms", "dead2=0.001s", "delayE=1.5\xC2\xB5s", "delayC=3"},
       nullptr},
      {{"sourceA=EXT1-rise", "outputB=pulse-low", "enable1=true", "external2=0"}, nullptr},
      {{"delayA=1", "delayB"}, "\"delayB\" is not NAME=VALUE"},
      {{"delayF=1"}, "unknown parameter \"delayF\" (parameters: period1..2, enable1..2,"},
      {{"=1"}, "unknown parameter \"\""},
      {{"delayA=1.5xs"}, "delayA: \"1.5xs\" is not a time (a number, with ns, us, ms or s)"},
      {{"delayA="}, "delayA: \"\" is not a time"},
      {{"delayA=nan"}, "is not a time"},
      {{"delayB=20s"}, "delayB: 20000000 us is above 10000000 us"},
      {{"delayB=-1ns"}, "delayB:"},
      {{"durationA=5ns"}, "durationA:"},
      {{"period2=0.01"}, "period2:"},
      {{"sourceC=up"},
       "sourceC: \"up\" is not one of off, gen1, gen2, ext1-rise, ext1-fall, ext2-rise, ext2-fall"},
      {{"enable2=maybe"}, "enable2: \"maybe\" is neither on nor off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.front());
    std::vector<Assignment> assignments;
    std::string error;
    const bool ok = ParseAssignments(c.words, &assignments, &error);
    if (c.error == nullptr) {
      ASSERT_TRUE(ok) << error;
      EXPECT_EQ(assignments.size(), c.words.size());
    } else {
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }

  std::vector<Assignment> a;
  std::string error;
  // Units convert to microseconds: 1.5us is 1.5, 200ns is 0.2, 2ms is 2000, 0.001s is 1000 and a
  // bare 7 is 7. The index check expects each next channel's delay four rows further down the
  // parameter table.
  ASSERT_TRUE(ParseAssignments({"delayA=1.5us", "delayB=200ns", "delayC=2ms", "delayD=0.001s", "delayE=7"},
                               &a, &error));
  const double expected[] = {1.5, 0.2, 2000, 1000, 7};
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].index, Index("delayA") + 4 * static_cast<int>(i));
    EXPECT_DOUBLE_EQ(a[i].value, expected[i]);
  }
}

// Which sources and outputs a line names without their other half: those
// the mode-register rule judges.
TEST(CommandLineTest, LoneSourcesAndOutputsAreFound) {
  // Parses words that must be good, so each expectation below reads as words in and indexes out.
  const auto assignments = [](Words words) {
    std::vector<Assignment> a;
    std::string error;
    EXPECT_TRUE(ParseAssignments(words, &a, &error)) << error;
    return a;
  };
  // sourceA is named twice but listed once, and delayA is no mode half. Neither sourceA nor
  // outputB has its partner named, so both are lone, in the order first given.
  EXPECT_EQ(LoneModeChanges(assignments({"sourceA=gen1", "delayA=1", "outputB=pulse-low", "sourceA=gen2"})),
            (std::vector<int>{Index("sourceA"), Index("outputB")}));
  // sourceC and outputC are each other's partner, so nothing is lone.
  EXPECT_TRUE(LoneModeChanges(assignments({"sourceC=gen1", "delayA=1", "outputC=level-low"})).empty());
}

TEST(CommandLineTest, PortComesFromOptionThenEnvironmentThenPanel) {
  struct Case {
    Words words;
    const char* env;
    const char* panel;
    const char* panelError;
    const char* port;  // nullptr: no port
  } cases[] = {
      {{"--port", "COM2", "info"}, "USB1", "COM3", "", "COM2"},
      {{"--device", "/dev/ttyUSB3", "info"}, "USB1", "COM3", "", "/dev/ttyUSB3"},
      {{"--device", "link", "info"}, nullptr, "None", "", "/work/here/link"},
      {{"info"}, "USB1", "COM3", "", "USB1"},
      {{"info"}, "", "COM3", "", "COM3"},
      {{"info"}, nullptr, "None", "", nullptr},
      {{"info"}, nullptr, "", "Cannot open file /x/Ombrix.ini: Permission denied", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.front());
    Invocation inv;
    std::string error, port;
    ASSERT_TRUE(ParseCommandLine(c.words, &inv, &error)) << error;
    // With cwd "/work/here", the relative --device "link" becomes "/work/here/link".
    const bool ok = ChoosePort(inv, c.env, c.panel, c.panelError, "/work/here", &port, &error);
    if (c.port != nullptr) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(port, c.port);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find("no port named: use --port COM1..COM4|USB1..USB4, --device PATH, or OMBRIX_PORT"),
                std::string::npos);
      // The panel's read error must be carried into the refusal, so the message tells why the
      // settings gave no port.
      EXPECT_NE(error.find(c.panelError), std::string::npos) << error;
    }
  }
}

// The same word "bench" is a name or a file only by whether that file exists; a "/" anywhere makes
// it a file regardless.
TEST(CommandLineTest, SetupWords) {
  EXPECT_EQ(SetupSourceOf("bench", false), SetupSource::kName);
  EXPECT_EQ(SetupSourceOf("bench", true), SetupSource::kFile);
  EXPECT_EQ(SetupSourceOf("./bench", false), SetupSource::kFile);  // missing: an error about the file
  EXPECT_EQ(SetupSourceOf("../x", false), SetupSource::kFile);
}

// Every cause has its exit status; the message is the handle's text, the
// cause's own when there is none, and the way out for a missing FPGA image
// goes with that cause alone, whatever the text says.
TEST(CommandLineTest, FailuresTakeStatusAndHintFromTheCause) {
  using handle::Result;
  // The hint starts with a space because FailureText appends it straight after the handle's text.
  const std::string kHint = " The instrument has no FPGA image: load one with \"ombrixctl fpga FILE\".";
  struct Case {
    Result result;
    int status;
    const char* text;
    std::string message;
  } cases[] = {
      {Result::kOk, kDone, "", "success"},
      {Result::kInvalid, kUsage, "sourceA: name outputA too", "sourceA: name outputA too"},
      {Result::kRange, kUsage, "delayB: 20000000 us is above 10000000 us",
       "delayB: 20000000 us is above 10000000 us"},
      {Result::kDevice, kRefused, "Tx data error: device not ready.", "Tx data error: device not ready."},
      {Result::kFile, kRefused, "", "file error"},
      {Result::kNotReady, kRefused, "Tx data error: device not ready.",
       "Tx data error: device not ready." + kHint},
      {Result::kNotReady, kRefused, "", std::string(handle::ResultText(Result::kNotReady)) + kHint},
      {Result::kBusy, kRefused, "Tx data error: device busy.", "Tx data error: device busy."},
      {Result::kNoReply, kRefused, "IO error: device not responding", "IO error: device not responding"},
      {Result::kPortBusy, kNoPort, "", "the port is in use by another program"},
      {Result::kNoDevice, kNoPort, "", "no such device"},
      {Result::kNotSerial, kNoPort, "", "not a serial device"},
  };
  // Status and message are checked for every cause, kOk included, whose message with no text given
  // is expected to read "success".
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.result));
    EXPECT_EQ(StatusOf(c.result), c.status);
    EXPECT_EQ(FailureText(c.result, c.text), c.message);
  }
}

}  // namespace
}  // namespace ombrix::cli
