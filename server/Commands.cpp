/*
 * Interprets SCPI command lines for one client session and describes the same commands for the
 * manuals. kCommands is the single table: each row gives a header pattern, which forms exist, what
 * the set form takes, a handler and help text. Compile splits a line into Steps by matching each
 * header against the parsed patterns under the relative-path rule. Run then checks and converts
 * the step's parameter into Call::value or Call::text and calls the handler. Errors go to the
 * Session's queue and event status bits, replies are joined per line until EndLine, and overlapped
 * FPGA loads wait in Session::pending until Settle reports them.
 */
#include "server/Commands.h"

#include <cmath>
#include <stdexcept>

#include "model/SetupStore.h"
#include "model/text/AsciiCase.h"
#include "model/text/FloatText.h"

namespace ombrix::server {

using handle::Result;
using model::Kind;
using model::Role;

namespace {

// ASCII only and independent of the locale.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

using model::text::EqualIgnoringCase;

// A pattern word matches its short form (its upper-case letters and
// digits) or its whole (long) form.
bool MatchesWord(std::string_view typed, std::string_view word) {
  // The short form is the word's upper-case letters and digits, matched case-blind against the
  // whole typed text; otherwise the typed text must be the long form. For "CHANnel", "chan" and
  // "CHANNEL" match. "chann" matches neither: it has a letter past the short form and is not the
  // long form.
  std::size_t i = 0;
  bool shortForm = true;
  for (char c : word) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      // Typed text shorter than the short form, or differing in one of its letters, rules it out,
      // so "CH" fails at 'A'.
      if (i >= typed.size() || Upper(typed[i]) != c) {
        shortForm = false;
        break;
      }
      ++i;
    }
  }
  return (shortForm && i == typed.size()) || EqualIgnoringCase(typed, word);
}

// A choice is stored as its index here, so the order is the value: source 3 is EXT1Rise.
constexpr const char* kSourceWords[] = {"OFF",      "GEN1",     "GEN2",    "EXT1Rise",
                                        "EXT1Fall", "EXT2Rise", "EXT2Fall"};
constexpr const char* kOutputWords[] = {"PHIGh", "PLOW", "LHIGh", "LLOW"};
// The word lists must stay as long as the model's lists of sources and outputs.
static_assert(std::size(kSourceWords) == model::kSources.size());
static_assert(std::size(kOutputWords) == model::kOutputs.size());

// *SAV 3 and *RCL 3 both use the setup named "slot3".
std::string SlotName(int slot) { return "slot" + std::to_string(slot); }

// A number for messages: "20", "1E-8".
std::string Number(double value) { return model::text::FormatFloat(value, model::text::ffGeneral, 15, 0); }
// Microseconds as seconds for messages.
std::string SecondsText(double microseconds) { return Number(microseconds / 1e6); }

// The header of a row for one unit, without its optional nodes:
// "CHANnel1:DELay", "SYSTem:ERRor".
std::string HeaderOf(const CommandRow& row, int unit) {
  // Drops what lies in brackets and puts the unit number in place of '#'. "SYSTem:ERRor[:NEXT]"
  // gives "SYSTem:ERRor", and "CHANnel#:DELay" with unit 3 gives "CHANnel3:DELay".
  std::string header;
  int depth = 0;
  for (const char* c = row.pattern; *c != '\0'; ++c) {
    if (*c == '[') {
      ++depth;
    } else if (*c == ']') {
      --depth;
    } else if (depth == 0) {
      header += *c == '#' ? std::to_string(unit) : std::string(1, *c);
    }
  }
  return header;
}

// Why `value` is outside parameter `index`'s limits, in this front's words
// ("CHANnel1:DELay 20 s is above 10 s"); "" when it is within them.
std::string OutOfRange(const CommandRow& row, int unit, int index, double value) {
  // Only time parameters get bounds in the message, turned from microseconds into seconds. Other
  // kinds ask model::CheckValue and get a plain refusal.
  const model::Parameter& p = model::ParameterAt(index);
  const std::string header = HeaderOf(row, unit);
  if (p.kind != Kind::kTime) {
    return model::CheckValue(index, value).empty() ? std::string() : header + " holds no valid value";
  }
  // NaN is checked first because every comparison with it is false, so it would pass both bound
  // checks.
  if (std::isnan(value)) return header + " is not a number";
  if (value < p.min) return header + " " + SecondsText(value) + " s is below " + SecondsText(p.min) + " s";
  if (value > p.max) return header + " " + SecondsText(value) + " s is above " + SecondsText(p.max) + " s";
  return {};
}

// The row that sets parameter `index`.
const CommandRow* RowOf(int index);

// What a whole setup holds that no parameter takes, in this front's words;
// "" when every value is within its limits.
std::string SetupProblem(const model::Setup& setup) {
  // Checks parameters in index order and returns the first complaint. A parameter that no row sets
  // is skipped.
  for (int i = 0; i < model::kParameterCount; ++i) {
    const CommandRow* row = RowOf(i);
    const std::string why = row ? OutOfRange(*row, model::ParameterAt(i).unit, i, setup[i]) : std::string();
    if (!why.empty()) return why;
  }
  return {};
}

// A parameter's value as its query answers it.
std::string ValueReply(int index, double value) {
  // Times go through FormatSeconds and switches answer 1 or 0. Choices answer the short form of
  // their word, so source 3 answers "EXT1R"; an index outside the list answers NONE.
  const model::Parameter& p = model::ParameterAt(index);
  switch (p.kind) {
    case Kind::kTime:
      return FormatSeconds(value);
    case Kind::kSwitch:
      return value != 0 ? "1" : "0";
    case Kind::kChoice: {
      const ChoiceWords words = ChoiceWordsOf(p.role);
      const int choice = static_cast<int>(value);
      return choice >= 0 && choice < words.count ? ShortForm(words.words[choice]) : "NONE";
    }
  }
  return {};
}

// MINimum, MAXimum or DEFault as a value.
enum class Limit { kNone, kMinimum, kMaximum, kDefault };

