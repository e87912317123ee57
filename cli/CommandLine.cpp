/*
 * Holds ombrixctl's commands and options as static tables and turns the words of a command line
 * into an Invocation, checking argument counts, option values and which options go together before
 * any handler runs. ParseCommandLine sorts words into options and positional words. FindCommand
 * matches the positional words against the table, trying two-word names first, and the words left
 * over become the command's arguments. The usage text, each command's help and each group's help
 * are all built by walking the same tables. The helpers for `set` parse and limit-check NAME=VALUE
 * words and find the mode halves named without their partner; ChoosePort picks the port by a fixed
 * precedence; StatusOf and FailureText map a handle::Result to an exit status and a message. The
 * parsing functions report failure through false and a message, and write their outputs only on
 * success.
 */
#include "cli/CommandLine.h"

#include <algorithm>
#include <cmath>

#include "cli/Handlers.h"
#include "handle/Generator.h"
#include "handle/ModeRule.h"
#include "model/Parameters.h"
#include "model/Setup.h"
#include "model/ValueText.h"

namespace ombrix::cli {

using model::ParameterAt;
using model::Role;

// ---- The tables ----------------------------------------------------------------

const std::vector<Command>& Commands() {
  // Built once, on the first call; every string_view points at a literal, so the table and its
  // views last for the whole program. Each row is name, arguments, summary, help, minArgs, maxArgs
  // (-1 for no upper limit), needsPort and handler. The row order is the order of --help, of
  // CommandWords and of a group's help. `help` allows up to two arguments so "help setup show"
  // fits, and `diagram` allows none because without SETUP it reads the instrument's setup.
  static const std::vector<Command> kCommands = {
      {"ports", "", "every port name, the device it reaches, and whether it can be opened now",
       "Lists USB1..USB4 and COM1..COM4 with the device each leads to now (OMBRIX_COM1=... and the\n"
       "panel's [Ports] section move them) and whether it could be opened just now. A port that\n"
       "another program holds is not available. Needs no instrument.\n",
       0, 0, false, &RunPorts},
      {"info", "", "the instrument's information text",
       "Prints the text the instrument answers with (it begins with \"Ombrix-5\").\n", 0, 0, true, &RunInfo},
      {"get", "[NAME ...]", "parameters read back from the instrument (all when none named)",
       "Reads each named parameter back from its register, or all of them, and prints\n"
       "\"NAME = VALUE\": times in microseconds to the instrument's 10 ns. A mode register does not\n"
       "always tell source and output apart: a channel with no source reads as source off with\n"
       "output level-low or level-high, which is what its output then does.\n",
       0, -1, true, &RunGet},
      {"set", "NAME=VALUE ...", "write parameters, each register once, in the order given",
       "Checks every NAME=VALUE first and sends nothing when one is wrong, then writes them in\n"
       "the order given, each register once: parameters that share one (a channel's source and\n"
       "output, the switches) go out in one write. Each value is reported as the instrument\n"
       "holds it (times as whole 10 ns ticks).\n"
       "Times take a unit: 1.5us, 200ns, 2ms, 0.001s, 1.5\xC2\xB5s; a bare number\n"
       "is microseconds. Switches take on, off, 1, 0, true, false; sources off, gen1, gen2,\n"
       "ext1-rise, ext1-fall, ext2-rise, ext2-fall; outputs pulse-high, pulse-low, level-high,\n"
       "level-low.\n"
       "A source and an output share their channel's mode register: setting one alone reads the\n"
       "other back from the instrument and keeps it. A register that holds no source cannot tell\n"
       "a level output from an untriggered pulse: setting a source alone is then refused (name\n"
       "the output too, e.g. sourceA=gen1 outputA=pulse-high).\n",
       1, -1, true, &RunSet},
      {"apply", "SETUP", "send the parameters a setup names (a setup file, or a saved setup's name)",
       "Sends the parameters SETUP names, and only those: each time's register, and once each\n"
       "channel's mode register and the enable register that a named source, output or switch\n"
       "lands in, the parts SETUP does not name kept as the instrument holds them. Says how many\n"
       "register writes it made. SETUP is a setup file when such a file exists or the word holds\n"
       "a \"/\", otherwise the name of a saved setup (which names every parameter).\n"
       "The whole setup is read before the port is opened: a line that is no setting, an unknown\n"
       "section or key, or a value that does not convert or lies outside its limits is refused\n"
       "with the file, the line and the key, and nothing is sent.\n",
       1, 1, true, &RunApply},
      {"setup save", "NAME [FILE]", "store the instrument's setup in force (or FILE, or --panel) as NAME",
       "Stores, under NAME, the setup the instrument holds now (read back from its registers,\n"
       "times as whole 10 ns ticks); with FILE that setup file instead; with --panel the setup in\n"
       "the front panel's settings file. Setups live in $XDG_CONFIG_HOME/Ombrix/setups\n"
       "(~/.config/Ombrix/setups); a setup of the same name is replaced. A name is 1 to 64\n"
       "letters, digits, '-', '_' or '.', not starting with '.'. When the instrument cannot be\n"
       "read (no FPGA image, no reply) nothing is saved.\n",
       1, 2, false, &RunSetupSave},
      {"setup list", "", "the names of the saved setups", "Prints the saved setups' names, one a line.\n", 0,
       0, false, &RunSetupList},
      {"setup show", "NAME", "the values of a saved setup",
       "Prints every parameter of the saved setup NAME.\n", 1, 1, false, &RunSetupShow},
      {"setup delete", "NAME", "remove a saved setup", "Removes the saved setup NAME.\n", 1, 1, false,
       &RunSetupDelete},
      {"fpga", "FILE", "upload an FPGA image, with a progress bar on a terminal",
       "Uploads the FPGA image in FILE; the registers start afresh at 0 with a new image. No\n"
       "other command ever uploads one. A relative FILE is looked for in the current folder,\n"
       "beside the front panel's settings file, then in the installed data folder, as the panel\n"
       "looks for its image. A progress bar shows on standard error when that is a terminal.\n",
       1, 1, true, &RunFpga},
      {"watch", "", "print a line whenever recognition or the text changes; Ctrl+C ends it",
       "Asks for the instrument's text every 300 ms and prints a line with the time whenever it\n"
       "is recognised, lost (OFF LINE, and why) or its text changes. Ctrl+C (SIGINT) or SIGTERM\n"
       "end it with status 0. With --json each line is one JSON object.\n",
       0, 0, true, &RunWatch},
      {"diagram", "[SETUP] -o FILE [--from T --to T]",
       "draw the timing diagram of a setup into FILE.svg or FILE.png",
       "Draws SETUP (a setup file, or the name of a saved setup) as a timing diagram: one lane per\n"
       "channel over a shared time axis, and the triggers the channels use. Without SETUP it draws\n"
       "the setup the instrument holds now, read back from its registers. The picture is SVG or\n"
       "PNG by the ending of FILE. Needs no display, and no instrument when SETUP is given.\n"
       "The time axis runs from 0 to a little beyond the last pulse; --from T --to T draws that\n"
       "window of time instead (e.g. --from 0 --to 5us, or --from 10s --to 10.00002s around a\n"
       "late pulse): times take a unit as in set, a bare number is microseconds, both lie\n"
       "within 0..1000 s and the window is at least 10 ns wide.\n",
       0, 1, false, &RunDiagram},
      {"help", "[COMMAND]", "this text, or a command's own",
       "Prints the help of COMMAND; \"help setup\" prints that of every setup command.\n", 0, 2, false,
       &RunHelp},
  };
  return kCommands;
}

const std::vector<Option>& Options() {
  // Looked up by exact name in FindOption; the short forms -h and -o are not rows here but are
  // mapped onto --help and --output by ParseCommandLine. An empty argument marks a flag, which
  // refuses "=VALUE"; any other option takes its value after "=" or from the next word.
  static const std::vector<Option> kOptions = {
      {"--port", "NAME",
       "COM1..COM4, USB1..USB4 or a device path (default: $OMBRIX_PORT, else the port in the\n"
       "front panel's settings); or an instrument that ombrixd serves: TCPIP::HOST::5025::SOCKET,\n"
       "TCPIP::HOST[::inst0]::INSTR"},
      {"--device", "PATH", "the instrument's device, e.g. /dev/ttyUSB0"},
      {"--output", "FILE", "where `diagram` draws its picture (also -o FILE)"},
      {"--from", "TIME", "where `diagram`'s time axis starts (with --to; e.g. 0)"},
      {"--to", "TIME", "where `diagram`'s time axis ends (e.g. 5us; default: after the last pulse)"},
      {"--panel", "", "`setup save NAME --panel` stores the front panel's settings"},
      {"--json", "", "one JSON object on standard output, times in microseconds as numbers"},
      {"--quiet", "", "nothing on standard output when all went well"},
      {"--version", "", "the program's version"},
      {"--help", "", "this text; with a command, the command's help"},
  };
  return kOptions;
}

std::vector<std::string_view> CommandWords() {
  std::vector<std::string_view> words;
  for (const Command& c : Commands()) {
    // find gives npos for a one-word name, and substr(0, npos) is then the whole name. Keeping
    // only the first sighting puts "setup" at the place of "setup save", its first row.
    const std::string_view first = c.name.substr(0, c.name.find(' '));
    if (std::find(words.begin(), words.end(), first) == words.end()) words.push_back(first);
  }
  return words;
}

// ---- Parsing ---------------------------------------------------------------------

namespace {

// Puts `separator` only between words, none before the first or after the last; an empty vector
// gives an empty string.
std::string Join(const std::vector<std::string_view>& words, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i != 0) text += separator;
    text += words[i];
  }
  return text;
}

