// The command line of ombrixctl as data: the table of commands and options
// that the parser, --help, `help COMMAND` and the completion test all walk,
// and the checks that turn words into what a command needs. Pure logic: no
// I/O, so tables of cases test it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::handle {
enum class Result : int;
}

namespace ombrix::cli {

// Exit statuses.
enum Status : int {
  kDone = 0,
  kRefused = 1,  // the instrument refused or did not answer; a file could not be written
  kUsage = 2,    // a bad word on the command line: nothing was sent
  kNoPort = 3,   // the port cannot be opened
};

struct Context;
using Handler = int (*)(Context& context);

struct Command {
  std::string_view name;       // one or two words: "get", "setup save"
  std::string_view arguments;  // "NAME=VALUE ...", as the usage line shows them
  std::string_view summary;    // one line for --help
  std::string_view help;       // the rest of `help COMMAND`
  int minArgs;
  int maxArgs;  // -1: any number
  bool needsPort;
  Handler run;
};

// Every command, in the order --help lists them (defined with the handlers).
const std::vector<Command>& Commands();

struct Option {
  std::string_view name;      // "--port"
  std::string_view argument;  // "NAME"; empty for a flag
  std::string_view help;
};
const std::vector<Option>& Options();

// The distinct first words of the commands, in table order ("setup" once).
std::vector<std::string_view> CommandWords();

struct Invocation {
  std::string port;    // --port
  std::string device;  // --device
  std::string output;  // --output (-o): the picture file of `diagram`
  // --from and --to: the window of time `diagram` draws, in the
  // instrument's 10 ns ticks; both 0 (neither given): the whole diagram.
  int64_t fromTicks = 0;
  int64_t toTicks = 0;
  bool json = false;
  bool quiet = false;
  bool help = false;  // --help: the usage, or the command's help
  bool version = false;
  bool panel = false;  // --panel: `setup save` stores the front panel's settings
  const Command* command = nullptr;
  std::vector<std::string> args;  // the words after the command's name
};

// Parses the words after the program name. Options may stand anywhere
// before a "--"; "--port NAME" and "--port=NAME" are the same. False with a
// message for an unknown option or command, a missing option value, both
// --port and --device, --panel with another command than `setup save`, or a
// wrong number of arguments. No command is an error unless --help or
// --version is given. --from and --to go together, with `diagram` only:
// times as `set` takes them (5us, 200ns, a bare number in microseconds),
// from 0 to kMaxDiagramTime, rounded to 10 ns, the start before the end.
inline constexpr double kMaxDiagramTime = 1e9;  // microseconds: 1000 s
bool ParseCommandLine(const std::vector<std::string>& words, Invocation* invocation, std::string* error);

// The command named by `words` (one or two of them); nullptr when none is.
// *used tells how many words the name took.
const Command* FindCommand(const std::vector<std::string>& words, std::size_t* used);

// --help's text, and `help COMMAND`'s.
std::string UsageText();
std::string CommandHelp(const Command& command);
// `help WORD` for the first word of several commands ("setup"): the help of
// each of them, in the table's order, a blank line between; "" when no
// command of two words starts with `first`.
std::string GroupHelp(std::string_view first);

// The parameter names in short: "period1..2, enable1..2, ..., outputA..E".
std::string ParameterSummary();

// ---- set --------------------------------------------------------------------

struct Assignment {
  int index;     // parameter
  double value;  // parsed and within its limits
};

// Parses NAME=VALUE words (ValueText.h) and checks every value against its
// limits. False with the first complaint (which word, and what is allowed).
bool ParseAssignments(const std::vector<std::string>& words, std::vector<Assignment>* assignments,
                      std::string* error);

// The channels' source or output parameters in `assignments` whose other
// half is not also named: their indexes, in the order given, each once. Each
// is judged by the mode-register rule (handle::JudgeModeChange) against the
// other half as the instrument holds it.
std::vector<int> LoneModeChanges(const std::vector<Assignment>& assignments);

// ---- Ports ----------------------------------------------------------------------

// The port to open: --port or --device (a relative device path taken from
// `cwd`), else `envPort` (OMBRIX_PORT; null or empty when unset), else the
// panel's port ("None" or empty when it names none). False with a message
// that says how to name one when there is none; `panelError` (the panel's
// settings could not be read) is part of that message.
bool ChoosePort(const Invocation& invocation, const char* envPort, const std::string& panelPort,
                const std::string& panelError, const std::string& cwd, std::string* port, std::string* error);

// ---- apply -------------------------------------------------------------------

// What `apply SETUP` (and `diagram SETUP`) read: a file when the word names
// an existing file or holds a "/", else a saved setup's name. (`setup save
// NAME FROM` reads FROM as a file only.)
enum class SetupSource { kFile, kName };
SetupSource SetupSourceOf(std::string_view word, bool fileExists);

// ---- Failures ----------------------------------------------------------------------

// The exit status of a failed handle call, by its cause: kUsage for what was
// refused before anything was sent (an invalid or out-of-range value, a
// write the instrument's register cannot make mean one thing), kNoPort for a
// port that cannot be opened (held by another program, no such device, not
// a serial device), kRefused for the rest (the instrument refused, was busy,
// had no FPGA image or did not answer; a file).
int StatusOf(handle::Result result);

// The message of a failed handle call: the handle's text (the cause's own
// when the handle gave none), and for an instrument without an FPGA image the
// way out (the `fpga` command).
std::string FailureText(handle::Result result, const std::string& text);

}  // namespace ombrix::cli