// Only unquoted character data counts: "MIN", "maximum" and "def" do, the quoted string "MIN" does
// not.
Limit LimitOf(const server::Parameter& given) {
  if (given.type != server::Parameter::Type::kCharacter) return Limit::kNone;
  if (MatchesWord(given.text, "MINimum")) return Limit::kMinimum;
  if (MatchesWord(given.text, "MAXimum")) return Limit::kMaximum;
  if (MatchesWord(given.text, "DEFault")) return Limit::kDefault;
  return Limit::kNone;
}

// The value `limit` stands for in `row` for one unit; false, with the
// reason, where the row has no such value.
bool LimitValue(const CommandRow& row, int unit, Limit limit, double* value, std::string* why) {
  // Integer rows carry their own min, max and default, and kNoDefault makes DEFault an error
  // ("*SAV has no default"). Parameter rows take the model's min, max and safe value, and choices
  // have only the safe value.
  if (row.takes == Takes::kInteger) {
    if (limit == Limit::kDefault && row.def == kNoDefault) {
      *why = HeaderOf(row, unit) + " has no default";
      return false;
    }
    *value = limit == Limit::kMinimum ? row.min : limit == Limit::kMaximum ? row.max : row.def;
    return true;
  }
  const model::Parameter& p = model::ParameterAt(model::IndexOf(row.role, unit));
  if (limit != Limit::kDefault && p.kind == Kind::kChoice) {
    *why = HeaderOf(row, unit) + " has no MINimum or MAXimum, only DEFault";
    return false;
  }
  *value = limit == Limit::kMinimum ? p.min : limit == Limit::kMaximum ? p.max : p.safe;
  return true;
}

// ---- Replies and results ----------------------------------------------------------

// The SCPI error of each result: an instrument that does not answer or is
// not there is missing hardware (a remote handle tells that apart from a
// refusal by the number); whatever else the instrument's side says is a
// hardware error.
int ErrorOf(Result result) {
  // Results that break out of the switch become a hardware error.
  switch (result) {
    case Result::kOk:
      return kNoError;
    case Result::kRange:
      return kDataOutOfRange;
    case Result::kFile:
      return kMassStorageError;
    case Result::kInvalid:
      return kIllegalParameterValue;
    case Result::kNoReply:
    case Result::kNoDevice:
      return kHardwareMissing;
    case Result::kDevice:
    case Result::kNotReady:
    case Result::kBusy:
    case Result::kPortBusy:
    case Result::kNotSerial:
      break;
  }
  return kHardwareError;
}

// kOk queues nothing. Any other result queues one error with the backend's text.
void Report(Session& session, Result result, const std::string& error) {
  if (result != Result::kOk) session.Error(ErrorOf(result), error);
}
void Report(const Call& call, Result result, const std::string& error) {
  Report(call.session, result, error);
}

// Runs a store operation; its failure becomes a mass storage error.
template <typename F>
bool Stored(const Call& call, F&& f) {
  // Any std::exception from the store is queued as a mass storage error with its message. The
  // false return lets the caller stop.
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    call.Error(kMassStorageError, e.what());
    return false;
  }
}

// An empty reason means the name is accepted; otherwise it becomes an illegal parameter value
// error.
bool NameAllowed(const Call& call, const std::string& name) {
  const std::string why = model::CheckSetupName(name);
  if (why.empty()) return true;
  call.Error(kIllegalParameterValue, why);
  return false;
}

// Existence is checked first to give a file-name-not-found error, then the setup is read, then
// every value is checked before Apply. A stored setup with one bad value is refused whole and
// nothing is applied. `what` completes the messages, as in "No setup in slot 3".
void Recall(const Call& call, const std::string& name, const std::string& what) {
  if (!call.backend.HasSetup(name)) return call.Error(kFileNameNotFound, "No setup " + what);
  model::Setup setup;
  if (!Stored(call, [&] { setup = call.backend.RecallSetup(name); })) return;
  const std::string problem = SetupProblem(setup);
  if (!problem.empty()) return call.Error(kDataOutOfRange, "the setup " + what + ": " + problem);
  std::string error;
  Report(call, call.backend.Apply(setup, &error), error);
}

// ---- Handlers ------------------------------------------------------------------------

void Identify(Call& call) {
  // The serial number is one field: it must not add fields or replies.
  std::string serial;
  // Commas, semicolons, quotes and control characters become spaces, and leading spaces and
  // repeated spaces are dropped. With the trim below, " AB,,C \n" becomes "AB C".
  for (char c : call.backend.Serial()) {
    if (c == ',' || c == ';' || c == '"' || static_cast<unsigned char>(c) < 0x20) c = ' ';
    if (c != ' ' || (!serial.empty() && serial.back() != ' ')) serial.push_back(c);
  }
  while (!serial.empty() && serial.back() == ' ') serial.pop_back();
  // An empty serial number answers 0, so the reply keeps its four fields.
  call.Reply("Ombrix,Ombrix-5," + (serial.empty() ? std::string("0") : serial) + "," + call.version);
}

void Reset(Call& call) {
  std::string error;
  // A default-constructed Setup is what *RST applies; a backend failure becomes a queued error.
  Report(call, call.backend.Apply(model::Setup(), &error), error);
}

// Only the queue and the event registers are cleared. The enable masks (ese, sre, status enables)
// and the conditions stay.
void ClearStatus(Call& call) {
  call.session.errors.Clear();
  call.session.esr = 0;
  call.session.operation.event = 0;
  call.session.questionable.event = 0;
}

void EventStatus(Call& call) {
  // Reading clears the register, so a second *ESR? answers 0 unless bits were set again.
  call.Reply(std::to_string(call.session.esr));
  call.session.esr = 0;
}

void EventEnable(Call& call) {
  if (call.step.query) return call.Reply(std::to_string(call.session.ese));
  // The row limits the value to 0..255, so the cast keeps it whole.
  call.session.ese = static_cast<uint8_t>(call.value);
}

void StatusByte(Call& call) { call.Reply(std::to_string(call.session.StatusByte())); }

void ServiceRequestEnable(Call& call) {
  if (call.step.query) return call.Reply(std::to_string(call.session.sre));
  // The service request bit is cleared from the stored mask, so *SRE? never reports it.
  call.session.sre = static_cast<uint8_t>(static_cast<int>(call.value) & ~kServiceRequest);
}