// The second words of the commands whose first word is `first`.
std::vector<std::string_view> SubcommandWords(std::string_view first) {
  std::vector<std::string_view> words;
  for (const Command& c : Commands()) {
    // Only two-word names count: a one-word name has no space and is skipped even when it equals
    // `first`. For "setup" this yields save, list, show, delete, in table order.
    const std::size_t space = c.name.find(' ');
    if (space != std::string_view::npos && c.name.substr(0, space) == first)
      words.push_back(c.name.substr(space + 1));
  }
  return words;
}

// A null result is what ParseCommandLine reports as an unknown option.
const Option* FindOption(std::string_view name) {
  for (const Option& o : Options()) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// A time given to --from or --to, in 10 ns ticks.
bool ParseWindowTime(const std::string& option, const std::string& text, int64_t* ticks, std::string* error) {
  double microseconds = 0;
  std::string why;
  // Borrows delayA's parser so a window time takes the same units as `set`, a bare number counting
  // as microseconds. The parser's own complaint in `why` is dropped for one that names the option,
  // and a result that is NaN or infinite is refused as well.
  if (!model::ParseValue(*model::FindParameter("delayA"), text, &microseconds, &why) ||
      !std::isfinite(microseconds)) {
    *error = option + ": \"" + text + "\" is not a time (e.g. 0, 200ns, 5us, 2ms, 1.5s)";
    return false;
  }
  // CheckValue is not called, so delayA's own limits do not bind: the window may reach
  // kMaxDiagramTime, 1e9 microseconds. A negative time is refused, so 0 is the earliest start.
  if (microseconds < 0 || microseconds > kMaxDiagramTime) {
    *error = option + ": " + text + " lies outside 0..1000 s (the diagram's time 0 is the trigger)";
    return false;
  }
  *ticks = std::llround(microseconds * 100);
  return true;
}

// For `set` this gives "ombrixctl [OPTION]... set NAME=VALUE ..."; the space before the arguments
// is left out when a command has none.
std::string UsageLine(const Command& c) {
  std::string line = "ombrixctl [OPTION]... " + std::string(c.name);
  if (!c.arguments.empty()) line += " " + std::string(c.arguments);
  return line;
}

}  // namespace

