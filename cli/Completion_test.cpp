// The bash completion script, driven the way bash drives it (COMP_WORDS as
// bash splits the line, the function `complete -p` names), against the
// command table and the parameter table.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/CommandLine.h"
#include "cli/TestJson.h"
#include "model/Parameters.h"
#include "sim/TestClient.h"

namespace ombrix::cli {
namespace {

using Words = std::vector<std::string>;

// What the script offers for the line `words` (the last one is the word
// under the cursor, split at "=" as bash splits it), sorted.
Words Complete(const Words& words) {
  static const char kDriver[] =
      "source \"$1\" || exit 3\n"
      "shift\n"
      "rule=$(complete -p ombrixctl) || exit 4\n"
      "function=${rule#*-F }; function=${function%% *}\n"
      "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1))\n"
      "COMP_LINE=\"$*\"; COMP_POINT=${#COMP_LINE}\n"
      "\"$function\" ombrixctl \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
      "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  Words argv = {"/bin/bash", "--norc", "--noprofile", "-c", kDriver, "bash", OMBRIX_COMPLETION};
  argv.insert(argv.end(), words.begin(), words.end());
  const testkit::Ran ran = testkit::RunProgram(argv);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  Words offered;
  std::istringstream lines(ran.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) offered.push_back(line);
  }
  std::sort(offered.begin(), offered.end());
  return offered;
}

Words Sorted(Words words) {
  std::sort(words.begin(), words.end());
  return words;
}

TEST(CompletionTest, SetDelCompletesToTheFiveDelays) {
  EXPECT_EQ(Complete({"ombrixctl", "set", "del"}),
            (Words{"delayA=", "delayB=", "delayC=", "delayD=", "delayE="}));
  EXPECT_EQ(Complete({"ombrixctl", "--port", "COM1", "set", "delayA", "=", "1us", "del"}),
            (Words{"delayA=", "delayB=", "delayC=", "delayD=", "delayE="}));
}

// Every command word, subcommand, option and parameter of the tables, and
// nothing else.
TEST(CompletionTest, OffersWhatTheTablesHold) {
  Words commands, subcommands, options, parameters, parametersWithEquals;
  for (std::string_view w : CommandWords()) commands.emplace_back(w);
  for (const Command& c : Commands()) {
    const std::size_t space = c.name.find(' ');
    if (space != std::string_view::npos) subcommands.emplace_back(c.name.substr(space + 1));
  }
  for (const Option& o : Options()) options.emplace_back(o.name);
  for (const model::Parameter& p : model::Parameters()) {
    parameters.emplace_back(p.name);
    parametersWithEquals.push_back(std::string(p.name) + "=");
  }

  EXPECT_EQ(Complete({"ombrixctl", ""}), Sorted(commands));
  EXPECT_EQ(Complete({"ombrixctl", "--json", "--port", "USB1", ""}), Sorted(commands));
  EXPECT_EQ(Complete({"ombrixctl", "help", ""}), Sorted(commands));
  EXPECT_EQ(Complete({"ombrixctl", "setup", ""}), Sorted(subcommands));
  EXPECT_EQ(Complete({"ombrixctl", "-"}), Sorted(options));
  EXPECT_EQ(Complete({"ombrixctl", "get", ""}), Sorted(parameters));
  EXPECT_EQ(Complete({"ombrixctl", "set", ""}), Sorted(parametersWithEquals));
  EXPECT_EQ(Complete({"ombrixctl", "--port", "C"}), (Words{"COM1", "COM2", "COM3", "COM4"}));
}

TEST(CompletionTest, ValuesAfterTheEqualsSignAndSavedSetups) {
  Words sources, outputs;
  for (const model::Choice& c : model::kSources) {
    if (c.name.rfind("ext", 0) == 0) sources.emplace_back(c.name);
  }
  for (const model::Choice& c : model::kOutputs) outputs.emplace_back(c.name);
  EXPECT_EQ(Complete({"ombrixctl", "set", "sourceA", "=", "ext"}), Sorted(sources));
  EXPECT_EQ(Complete({"ombrixctl", "set", "OUTPUTb", "="}), Sorted(outputs));
  EXPECT_EQ(Complete({"ombrixctl", "set", "enable1", "=", "o"}), (Words{"off", "on"}));
  EXPECT_EQ(Complete({"ombrixctl", "set", "delayA", "=", "1"}), Words{});

  ombrix::testing::ScratchFolder config;
  ASSERT_FALSE(config.path().empty());
  std::filesystem::create_directories(config.path() + "/Ombrix/setups");
  for (const char* name : {"bench", "beam-2", "other"})
    std::ofstream(config.path() + "/Ombrix/setups/" + name + ".ini");
  ASSERT_EQ(setenv("XDG_CONFIG_HOME", config.path().c_str(), 1), 0);
  EXPECT_EQ(Complete({"ombrixctl", "setup", "show", "be"}), (Words{"beam-2", "bench"}));
  EXPECT_EQ(Complete({"ombrixctl", "setup", "delete", ""}), (Words{"beam-2", "bench", "other"}));
  // diagram's window of time: nothing offered for a time, and the times
  // are no arguments, so the setup is still the first one.
  EXPECT_EQ(Complete({"ombrixctl", "diagram", "--from", ""}), Words{});
  EXPECT_EQ(Complete({"ombrixctl", "diagram", "--from", "0", "--to", "5us", "ben"}), Words{"bench"});
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace ombrix::cli