void PowerOnClear(Call& call) {
  if (call.step.query) return call.Reply(call.session.powerOnClear ? "1" : "0");
  // Any nonzero integer in the row's -32767..32767 sets the flag.
  call.session.powerOnClear = call.value != 0;
}

void Options(Call& call) { call.Reply("0"); }

// The setup in force as one line of commands that sets it again: each
// parameter's header from the root, in the table's order.
void Learn(Call& call) {
  // Walks only parameter rows, each unit in turn. Every header after the first follows ";:" and so
  // starts at the root, where Compile's path rule does not apply: ":CHANnel1:DELay
  // <v>;:CHANnel2:DELay <v>".
  const model::Setup setup = call.backend.Current();
  std::string line;
  for (const CommandRow& row : Commands()) {
    if (row.takes != Takes::kParameter) continue;
    for (int unit = 1; unit <= row.units; ++unit) {
      const int index = model::IndexOf(row.role, unit);
      line += (line.empty() ? ":" : ";:") + HeaderOf(row, unit) + " " + ValueReply(index, setup[index]);
    }
  }
  call.Reply(line);
}

// The handler only queues this error.
void Trigger(Call& call) {
  call.Error(kHardwareMissing,
             "*TRG: the instrument has no bus trigger; channels start from the generators or the external "
             "inputs");
}

// Commands run one after the other; the overlapped ones (an FPGA image
// load) are waited for here.
void OperationComplete(Call& call) {
  // Settles the session's pending operations with wait set, reporting each one that finishes. Then
  // the query answers 1, or the set form sets the operation-complete bit of the ESR.
  call.interpreter.Settle(call.session, true);
  if (call.step.query) return call.Reply("1");
  call.session.esr |= kOperationComplete;
}

void Wait(Call& call) { call.interpreter.Settle(call.session, true); }

void SelfTest(Call& call) {
  // Online answers 0. Otherwise the reason is queued and the reply is still 1, so the query gets
  // an answer.
  if (call.backend.Connected()) return call.Reply("0");
  const std::string problem = call.backend.Problem();
  call.Error(kSelfTestFailed, problem.empty() ? "the instrument is not online" : problem);
  call.Reply("1");
}

void SaveSlot(Call& call) {
  // The setup in force is read before the store call. The slot is already an integer in 1..9 from
  // ConvertParameter.
  const model::Setup setup = call.backend.Current();
  Stored(call, [&] { call.backend.SaveSetup(SlotName(static_cast<int>(call.value)), setup); });
}

void RecallSlot(Call& call) {
  const int slot = static_cast<int>(call.value);
  Recall(call, SlotName(slot), "in slot " + std::to_string(slot));
}

void ParameterValue(Call& call) {
  // The row's role and the step's unit pick the model parameter, so CHAN2:DEL is the delay of unit
  // 2.
  const int index = model::IndexOf(call.step.row->role, call.step.unit);
  if (!call.step.query) {
    std::string error;
    return Report(call, call.backend.Set(index, call.value, &error), error);
  }
  call.Reply(ValueReply(index, call.backend.Current()[index]));
}

void SetupSave(Call& call) {
  // The name is checked before any store access, so a refused name touches nothing.
  if (!NameAllowed(call, call.text)) return;
  const model::Setup setup = call.backend.Current();
  Stored(call, [&] { call.backend.SaveSetup(call.text, setup); });
}

void SetupRecall(Call& call) {
  if (!NameAllowed(call, call.text)) return;
  Recall(call, call.text, "named " + call.text);
}

void SetupDelete(Call& call) {
  if (!NameAllowed(call, call.text)) return;
  // A missing name gives a file-name-not-found error, not a store failure.
  if (!call.backend.HasSetup(call.text)) return call.Error(kFileNameNotFound, "No setup named " + call.text);
  Stored(call, [&] { call.backend.DeleteSetup(call.text); });
}

void SetupCatalog(Call& call) {
  std::vector<std::string> names;
  // When the store fails, the reply is still "" after the queued error, so the query answers. An
  // empty catalog also answers "".
  if (!Stored(call, [&] { names = call.backend.SetupNames(); })) return call.Reply(Quoted(""));
  std::string reply;
  for (const std::string& name : names) reply += (reply.empty() ? "" : ",") + Quoted(name);
  call.Reply(reply.empty() ? Quoted("") : reply);
}

// Only starts the reload and keeps its handle; Settle reports the result later. While the pending
// list is not empty, Observe sets kConfiguring.
void FpgaLoad(Call& call) { call.session.pending.push_back(call.backend.StartReconfigure()); }

void SystemInfo(Call& call) { call.Reply(Quoted(call.backend.Info())); }
void SystemConnected(Call& call) { call.Reply(call.backend.Connected() ? "1" : "0"); }
void SystemError(Call& call) { call.Reply(call.session.errors.Pop()); }
void SystemErrorAll(Call& call) {
  // The first Pop always runs, so an empty queue still answers its no-error entry. The remaining
  // entries follow, comma-separated.
  std::string all = call.session.errors.Pop();
  while (call.session.errors.Count() > 0) all += "," + call.session.errors.Pop();
  call.Reply(all);
}
void SystemErrorCount(Call& call) { call.Reply(std::to_string(call.session.errors.Count())); }
void SystemVersion(Call& call) { call.Reply("1999.0"); }

// STATus:OPERation and STATus:QUEStionable share their handlers: the
// row's header tells which register.
StatusRegister& StatusOf(const Call& call) {
  // Decided by the pattern text: rows containing ":OPERation" use the operation register, and
  // every other status row uses the questionable one.
  return std::string_view(call.step.row->pattern).find(":OPERation") != std::string_view::npos
             ? call.session.operation
             : call.session.questionable;
}
void StatusEvent(Call& call) {
  StatusRegister& r = StatusOf(call);
  call.Reply(std::to_string(r.event));
  // Reading clears the event register.
  r.event = 0;
}
void StatusCondition(Call& call) { call.Reply(std::to_string(StatusOf(call).condition)); }
void StatusEnable(Call& call) {
  StatusRegister& r = StatusOf(call);
  if (call.step.query) return call.Reply(std::to_string(r.enable));
  // The row caps the value at kRegisterMax, so bit 15 is never set.
  r.enable = static_cast<uint16_t>(call.value);
}
// Clears only the enable masks; events and conditions stay.
void StatusPreset(Call& call) {
  call.session.operation.enable = 0;
  call.session.questionable.enable = 0;
}