// Two-word names are tried first, so "setup save x" takes two words, while "help setup" falls back
// to `help` with one word and leaves "setup" as its argument. *used is written only on a match.
const Command* FindCommand(const std::vector<std::string>& words, std::size_t* used) {
  if (words.empty()) return nullptr;
  if (words.size() >= 2) {
    const std::string two = words[0] + " " + words[1];
    for (const Command& c : Commands()) {
      // The comma expression stores the count, then returns the row's address.
      if (c.name == two) return *used = 2, &c;
    }
  }
  for (const Command& c : Commands()) {
    if (c.name == words[0]) return *used = 1, &c;
  }
  return nullptr;
}

// Builds the result in a local Invocation and moves it into *invocation only on success, so a
// refused line leaves the caller's value as it was. Options and positional words may mix freely;
// the command is matched only after every word has been sorted.
bool ParseCommandLine(const std::vector<std::string>& words, Invocation* invocation, std::string* error) {
  Invocation inv;
  std::string from, to;  // --from, --to as given
  std::vector<std::string> positional;
  bool optionsEnd = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // A lone "-", any word not starting with '-', and every word after "--" are positional; so
    // "apply -- --odd-name" passes "--odd-name" to apply.
    if (optionsEnd || word.size() < 2 || word[0] != '-') {
      positional.push_back(word);
      continue;
    }
    if (word == "--") {
      optionsEnd = true;
      continue;
    }
    // With no "=", find gives npos and name is the whole word; with one, name is the part before
    // it, so "--port=USB1" looks up "--port".
    const std::size_t equals = word.find('=');
    const std::string name = word.substr(0, equals);
    // The short forms are looked up by their long names, but `name` keeps the short form, which is
    // why the assignments below test both spellings.
    const Option* option = FindOption(name == "-h" ? "--help" : name == "-o" ? "--output" : name);
    if (option == nullptr) {
      *error = "unknown option \"" + word + "\" (see ombrixctl --help)";
      return false;
    }
    std::string value;
    // A value comes from after "=", else from the next word whatever it looks like: "--port
    // --json" takes "--json" as the port. An empty result covers both "--port" at the end of the
    // line and "--port=" with nothing after it. A flag written with "=", as in "--json=yes", is
    // refused.
    if (!option->argument.empty()) {
      if (equals != std::string::npos) {
        value = word.substr(equals + 1);
      } else if (i + 1 < words.size()) {
        value = words[++i];
      }
      if (value.empty()) {
        *error = "option " + name + " needs a " + std::string(option->argument);
        return false;
      }
    } else if (equals != std::string::npos) {
      *error = "option " + name + " takes no value";
      return false;
    }
    // Each option is stored by name; given twice, the later word wins, since every assignment
    // overwrites.
    if (name == "--port") inv.port = value;
    if (name == "--device") inv.device = value;
    if (name == "--output" || name == "-o") inv.output = value;
    if (name == "--from") from = value;
    if (name == "--to") to = value;
    if (name == "--json") inv.json = true;
    if (name == "--quiet") inv.quiet = true;
    if (name == "--panel") inv.panel = true;
    if (name == "--help" || name == "-h") inv.help = true;
    if (name == "--version") inv.version = true;
  }
  // Checked after all words are read, so the order of --port and --device does not matter.
  if (!inv.port.empty() && !inv.device.empty()) {
    *error = "--port and --device both name the instrument: give one of them";
    return false;
  }
  std::size_t used = 0;
  inv.command = FindCommand(positional, &used);
  if (inv.command == nullptr) {
    // With nothing positional, --help or --version alone is a good line with a null command, which
    // the caller must allow for; otherwise the error lists the command words.
    if (positional.empty()) {
      if (inv.help || inv.version) return *invocation = std::move(inv), true;
      *error = "no command given (commands: " + Join(CommandWords(), ", ") + "; see ombrixctl --help)";
      return false;
    }
    // A word that heads two-word commands gets the list of its second words: "setup" alone says
    // "setup needs one of save, list, show, delete", and "setup rename x" prefixes that with
    // "unknown command "setup rename"". Any other word is an unknown command.
    const std::vector<std::string_view> subs = SubcommandWords(positional[0]);
    if (!subs.empty()) {
      *error = positional[0] + " needs one of " + Join(subs, ", ");
      if (positional.size() >= 2)
        *error = "unknown command \"" + positional[0] + " " + positional[1] + "\": " + *error;
    } else {
      *error = "unknown command \"" + positional[0] + "\" (commands: " + Join(CommandWords(), ", ") + ")";
    }
    return false;
  }
  // `used` is 1 or 2 here and never more than positional.size(), since FindCommand reports 2 only
  // when two words exist.
  inv.args.assign(positional.begin() + static_cast<std::ptrdiff_t>(used), positional.end());
  const int count = static_cast<int>(inv.args.size());
  const Command& c = *inv.command;
  // --help skips the count check, so "set --help" gives set's help without its required
  // NAME=VALUE. A maxArgs of -1 sets no upper limit.
  if (!inv.help && (count < c.minArgs || (c.maxArgs >= 0 && count > c.maxArgs))) {
    *error = std::string(c.name) + (count < c.minArgs ? ": missing arguments" : ": too many arguments") +
             " (usage: " + UsageLine(c) + ")";
    return false;
  }
  // Handlers are compared by address to tell which command this is.
  if (inv.panel && c.run != &RunSetupSave) {
    *error = "--panel goes with setup save only (ombrixctl setup save NAME --panel)";
    return false;
  }
  // With --panel, a second argument would be FILE: "setup save mine file.ini --panel" names the
  // source twice.
  if (inv.panel && count > 1) {
    *error = "setup save: give FILE or --panel, not both";
    return false;
  }
  // The window is checked only when at least one end is given; with neither, fromTicks and toTicks
  // stay 0.
  if (!from.empty() || !to.empty()) {
    if (c.run != &RunDiagram) {
      *error = "--from and --to go with diagram only (ombrixctl diagram SETUP -o FILE --from 0 --to 5us)";
      return false;
    }
    if (from.empty() || to.empty()) {
      *error = "diagram: give --from and --to together (e.g. --from 0 --to 5us)";
      return false;
    }
    if (!ParseWindowTime("--from", from, &inv.fromTicks, error) ||
        !ParseWindowTime("--to", to, &inv.toTicks, error))
      return false;
    // The comparison is in ticks, after rounding: --from 0 --to 4ns gives 0 and 0 and is refused,
    // so the window is at least one tick, 10 ns, wide.
    if (inv.fromTicks >= inv.toTicks) {
      *error = "diagram: --from " + from + " must lie before --to " + to + " (by 10 ns at least)";
      return false;
    }
  }
  *invocation = std::move(inv);
  return true;
}

