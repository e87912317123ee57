// The SCPI command set of the Ombrix-5 server: one table of commands
// (header pattern, set and query forms, parameter kind, handler), the state
// each client keeps (error queue, status registers, replies) and the
// interpreter that runs a line against an instrument behind the Backend
// interface. Pure logic: every I/O goes through the Backend.
//
// Header paths follow SCPI: after a command of a line, a unit that does not
// start with ':' is first looked up beside that command's last node
// ("CHAN1:DEL 1US;WIDT 2US" sets channel 1's width), then from the root, so
// "CHAN1:DEL 1US;CHAN2:DEL 2US" works as well. Common commands (*...) leave
// the path alone. A node with a numeric suffix takes 1 when none is typed.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "handle/Generator.h"
#include "model/Parameters.h"
#include "model/Setup.h"
#include "server/Scpi.h"

namespace ombrix::server {

// What the commands need from the instrument side. Setting calls may block
// on the instrument (the server runs them off its network thread); the
// reading calls must not.
class Backend {
 public:
  virtual ~Backend() = default;

  // ---- Read at once, from memory.
  virtual model::Setup Current() const = 0;
  // Recognised and online: changes go out at once.
  virtual bool Connected() const = 0;
  // The instrument's text while recognised, else "".
  virtual std::string Info() const = 0;
  // The instrument's serial number; "" when nothing tells it.
  virtual std::string Serial() const { return {}; }
  // How far the instrument is from taking changes at once.
  enum class Readiness : uint8_t {
    kAbsent,    // not found, or not an Ombrix-5
    kLoading,   // recognised: its FPGA image and setup are on their way
    kNotReady,  // recognised, but its image cannot be loaded
    kOnline,
  };
  virtual Readiness State() const { return Connected() ? Readiness::kOnline : Readiness::kAbsent; }
  // Why the instrument is not online, or what its last upload or send-all
  // said; "" when all is well.
  virtual std::string Problem() const = 0;

  // ---- May wait for the instrument or the disk. Results and texts as the
  // Supervisor gives them (kRange: nothing changed; kDevice: the new value
  // kept, the instrument refused).
  virtual handle::Result Set(int index, double value, std::string* error) = 0;
  virtual handle::Result Apply(const model::Setup& setup, std::string* error) = 0;

  // ---- Overlapped: loading the FPGA image takes seconds. Start returns at
  // once with the operation's number; Finish tells whether it has ended
  // (waiting for it when `wait`), and then its result, once.
  virtual uint64_t StartReconfigure() = 0;
  virtual bool Finish(uint64_t operation, bool wait, handle::Result* result, std::string* error) = 0;

  // Named setups; failures throw std::runtime_error with the store's text.
  virtual void SaveSetup(const std::string& name, const model::Setup& setup) = 0;
  virtual model::Setup RecallSetup(const std::string& name) = 0;
  virtual void DeleteSetup(const std::string& name) = 0;
  virtual bool HasSetup(const std::string& name) = 0;
  virtual std::vector<std::string> SetupNames() = 0;
};

// A client's error queue: first in, first out, kDepth entries. When it is
// full the newest entry becomes -350 "Queue overflow" and later errors are
// lost until there is room again.
class ErrorQueue {
 public:
  static constexpr std::size_t kDepth = 20;

  void Push(int code, std::string detail);
  // The oldest entry as SYSTem:ERRor? answers it; 0,"No error" when empty.
  std::string Pop();
  std::size_t Count() const { return entries_.size(); }
  void Clear() { entries_.clear(); }

 private:
  struct Entry {
    int code;
    std::string detail;
  };
  std::deque<Entry> entries_;
};

// Standard event status register bits (*ESR?).
enum EventBit : uint8_t {
  kOperationComplete = 0x01,
  kQueryError = 0x04,
  kDeviceError = 0x08,
  kExecutionError = 0x10,
  kCommandError = 0x20,
};

// Status byte bits (*STB?, and what a transport's serial poll reads).
enum StatusBit : uint8_t {
  kErrorAvailable = 0x04,       // the error queue is not empty
  kQuestionableSummary = 0x08,  // STATus:QUEStionable event & enable
  kMessageAvailable = 0x10,     // reply bytes wait to be read
  kEventSummary = 0x20,         // *ESR & *ESE
  kServiceRequest = 0x40,       // MSS: the other bits & *SRE
  kOperationSummary = 0x80,     // STATus:OPERation event & enable
};

// STATus:QUEStionable condition bits: why changes do not reach the
// instrument at once.
enum QuestionableBit : uint16_t {
  kInstrumentAbsent = 1u << 9,  // not found, or not an Ombrix-5
  kNotReady = 1u << 10,         // recognised, but its image is loading or cannot be loaded
};
// STATus:OPERation condition bits.
enum OperationBit : uint16_t {
  kConfiguring = 1u << 8,  // an FPGA image is being loaded
};

// A SCPI status register: the condition as last seen, the event register
// that latches the bits that rose since it was last read or cleared, and
// its enable mask.
struct StatusRegister {
  uint16_t condition = 0;
  uint16_t event = 0;
  uint16_t enable = 0;
  // Takes the condition now; bits that went from 0 to 1 latch in `event`.
  void See(uint16_t now) {
    event = static_cast<uint16_t>(event | (now & ~condition));
    condition = now;
  }
  bool Summary() const { return (event & enable) != 0; }
};

// One client's state between its lines.
struct Session {
  ErrorQueue errors;
  // Errors queued so far, read or not (the metrics count lines that failed).
  uint64_t errorsQueued = 0;
  uint8_t esr = 0;  // event status register
  uint8_t ese = 0;  // its enable mask
  uint8_t sre = 0;  // service request enable (bit 6 is always 0)
  // *PSC: kept and answered. A client's registers and masks live as long as
  // its connection and start cleared, so the flag changes nothing else.
  bool powerOnClear = true;
  StatusRegister operation;
  StatusRegister questionable;
  // Set by the transport while reply bytes of this client wait to be read
  // (MAV).
  bool replyWaiting = false;
  // The replies of the line being run, joined by ';' when it ends.
  std::string replies;
  bool replied = false;
  // Finished reply lines, each ending in LF, for the transport to send.
  std::string output;
  // Overlapped operations this client started that have not been reported
  // yet: *OPC, *OPC? and *WAI wait for them; any later command reports the
  // ones that have ended.
  std::vector<uint64_t> pending;