// ---- The table ---------------------------------------------------------------------

// A row with neither form, no parameter and nothing to wait for.
CommandRow Row(const char* pattern, Handler handler, const char* help) {
  // Role is read only for rows whose takes is kParameter (RowOf, LimitValue, ConvertParameter),
  // and Param sets its own.
  CommandRow row{};
  row.pattern = pattern;
  row.takes = Takes::kNothing;
  row.role = Role::kPeriod;
  row.def = kNoDefault;
  row.handler = handler;
  row.help = help;
  return row;
}
CommandRow Common(const char* pattern, bool settable, bool queryable, Handler handler, const char* help) {
  CommandRow row = Row(pattern, handler, help);
  row.settable = settable;
  row.queryable = queryable;
  return row;
}
// Both forms may wait (for an overlapped operation).
CommandRow Waiting(CommandRow row) {
  // A form that does not exist never waits.
  row.setWaits = row.settable;
  row.queryWaits = row.queryable;
  return row;
}
// A set form that takes an integer min..max, DEFault `def`.
CommandRow WithInteger(CommandRow row, int min, int max, int def, bool waits) {
  // `waits` replaces setWaits, so an integer set form can be made not to wait.
  row.takes = Takes::kInteger;
  row.min = min;
  row.max = max;
  row.def = def;
  row.setWaits = waits;
  return row;
}
// A model parameter: set and query; the set goes to the instrument.
CommandRow Param(const char* pattern, Role role, int units, const char* help) {
  // Both forms exist and the set form waits. `units` is how many unit numbers the '#' node
  // accepts.
  CommandRow row = Common(pattern, true, true, ParameterValue, help);
  row.takes = Takes::kParameter;
  row.role = role;
  row.units = units;
  row.setWaits = true;
  return row;
}
// Set form only, and it waits.
CommandRow Action(const char* pattern, Takes takes, Handler handler, const char* help) {
  CommandRow row = Common(pattern, true, false, handler, help);
  row.takes = takes;
  row.setWaits = true;
  return row;
}
CommandRow Query(const char* pattern, Handler handler, const char* help, bool waits = false) {
  CommandRow row = Common(pattern, false, true, handler, help);
  row.queryWaits = waits;
  return row;
}

constexpr int kRegisterMax = 32767;  // status enable masks: bit 15 is never used

// Order matters: Lookup takes the first row that fits, Patterns() is indexed in step with this
// vector, and Learn and the manuals list rows in this order.
const std::vector<CommandRow> kCommands = {
    Query("*IDN", Identify, "Maker, model, serial number (0 when unknown) and software version."),
    Action("*RST", Takes::kNothing, Reset,
           "Sets every parameter to its *RST value, the safe setup: nothing runs, every output stays low."),
    Common("*CLS", true, false, ClearStatus,
           "Clears the error queue and the event registers (standard, operation, questionable)."),
    Query("*ESR", EventStatus, "Reads and clears the standard event status register."),
    WithInteger(Common("*ESE", true, true, EventEnable, "The standard event status enable mask."), 0, 255, 0,
                false),
    Query("*STB", StatusByte,
          "The status byte: 4 error queue not empty, 8 questionable, 16 reply waiting, 32 standard event, "
          "64 service request, 128 operation."),
    WithInteger(Common("*SRE", true, true, ServiceRequestEnable,
                       "The service request enable mask of the status byte (bit 6 is ignored)."),
                0, 255, 0, false),
    Waiting(Common("*OPC", true, true, OperationComplete,
                   "Waits for this client's FPGA image loads; sets bit 0 of *ESR, or answers 1.")),
    Waiting(Common("*WAI", true, false, Wait, "Waits for this client's FPGA image loads.")),
    Query("*TST", SelfTest, "0 when the instrument is online, else 1 and the reason in the error queue."),
    Query("*OPT", Options, "Installed options: 0, none."),
    Query("*LRN", Learn, "One line of commands that, sent back, restores the setup in force."),
    WithInteger(Common("*PSC", true, true, PowerOnClear,
                       "Power-on status clear flag: kept per client; every connection starts with its "
                       "registers and masks cleared."),
                -32767, 32767, 1, false),
    Common("*TRG", true, false, Trigger, "Refused with -241: the instrument has no bus trigger."),
    WithInteger(
        Action("*SAV", Takes::kInteger, SaveSlot, "Saves the setup in force as the named setup slot<n>."), 1,
        9, kNoDefault, true),
    WithInteger(Action("*RCL", Takes::kInteger, RecallSlot, "Applies the named setup slot<n>."), 1, 9,
                kNoDefault, true),
    Param("CHANnel#:DELay", Role::kDelay, model::kChannels, "Delay of channel <n> (A..E) after its trigger."),
    Param("CHANnel#:WIDTh", Role::kDuration, model::kChannels, "Pulse width of channel <n>."),
    Param("CHANnel#:SOURce", Role::kSource, model::kChannels, "Trigger source of channel <n>."),
    Param("CHANnel#:FORM", Role::kOutput, model::kChannels,
          "Output form of channel <n>: pulse high or low, or a steady level."),
    Param("GENerator#:PERiod", Role::kPeriod, model::kGenerators, "Period of auto generator <n>."),
    Param("GENerator#:STATe", Role::kEnable, model::kGenerators, "Auto generator <n> runs."),
    Param("TRIGger#:DEADtime", Role::kDead, model::kInputs,
          "Dead time of external input <n> after a trigger."),
    Param("TRIGger#:STATe", Role::kExternal, model::kInputs, "External input <n> is used."),
    Action("SETup:SAVE", Takes::kString, SetupSave, "Saves the setup in force under a name."),
    Action("SETup:RECall", Takes::kString, SetupRecall, "Applies a named setup."),
    Action("SETup:DELete", Takes::kString, SetupDelete, "Deletes a named setup."),
    Query("SETup:CATalog", SetupCatalog, "The names of the saved setups, quoted.", true),
    Action("FPGA:LOAD", Takes::kNothing, FpgaLoad,
           "Loads the FPGA image again and sends the setup; overlapped: *OPC? and *WAI wait for it."),
    Query("SYSTem:INFO", SystemInfo, "The instrument's own text, quoted; empty while it is absent."),
    Query("SYSTem:CONNected", SystemConnected, "1 while the instrument is online, else 0."),
    Query("SYSTem:ERRor[:NEXT]", SystemError, "The oldest entry of the error queue, taken out of it."),
    Query("SYSTem:ERRor:ALL", SystemErrorAll, "Every entry of the error queue, comma-separated, taken out."),
    Query("SYSTem:ERRor:COUNt", SystemErrorCount, "How many entries the error queue holds."),
    Query("SYSTem:VERSion", SystemVersion, "The SCPI version: 1999.0."),
    Query("STATus:OPERation[:EVENt]", StatusEvent,
          "Reads and clears the operation event register (bits that rose: 256 FPGA image loading)."),
    Query("STATus:OPERation:CONDition", StatusCondition, "The operation condition register."),
    WithInteger(Common("STATus:OPERation:ENABle", true, true, StatusEnable,
                       "The operation enable mask: bit 7 of the status byte."),
                0, kRegisterMax, 0, false),
    Query("STATus:QUEStionable[:EVENt]", StatusEvent,
          "Reads and clears the questionable event register (bits that rose: 512 instrument absent, 1024 "
          "not ready)."),
    Query("STATus:QUEStionable:CONDition", StatusCondition,
          "The questionable condition register: 512 instrument absent, 1024 recognised but not ready."),
    WithInteger(Common("STATus:QUEStionable:ENABle", true, true, StatusEnable,
                       "The questionable enable mask: bit 3 of the status byte."),
                0, kRegisterMax, 0, false),
    Common("STATus:PRESet", true, false, StatusPreset, "Clears the operation and questionable enable masks."),
};