std::string ParameterSummary() {
  // Each role once, in table order, as its name stem with its first and
  // last unit: "delayA..E".
  std::string text;
  std::vector<Role> seen;
  for (const model::Parameter& p : model::Parameters()) {
    // Roles follow the order of their first parameter in the table; the inner loop then scans the
    // whole table again for that role's last parameter.
    if (std::find(seen.begin(), seen.end(), p.role) != seen.end()) continue;
    seen.push_back(p.role);
    std::string_view last;
    for (const model::Parameter& q : model::Parameters()) {
      if (q.role == p.role) last = q.name;
    }
    if (!text.empty()) text += ", ";
    // Only the final character of the last name is kept, so a role whose single parameter were
    // named "x1" would print "x1..1".
    text += std::string(p.name) + ".." + last.back();
  }
  return text;
}

std::string UsageText() {
  std::string text =
      "Usage: ombrixctl [--port NAME | --device PATH] [--json] [--quiet] COMMAND [ARGS]\n"
      "Drives one Ombrix-5 pulse generator from the shell and from scripts.\n\nCommands:\n";
  std::size_t width = 0;
  // width is at least each row's left part, so width - left.size() + 2 is never negative and never
  // below 2. That leaves at least two spaces before every summary.
  for (const Command& c : Commands()) width = std::max(width, c.name.size() + 1 + c.arguments.size());
  for (const Command& c : Commands()) {
    std::string left = std::string(c.name) + (c.arguments.empty() ? "" : " " + std::string(c.arguments));
    text += "  " + left + std::string(width - left.size() + 2, ' ') + std::string(c.summary) + "\n";
  }
  text += "\nOptions:\n";
  width = 0;
  for (const Option& o : Options()) width = std::max(width, o.name.size() + 1 + o.argument.size());
  for (const Option& o : Options()) {
    std::string left = std::string(o.name) + (o.argument.empty() ? "" : " " + std::string(o.argument));
    std::string help(o.help);
    // Continuation lines line up under the first.
    for (std::size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1)) {
      // A help line starts at column width + 4: two spaces of indent, the left part padded to
      // width, then two more. The same count inserted after each newline lines continuation lines
      // up under the first. The next search starts at the inserted spaces, which hold no newline.
      help.insert(at + 1, std::string(width + 4, ' '));
    }
    text += "  " + left + std::string(width - left.size() + 2, ' ') + help + "\n";
  }
  text += "\nParameters: " + ParameterSummary() +
          ".\n"
          "Times take a unit (ns, us, ms, s); a bare number is microseconds.\n"
          "\nExit status: 0 done; 1 the instrument refused or did not answer; 2 a usage error (nothing\n"
          "was sent); 3 the port cannot be opened.\n";
  return text;
}