  // Queues an error and sets its event bit.
  void Error(int code, std::string detail = {});
  // The IEEE 488.2 status byte, MSS (bit 6) included.
  uint8_t StatusByte() const;
};

// A parameter kind of a set form.
enum class Takes : uint8_t {
  kNothing,
  kParameter,  // the model parameter of the entry's role: a time, switch or choice
  kInteger,    // a number rounded to an integer within the entry's limits
  kString,     // a quoted string
};

struct Call;
using Handler = void (*)(Call& call);

struct CommandRow {
  // The header: "*IDN", "CHANnel#:DELay", "SYSTem:ERRor[:NEXT]". Upper-case
  // letters are the short form; '#' marks the node that takes a numeric
  // suffix 1..units; a node in [] may be left out.
  const char* pattern;
  bool settable;
  bool queryable;
  Takes takes;
  model::Role role;  // for Takes::kParameter and its query
  int units;         // the highest suffix of the '#' node; 0 when none
  int min, max;      // for Takes::kInteger
  int def;           // for Takes::kInteger: what DEFault means; kNoDefault when nothing
  // The set form waits for the instrument or the disk; queries never do,
  // except where queryWaits says so.
  bool setWaits;
  bool queryWaits;
  Handler handler;
  const char* help;  // what it does, for the manual
};

inline constexpr int kNoDefault = -2147483647 - 1;

// Every command, in the order the documentation lists them.
const std::vector<CommandRow>& Commands();

// What the manual says of one row, made from the row and the parameter
// table so that the two never differ.
struct CommandDoc {
  std::string header;     // "CHANnel<n>:DELay[?]", "*IDN?", "*RST"
  std::string parameter;  // what the set form takes: "<seconds>|MINimum|MAXimum|DEFault"; "" for none
  std::string unit;       // "s" for times, else ""
  std::string range;      // "0 .. 10", "0 .. 255", "n: 1 .. 5"; "" for none
  std::string reset;      // the value *RST gives; "unchanged", or "" where nothing is kept
  std::string help;       // what it does
};
std::vector<CommandDoc> DescribeCommands();

// SCPI words of the choices, in the model's order: sources OFF, GEN1, ...
// EXT2Fall; output forms PHIGh, PLOW, LHIGh, LLOW.
struct ChoiceWords {
  const char* const* words;
  int count;
};
ChoiceWords ChoiceWordsOf(model::Role role);
// The short form of a pattern word: its upper-case letters and digits.
std::string ShortForm(std::string_view word);

// One resolved unit of a line: a command to run, or an error to queue.
struct Step {
  const CommandRow* row = nullptr;  // null: an error step
  int unit = 1;
  bool query = false;
  std::vector<Parameter> parameters;
  int error = kNoError;
  std::string detail;
  bool Waits() const;
};

// A line turned into steps: its units looked up in the table (with the path
// rule above), then its syntax error, if any, as the last step.
std::vector<Step> Compile(std::string_view line);

// What a handler works with.
class Interpreter;

struct Call {
  const Step& step;
  Session& session;
  Backend& backend;
  Interpreter& interpreter;
  const std::string& version;
  double value = 0;  // the converted parameter (Takes::kParameter, kInteger)
  std::string text;  // the string parameter (Takes::kString)

  void Reply(std::string text) const;
  void Error(int code, std::string detail = {}) const { session.Error(code, std::move(detail)); }
};

class Interpreter {
 public:
  Interpreter(Backend& backend, std::string version) : backend_(backend), version_(std::move(version)) {}

  // Runs one step: reports the client's overlapped operations that have
  // ended, checks the parameters, calls the handler, queues errors.
  void Run(const Step& step, Session& session);
  // Reports the client's overlapped operations that have ended (all of
  // them, waiting, when `wait`).
  void Settle(Session& session, bool wait);
  // Ends a line: its replies, if any, become one output line.
  static void EndLine(Session& session);
  // Compile, Run every step, EndLine.
  void RunLine(std::string_view line, Session& session);
  // Brings the client's operation and questionable conditions up to date
  // with the instrument; their rising bits latch in the event registers.
  // Run does it before and after each command.
  void Observe(Session& session) const;

 private:
  Backend& backend_;
  const std::string version_;
};

}  // namespace ombrix::server