// Returns the first parameter row whose role is the parameter's, or nullptr when no row sets it.
const CommandRow* RowOf(int index) {
  const model::Parameter& p = model::ParameterAt(index);
  for (const CommandRow& row : kCommands) {
    if (row.takes == Takes::kParameter && row.role == p.role) return &row;
  }
  return nullptr;
}

// ---- Header lookup -----------------------------------------------------------------

struct PatternNode {
  std::string word;  // "CHANnel"
  // The pattern word ended in '#' and takes a unit suffix.
  bool numbered = false;
  // The word lay inside brackets and may be left out.
  bool optional = false;
};

struct Pattern {
  // The pattern began with '*'.
  bool common = false;
  std::vector<PatternNode> nodes;
};

// ':', '[' and ']' each end a word. Words between brackets are optional, and a trailing '#' marks
// a numbered node. "SYSTem:ERRor[:NEXT]" gives SYSTem, ERRor and an optional NEXT; "*IDN" gives
// one node with common set.
Pattern ParsePattern(std::string_view text) {
  Pattern pattern;
  if (!text.empty() && text.front() == '*') {
    pattern.common = true;
    text.remove_prefix(1);
  }
  bool optional = false;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    PatternNode node;
    node.numbered = word.back() == '#';
    if (node.numbered) word.pop_back();
    node.word = word;
    node.optional = optional;
    pattern.nodes.push_back(node);
    word.clear();
  };
  for (char c : text) {
    if (c == ':') {
      flush();
    } else if (c == '[') {
      flush();
      optional = true;
    } else if (c == ']') {
      flush();
      optional = false;
    } else {
      word.push_back(c);
    }
  }
  flush();
  return pattern;
}

const std::vector<Pattern>& Patterns() {
  // Parsed once on first use, one Pattern per row at that row's index.
  static const std::vector<Pattern> patterns = [] {
    std::vector<Pattern> all;
    for (const CommandRow& row : kCommands) all.push_back(ParsePattern(row.pattern));
    return all;
  }();
  return patterns;
}

enum class Fit { kNone, kMatch, kSuffixOutOfRange };

// Matches typed nodes [i..] against pattern nodes [j..]; optional pattern
// nodes may be skipped.
Fit MatchNodes(const std::vector<PatternNode>& pattern, std::size_t j, const std::vector<Node>& nodes,
               std::size_t i, int units, int* unit) {
  // Both lists must run out together. A typed suffix is allowed only on a numbered node, and a
  // missing one means unit 1. The range is checked only after the rest of the header fits, so
  // CHAN0:DEL is out of range while CHAN0:FOO is no match. An optional node that does not fit is
  // skipped without using up a typed node.
  if (j == pattern.size()) return i == nodes.size() ? Fit::kMatch : Fit::kNone;
  const PatternNode& p = pattern[j];
  Fit fit = Fit::kNone;
  if (i < nodes.size() && MatchesWord(nodes[i].mnemonic, p.word)) {
    const int suffix = nodes[i].suffix;
    if (suffix < 0 || p.numbered) {
      fit = MatchNodes(pattern, j + 1, nodes, i + 1, units, unit);
      if (fit != Fit::kNone && p.numbered) {
        *unit = suffix < 0 ? 1 : suffix;
        // Unit 0, or a unit above `units`, is reported rather than ignored.
        if (*unit < 1 || *unit > units) fit = Fit::kSuffixOutOfRange;
      }
    }
  }
  if (fit == Fit::kNone && p.optional) fit = MatchNodes(pattern, j + 1, nodes, i, units, unit);
  return fit;
}

// Rebuilds the header as typed for messages, cut to 64 characters.
std::string HeaderText(const Command& command, const std::vector<Node>& nodes) {
  std::string text = command.common ? "*" : "";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) text += ':';
    text += nodes[i].mnemonic;
    if (nodes[i].suffix >= 0) text += std::to_string(nodes[i].suffix);
  }
  return (command.query ? text + "?" : text).substr(0, 64);
}