// Turns "the instrument's information text" into "The instrument's information text." on the line
// after the usage; only an ASCII lowercase first letter is raised.
std::string CommandHelp(const Command& c) {
  std::string summary(c.summary);
  if (!summary.empty() && summary[0] >= 'a' && summary[0] <= 'z')
    summary[0] = static_cast<char>(summary[0] - 'a' + 'A');
  return "Usage: " + UsageLine(c) + "\n" + summary + ".\n\n" + std::string(c.help);
}

std::string GroupHelp(std::string_view first) {
  std::string text;
  // Each second word is joined back to `first` and looked up as a two-word name, so the texts
  // follow the table's order.
  for (const std::string_view second : SubcommandWords(first)) {
    std::size_t used = 0;
    const Command* c = FindCommand({std::string(first), std::string(second)}, &used);
    if (c != nullptr) text += (text.empty() ? "" : "\n") + CommandHelp(*c);
  }
  return text;
}

// ---- set --------------------------------------------------------------------

bool ParseAssignments(const std::vector<std::string>& words, std::vector<Assignment>* assignments,
                      std::string* error) {
  // Assignments collect in a local vector, so *assignments changes only when every word passed. A
  // name may appear more than once, and each occurrence is kept in order.
  std::vector<Assignment> result;
  for (const std::string& word : words) {
    // Only the first "=" splits, so the value may hold further "=" signs; "=1" gives an empty
    // name, which is then unknown.
    const std::size_t equals = word.find('=');
    if (equals == std::string::npos) {
      *error = "\"" + word + "\" is not NAME=VALUE";
      return false;
    }
    const std::string name = word.substr(0, equals);
    const std::optional<int> index = model::FindParameter(name);
    if (!index) {
      *error = "unknown parameter \"" + name + "\" (parameters: " + ParameterSummary() + ")";
      return false;
    }
    double value = 0;
    // ParseValue converts the text for that parameter and writes its own complaint into *error.
    // CheckValue then holds the number to the parameter's limits and returns an empty string when
    // it is within them.
    if (!model::ParseValue(*index, std::string_view(word).substr(equals + 1), &value, error)) return false;
    std::string complaint = model::CheckValue(*index, value);
    if (!complaint.empty()) {
      *error = std::move(complaint);
      return false;
    }
    result.push_back({*index, value});
  }
  *assignments = std::move(result);
  return true;
}