// Looks `nodes` up; fills the step on a match or a suffix out of range.
Fit Lookup(const Command& command, const std::vector<Node>& nodes, Step* step) {
  // Rows whose common flag or available form differ are skipped, and the first fit ends the
  // search. A suffix out of range ends it too, naming the short form and the unit range:
  // "CHAN0:DEL: CHAN 1..<channels>".
  const std::vector<Pattern>& patterns = Patterns();
  for (std::size_t k = 0; k < kCommands.size(); ++k) {
    const CommandRow& row = kCommands[k];
    if (patterns[k].common != command.common) continue;
    if (command.query ? !row.queryable : !row.settable) continue;
    int unit = 1;
    const Fit fit = MatchNodes(patterns[k].nodes, 0, nodes, 0, row.units, &unit);
    if (fit == Fit::kNone) continue;
    if (fit == Fit::kSuffixOutOfRange) {
      step->error = kHeaderSuffixOutOfRange;
      step->detail = HeaderText(command, nodes) + ": " + ShortForm(patterns[k].nodes[0].word) + " 1.." +
                     std::to_string(row.units);
      return fit;
    }
    step->row = &row;
    step->unit = unit;
    return fit;
  }
  return Fit::kNone;
}

// ---- Parameter conversion -------------------------------------------------------------

// Microseconds per unit of a time suffix, as a power of ten.
bool TimeShift(const std::string& suffix, int* shift) {
  // The power of ten that turns a value in the suffix's unit into microseconds: no suffix or S is
  // 6, MS is 3, US is 0 and NS is -3. So 200NS is 200 x 10^-3 microseconds.
  if (suffix.empty() || suffix == "S") {
    *shift = 6;
  } else if (suffix == "MS") {
    *shift = 3;
  } else if (suffix == "US") {
    *shift = 0;
  } else if (suffix == "NS") {
    *shift = -3;
  } else {
    return false;
  }
  return true;
}

const char* TypeName(server::Parameter::Type type) {
  switch (type) {
    case server::Parameter::Type::kNumber:
      return "a number";
    case server::Parameter::Type::kString:
      return "a string";
    default:
      return "character data";
  }
}

bool ConvertParameter(Call& call, const server::Parameter& given) {
  using Type = server::Parameter::Type;
  const CommandRow& row = *call.step.row;
  // Every complaint names the header as typed in full: "CHANnel1:DELay takes ...".
  const std::string header = HeaderOf(row, call.step.unit);
  const auto wrongType = [&](const std::string& expected) {
    call.Error(kDataTypeError, header + " takes " + expected + ", not " + TypeName(given.type));
    return false;
  };
  const auto fail = [&](int code, std::string detail) {
    call.Error(code, std::move(detail));
    return false;
  };
  const auto number = [&](int shift) {
    // A false from NumberValue is reported as a number too large.
    if (NumberValue(given.number, shift, &call.value)) return true;
    return fail(kDataOutOfRange, header + " " + given.number.mantissa + "E" +
                                     std::to_string(given.number.exponent) + " is too large");
  };

  if (row.takes == Takes::kString) {
    if (given.type != Type::kString) return wrongType("a quoted string");
    call.text = given.text;
    return true;
  }
  const Limit limit = LimitOf(given);
  if (limit != Limit::kNone) {
    std::string why;
    if (LimitValue(row, call.step.unit, limit, &call.value, &why)) return true;
    return fail(kIllegalParameterValue, why);
  }
  if (row.takes == Takes::kInteger) {
    if (given.type != Type::kNumber) return wrongType("a number");
    if (!given.number.suffix.empty())
      return fail(kSuffixNotAllowed, header + " takes no unit, not " + given.number.suffix);
    if (!number(0)) return false;
    // Rounded to nearest before the range check, so *SAV 2.6 becomes 3 and *SAV 9.4 becomes 9.
    const double rounded = std::nearbyint(call.value);
    if (rounded < row.min)
      return fail(kDataOutOfRange, header + " " + Number(rounded) + " is below " + std::to_string(row.min));
    if (rounded > row.max)
      return fail(kDataOutOfRange, header + " " + Number(rounded) + " is above " + std::to_string(row.max));
    call.value = rounded;
    return true;
  }

  const model::Parameter& p = model::ParameterAt(model::IndexOf(row.role, call.step.unit));
  switch (p.kind) {
    case Kind::kTime: {
      if (given.type != Type::kNumber) return wrongType("a time in seconds");
      int shift = 0;
      // The suffix picks the shift: 1.5US is 1.5 microseconds, and a bare 2E-3 is seconds.
      if (!TimeShift(given.number.suffix, &shift)) {
        return fail(kInvalidSuffix, header + " takes S, MS, US or NS, not " + given.number.suffix);
      }
      if (!number(shift)) return false;
      // Checked in microseconds against the model's limits; OutOfRange words the reason in
      // seconds.
      std::string why = OutOfRange(row, call.step.unit, model::IndexOf(row.role, call.step.unit), call.value);
      return why.empty() || fail(kDataOutOfRange, std::move(why));
    }
    case Kind::kSwitch:
      if (given.type == Type::kNumber) {
        if (!given.number.suffix.empty()) {
          return fail(kSuffixNotAllowed, header + " takes no unit, not " + given.number.suffix);
        }
        if (!number(0)) return false;
        // Any number rounds to a switch: 0.4 is off, and 0.6 and -3 are on.
        call.value = std::nearbyint(call.value) != 0 ? 1 : 0;
        return true;
      }
      if (given.type != Type::kCharacter) return wrongType("ON, OFF, 1 or 0");
      // Only the full words ON and OFF, in any case.
      if (EqualIgnoringCase(given.text, "ON") || EqualIgnoringCase(given.text, "OFF")) {
        call.value = EqualIgnoringCase(given.text, "ON") ? 1 : 0;
        return true;
      }
      return fail(kIllegalParameterValue, header + " takes ON, OFF, 1 or 0, not " + given.text);
    case Kind::kChoice: {
      const ChoiceWords words = ChoiceWordsOf(p.role);
      std::string list;
      // The long words, joined for messages: "OFF, GEN1, GEN2, ...".
      for (int i = 0; i < words.count; ++i) {
        list += (i ? ", " : "") + std::string(words.words[i]);
      }
      if (given.type != Type::kCharacter) return wrongType("one of " + list + " or DEFault");
      for (int i = 0; i < words.count; ++i) {
        // Either form picks the index, so "EXT1R" and "ext1rise" both give 3.
        if (MatchesWord(given.text, words.words[i])) {
          call.value = i;
          return true;
        }
      }
      return fail(kIllegalParameterValue, header + " takes one of " + list + ", not " + given.text);
    }
  }
  return false;
}

}  // namespace

// ---- Public -----------------------------------------------------------------------------

const std::vector<CommandRow>& Commands() { return kCommands; }

// Builds one manual entry per row. '#' becomes "<n>", and the header ends in "?" when it is
// query-only or in "[?]" when both forms exist, so "CHANnel#:DELay" becomes "CHANnel<n>:DELay[?]".
// Query-only rows stop after header, help and unit range. Parameter rows are described from unit
// 1's model parameter.
std::vector<CommandDoc> DescribeCommands() {
  std::vector<CommandDoc> docs;
  for (const CommandRow& row : kCommands) {
    CommandDoc doc;
    std::string header = row.pattern;
    const std::size_t hash = header.find('#');
    if (hash != std::string::npos) header.replace(hash, 1, "<n>");
    doc.header = header + (row.queryable ? (row.settable ? "[?]" : "?") : "");
    doc.help = row.help;
    if (row.units > 0) doc.range = "n: 1 .. " + std::to_string(row.units);
    const auto addRange = [&doc](const std::string& range) {
      // A value range goes before the unit range: "<min> .. <max>; n: 1 .. <units>".
      doc.range = doc.range.empty() ? range : range + "; " + doc.range;
    };
    if (!row.settable) {
      docs.push_back(std::move(doc));
      continue;
    }
    switch (row.takes) {
      case Takes::kNothing:
        break;
      case Takes::kString:
        doc.parameter = "\"<name>\"";
        break;
      case Takes::kInteger:
        doc.parameter = std::string("<integer>|MINimum|MAXimum") + (row.def != kNoDefault ? "|DEFault" : "");
        addRange(std::to_string(row.min) + " .. " + std::to_string(row.max));
        // Integer rows with a query are listed as unchanged by *RST; set-only ones such as *SAV
        // get no *RST entry.
        doc.reset = row.queryable ? "unchanged" : "";
        break;
      case Takes::kParameter: {
        const model::Parameter& p = model::ParameterAt(model::IndexOf(row.role, 1));
        switch (p.kind) {
          case Kind::kTime:
            doc.parameter = "<seconds>|MINimum|MAXimum|DEFault";
            doc.unit = "s";
            addRange(SecondsText(p.min) + " .. " + SecondsText(p.max));
            doc.reset = SecondsText(p.safe);
            break;
          case Kind::kSwitch:
            doc.parameter = "ON|OFF|1|0|DEFault";
            doc.reset = p.safe != 0 ? "ON" : "OFF";
            break;
          case Kind::kChoice: {
            const ChoiceWords words = ChoiceWordsOf(p.role);
            for (int i = 0; i < words.count; ++i) doc.parameter += std::string(words.words[i]) + "|";
            doc.parameter += "DEFault";
            // The *RST entry is the long word at the safe value's index.
            doc.reset = words.words[static_cast<int>(p.safe)];
            break;
          }
        }
        break;
      }
    }
    docs.push_back(std::move(doc));
  }
  return docs;
}

ChoiceWords ChoiceWordsOf(Role role) {
  // Other roles have no words: count 0.
  if (role == Role::kSource) return {kSourceWords, static_cast<int>(std::size(kSourceWords))};
  if (role == Role::kOutput) return {kOutputWords, static_cast<int>(std::size(kOutputWords))};
  return {nullptr, 0};
}