// Each mode half is listed at most once: a repeat of an index already listed is skipped, and its
// partner is looked for anywhere in the line, before or after it. Parameters that are no mode
// half, such as delays, are never listed.
std::vector<int> LoneModeChanges(const std::vector<Assignment>& assignments) {
  std::vector<int> lone;
  for (const Assignment& a : assignments) {
    if (!handle::IsModeHalf(a.index) || std::find(lone.begin(), lone.end(), a.index) != lone.end()) continue;
    const int partner = handle::ModePartner(a.index);
    const bool paired = std::any_of(assignments.begin(), assignments.end(),
                                    [partner](const Assignment& b) { return b.index == partner; });
    if (!paired) lone.push_back(a.index);
  }
  return lone;
}

// ---- Ports ----------------------------------------------------------------------

bool ChoosePort(const Invocation& invocation, const char* envPort, const std::string& panelPort,
                const std::string& panelError, const std::string& cwd, std::string* port,
                std::string* error) {
  // The order of the checks is the precedence: --port, then --device, then OMBRIX_PORT, then the
  // panel's port. ParseCommandLine has already refused --port and --device together.
  if (!invocation.port.empty()) return *port = invocation.port, true;
  if (!invocation.device.empty()) {
    *port = invocation.device[0] == '/' ? invocation.device : cwd + "/" + invocation.device;
    return true;
  }
  if (envPort != nullptr && envPort[0] != '\0') return *port = envPort, true;
  // The panel's "None" means no port, as does an empty name.
  if (!panelPort.empty() && panelPort != "None") return *port = panelPort, true;
  *error =
      "no port named: use --port COM1..COM4|USB1..USB4, --device PATH, or OMBRIX_PORT in the environment";
  // The panel's read error is added only to this failure; when an earlier source names a port, the
  // error is not reported.
  if (!panelError.empty()) *error += " (the front panel's settings could not be read: " + panelError + ")";
  return false;
}