// "STATus" gives "STAT" and "EXT1Rise" gives "EXT1R".
std::string ShortForm(std::string_view word) {
  std::string out;
  for (char c : word) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

// Below kDepth entries, the error is appended. When the queue is full, the newest entry becomes a
// queue overflow error once and later errors are dropped, so the oldest kDepth - 1 errors survive.
void ErrorQueue::Push(int code, std::string detail) {
  if (entries_.size() < kDepth) {
    entries_.push_back({code, std::move(detail)});
  } else if (entries_.back().code != kQueueOverflow) {
    entries_.back() = {kQueueOverflow, {}};
  }
}

std::string ErrorQueue::Pop() {
  // An empty queue answers the no-error entry.
  if (entries_.empty()) return FormatError(kNoError, {});
  const Entry entry = std::move(entries_.front());
  entries_.pop_front();
  return FormatError(entry.code, entry.detail);
}

void Session::Error(int code, std::string detail) {
  // The code's hundred picks the ESR bit: -100..-199 command, -200..-299 execution, -300..-399
  // device, -400..-499 query. The -241 from *TRG sets the execution error bit, and other codes set
  // none.
  if (code <= -100 && code > -200) {
    esr |= kCommandError;
  } else if (code <= -200 && code > -300) {
    esr |= kExecutionError;
  } else if (code <= -300 && code > -400) {
    esr |= kDeviceError;
  } else if (code <= -400 && code > -500) {
    esr |= kQueryError;
  }
  errors.Push(code, std::move(detail));
  // Counts every call, including errors the full queue dropped.
  ++errorsQueued;
}

uint8_t Session::StatusByte() const {
  // Built afresh from the session's state on each read. The service request bit is set when sre
  // enables any of the bits already set.
  int stb = 0;
  if (errors.Count() > 0) stb |= kErrorAvailable;
  if (questionable.Summary()) stb |= kQuestionableSummary;
  if (replyWaiting) stb |= kMessageAvailable;
  if ((esr & ese) != 0) stb |= kEventSummary;
  if (operation.Summary()) stb |= kOperationSummary;
  if ((stb & sre) != 0) stb |= kServiceRequest;
  return static_cast<uint8_t>(stb);
}

void Call::Reply(std::string reply) const {
  // Replies of one line are joined with ';' and wait in `replies` until EndLine.
  if (session.replied) session.replies += ';';
  session.replies += reply;
  session.replied = true;
}

// Steps without a row, which carry errors, never wait.
bool Step::Waits() const { return row != nullptr && (query ? row->queryWaits : row->setWaits); }

std::vector<Step> Compile(std::string_view line) {
  // Unless a header is common or starts with ':', it is tried first with the previous matched
  // header's path in front, then alone. After a match the path becomes the full header less its
  // last node, so "CHAN1:DEL 1US;WIDT 2US" sets CHANnel1:WIDTh. A parse error of the line becomes
  // a last step, after the commands parsed before it.
  Message message = ParseMessage(line);
  std::vector<Step> steps;
  steps.reserve(message.commands.size() + 1);
  std::vector<Node> path;  // the nodes before the last one of the previous header
  for (Command& command : message.commands) {
    Step step;
    step.query = command.query;
    Fit fit = Fit::kNone;
    std::vector<Node> full;
    if (!command.common && !command.rooted && !path.empty()) {
      full = path;
      full.insert(full.end(), command.nodes.begin(), command.nodes.end());
      fit = Lookup(command, full, &step);
    }
    if (fit == Fit::kNone) {
      full = command.nodes;
      fit = Lookup(command, full, &step);
    }
    // Neither try fitted, so the step is an undefined header with the header as typed.
    if (fit == Fit::kNone) {
      step.error = kUndefinedHeader;
      step.detail = HeaderText(command, command.nodes);
    }
    // Only a full match of a non-common header moves the path; a suffix out of range leaves it.
    if (fit == Fit::kMatch && !command.common) {
      full.pop_back();
      path = std::move(full);
    }
    step.parameters = std::move(command.parameters);
    steps.push_back(std::move(step));
  }
  if (message.error != kNoError) {
    Step step;
    step.error = message.error;
    step.detail = std::move(message.detail);
    steps.push_back(std::move(step));
  }
  return steps;
}

void Interpreter::Settle(Session& session, bool wait) {
  // With wait false, unfinished operations stay pending. Each finished one is reported and
  // removed.
  auto& pending = session.pending;
  for (auto it = pending.begin(); it != pending.end();) {
    Result result = Result::kOk;
    std::string error;
    if (!backend_.Finish(*it, wait, &result, &error)) {
      ++it;
      continue;
    }
    Report(session, result, error);
    it = pending.erase(it);
  }
}

void Interpreter::Observe(Session& session) const {
  // Current conditions: a pending operation or a loading image sets kConfiguring; an absent
  // instrument sets kInstrumentAbsent; loading or not ready sets kNotReady. Each register's See
  // receives the new condition.
  uint16_t questionable = 0;
  uint16_t operation = session.pending.empty() ? 0 : kConfiguring;
  switch (backend_.State()) {
    case Backend::Readiness::kAbsent:
      questionable |= kInstrumentAbsent;
      break;
    case Backend::Readiness::kLoading:
      operation |= kConfiguring;
      questionable |= kNotReady;
      break;
    case Backend::Readiness::kNotReady:
      questionable |= kNotReady;
      break;
    case Backend::Readiness::kOnline:
      break;
  }
  session.questionable.See(questionable);
  session.operation.See(operation);
}

void Interpreter::Run(const Step& step, Session& session) {
  // Finished loads are reported before this step. Conditions are observed before and after the
  // handler, so the registers see the state on both sides of the command.
  if (!session.pending.empty()) Settle(session, false);
  Observe(session);
  // A step without a row only queues its error.
  if (step.row == nullptr) return session.Error(step.error, step.detail);
  Call call{step, session, backend_, *this, version_, 0, {}};
  const bool takes = !step.query && step.row->takes != Takes::kNothing;
  // Only a settable numeric row takes a query parameter, and only one MINimum, MAXimum or DEFault.
  // It answers that value in the row's own form without calling the handler, so CHAN1:DEL? MAX
  // answers the maximum delay in seconds.
  if (step.query && !step.parameters.empty()) {
    // A query of a number may ask for its MINimum, MAXimum or DEFault.
    const bool numeric =
        step.row->settable && step.row->takes != Takes::kNothing && step.row->takes != Takes::kString;
    const Limit limit = numeric && step.parameters.size() == 1 ? LimitOf(step.parameters[0]) : Limit::kNone;
    if (limit == Limit::kNone) {
      return session.Error(kParameterNotAllowed, "a query takes none, or one of MINimum, MAXimum, DEFault");
    }
    double value = 0;
    std::string why;
    if (!LimitValue(*step.row, step.unit, limit, &value, &why))
      return session.Error(kIllegalParameterValue, why);
    if (step.row->takes == Takes::kInteger) return call.Reply(std::to_string(static_cast<int>(value)));
    return call.Reply(ValueReply(model::IndexOf(step.row->role, step.unit), value));
  }
  // Forms that take nothing refuse parameters. Others need exactly one, converted before the
  // handler runs; a failed conversion has already queued its error.
  if (!takes) {
    if (!step.parameters.empty()) return session.Error(kParameterNotAllowed, "this form takes none");
  } else {
    if (step.parameters.empty()) return session.Error(kMissingParameter, "one parameter is needed");
    if (step.parameters.size() > 1) return session.Error(kParameterNotAllowed, "only one is taken");
    if (!ConvertParameter(call, step.parameters[0])) return;
  }
  step.row->handler(call);
  Observe(session);
}

void Interpreter::EndLine(Session& session) {
  // A line without replies adds nothing to the output, not even a newline.
  if (!session.replied) return;
  session.output += session.replies;
  session.output += '\n';
  session.replies.clear();
  session.replied = false;
}

void Interpreter::RunLine(std::string_view line, Session& session) {
  // Every step runs even after an earlier one fails, because errors only queue.
  for (const Step& step : Compile(line)) Run(step, session);
  EndLine(session);
}

}  // namespace ombrix::server