// ---- apply -------------------------------------------------------------------

SetupSource SetupSourceOf(std::string_view word, bool fileExists) {
  // A word with "/" counts as a file even when none exists, so "./bench" then fails as a missing
  // file instead of being read as a saved setup's name.
  return fileExists || word.find('/') != std::string_view::npos ? SetupSource::kFile : SetupSource::kName;
}

// ---- Failures ----------------------------------------------------------------------

int StatusOf(handle::Result result) {
  using handle::Result;
  // kInvalid and kRange come from checks made before anything is sent, hence kUsage. The cases
  // that break, and any value not listed, reach kRefused after the switch.
  switch (result) {
    case Result::kOk:
      return kDone;
    case Result::kInvalid:
    case Result::kRange:
      return kUsage;
    case Result::kPortBusy:
    case Result::kNoDevice:
    case Result::kNotSerial:
      return kNoPort;
    case Result::kDevice:
    case Result::kFile:
    case Result::kNotReady:
    case Result::kBusy:
    case Result::kNoReply:
      break;
  }
  return kRefused;
}

std::string FailureText(handle::Result result, const std::string& text) {
  // The handle's own text is preferred; ResultText of the cause is used only when that text is
  // empty.
  std::string message = text.empty() ? handle::ResultText(result) : text;
  // The fpga hint depends on the cause alone, so it is added whatever the text says.
  if (result == handle::Result::kNotReady)
    message += " The instrument has no FPGA image: load one with \"ombrixctl fpga FILE\".";
  return message;
}

}  // namespace ombrix::cli
