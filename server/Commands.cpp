#include "server/Commands.h"

#include <cmath>
#include <stdexcept>

#include "model/SetupStore.h"
#include "model/text/AsciiCase.h"

namespace ombrix::server {

using handle::Result;
using model::Kind;
using model::Role;

namespace {

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

using model::text::EqualIgnoringCase;

// A pattern word matches its short form (its upper-case letters and
// digits) or its whole (long) form.
bool MatchesWord(std::string_view typed, std::string_view word) {
  std::size_t i = 0;
  bool shortForm = true;
  for (char c : word) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      if (i >= typed.size() || Upper(typed[i]) != c) {
        shortForm = false;
        break;
      }
      ++i;
    }
  }
  return (shortForm && i == typed.size()) || EqualIgnoringCase(typed, word);
}

constexpr const char* kSourceWords[] = {"OFF",      "GEN1",     "GEN2",    "EXT1Rise",
                                        "EXT1Fall", "EXT2Rise", "EXT2Fall"};
constexpr const char* kOutputWords[] = {"PHIGh", "PLOW", "LHIGh", "LLOW"};
static_assert(std::size(kSourceWords) == model::kSources.size());
static_assert(std::size(kOutputWords) == model::kOutputs.size());

std::string SlotName(int slot) { return "slot" + std::to_string(slot); }

// ---- Replies and results ----------------------------------------------------------

// The SCPI error of each result: whatever the instrument's side says is a
// hardware error.
int ErrorOf(Result result) {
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
    case Result::kDevice:
    case Result::kNotReady:
    case Result::kBusy:
    case Result::kPortBusy:
    case Result::kNotSerial:
      break;
  }
  return kHardwareError;
}

void Report(Session& session, Result result, const std::string& error) {
  if (result != Result::kOk) session.Error(ErrorOf(result), error);
}
void Report(const Call& call, Result result, const std::string& error) {
  Report(call.session, result, error);
}

// Runs a store operation; its failure becomes a mass storage error.
template <typename F>
bool Stored(const Call& call, F&& f) {
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    call.Error(kMassStorageError, e.what());
    return false;
  }
}

bool NameAllowed(const Call& call, const std::string& name) {
  const std::string why = model::CheckSetupName(name);
  if (why.empty()) return true;
  call.Error(kIllegalParameterValue, why);
  return false;
}

void Recall(const Call& call, const std::string& name, const std::string& what) {
  if (!call.backend.HasSetup(name)) return call.Error(kFileNameNotFound, "No setup " + what);
  model::Setup setup;
  if (!Stored(call, [&] { setup = call.backend.RecallSetup(name); })) return;
  std::string error;
  Report(call, call.backend.Apply(setup, &error), error);
}

// ---- Handlers ------------------------------------------------------------------------

void Identify(Call& call) {
  // The instrument's text is one field: it must not add fields or replies.
  std::string info;
  for (char c : call.backend.Info()) {
    if (c == ',' || c == ';' || c == '"' || static_cast<unsigned char>(c) < 0x20) c = ' ';
    if (c != ' ' || (!info.empty() && info.back() != ' ')) info.push_back(c);
  }
  while (!info.empty() && info.back() == ' ') info.pop_back();
  call.Reply("Ombrix,Ombrix-5," + (info.empty() ? std::string("0") : info) + "," + call.version);
}

void Reset(Call& call) {
  std::string error;
  Report(call, call.backend.Apply(model::Setup(), &error), error);
}

void ClearStatus(Call& call) {
  call.session.errors.Clear();
  call.session.esr = 0;
}

void EventStatus(Call& call) {
  call.Reply(std::to_string(call.session.esr));
  call.session.esr = 0;
}

void EventEnable(Call& call) {
  if (call.step.query) return call.Reply(std::to_string(call.session.ese));
  call.session.ese = static_cast<uint8_t>(call.value);
}

void StatusByte(Call& call) { call.Reply(std::to_string(StatusByteOf(call.session))); }

// Commands run one after the other; the overlapped ones (an FPGA image
// load) are waited for here.
void OperationComplete(Call& call) {
  call.interpreter.Settle(call.session, true);
  if (call.step.query) return call.Reply("1");
  call.session.esr |= kOperationComplete;
}

void Wait(Call& call) { call.interpreter.Settle(call.session, true); }

void SelfTest(Call& call) {
  if (call.backend.Connected()) return call.Reply("0");
  const std::string problem = call.backend.Problem();
  call.Error(kSelfTestFailed, problem.empty() ? "the instrument is not online" : problem);
  call.Reply("1");
}

void SaveSlot(Call& call) {
  const model::Setup setup = call.backend.Current();
  Stored(call, [&] { call.backend.SaveSetup(SlotName(static_cast<int>(call.value)), setup); });
}

void RecallSlot(Call& call) {
  const int slot = static_cast<int>(call.value);
  Recall(call, SlotName(slot), "in slot " + std::to_string(slot));
}

void ParameterValue(Call& call) {
  const int index = model::IndexOf(call.step.row->role, call.step.unit);
  if (!call.step.query) {
    std::string error;
    return Report(call, call.backend.Set(index, call.value, &error), error);
  }
  const double value = call.backend.Current()[index];
  const model::Parameter& p = model::ParameterAt(index);
  switch (p.kind) {
    case Kind::kTime:
      return call.Reply(FormatSeconds(value));
    case Kind::kSwitch:
      return call.Reply(value != 0 ? "1" : "0");
    case Kind::kChoice: {
      const ChoiceWords words = ChoiceWordsOf(p.role);
      const int choice = static_cast<int>(value);
      return call.Reply(choice >= 0 && choice < words.count ? ShortForm(words.words[choice]) : "NONE");
    }
  }
}

void SetupSave(Call& call) {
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
  if (!call.backend.HasSetup(call.text)) return call.Error(kFileNameNotFound, "No setup named " + call.text);
  Stored(call, [&] { call.backend.DeleteSetup(call.text); });
}

void SetupCatalog(Call& call) {
  std::vector<std::string> names;
  if (!Stored(call, [&] { names = call.backend.SetupNames(); })) return call.Reply(Quoted(""));
  std::string reply;
  for (const std::string& name : names) reply += (reply.empty() ? "" : ",") + Quoted(name);
  call.Reply(reply.empty() ? Quoted("") : reply);
}

void FpgaLoad(Call& call) { call.session.pending.push_back(call.backend.StartReconfigure()); }

void SystemInfo(Call& call) { call.Reply(Quoted(call.backend.Info())); }
void SystemConnected(Call& call) { call.Reply(call.backend.Connected() ? "1" : "0"); }
void SystemError(Call& call) { call.Reply(call.session.errors.Pop()); }
void SystemErrorCount(Call& call) { call.Reply(std::to_string(call.session.errors.Count())); }
void SystemVersion(Call& call) { call.Reply("1999.0"); }

// ---- The table ---------------------------------------------------------------------

CommandRow Common(const char* pattern, bool settable, bool queryable, Handler handler) {
  return {pattern, settable, queryable, Takes::kNothing, Role::kPeriod, 0, 0, 0, false, false, handler};
}
// Both forms may wait (for an overlapped operation).
CommandRow Waiting(CommandRow row) {
  row.setWaits = row.settable;
  row.queryWaits = row.queryable;
  return row;
}
CommandRow WithInteger(CommandRow row, int min, int max, bool waits) {
  row.takes = Takes::kInteger;
  row.min = min;
  row.max = max;
  row.setWaits = waits;
  return row;
}
// A model parameter: set and query; the set goes to the instrument.
CommandRow Param(const char* pattern, Role role, int units) {
  return {pattern, true, true, Takes::kParameter, role, units, 0, 0, true, false, ParameterValue};
}
CommandRow Action(const char* pattern, Takes takes, Handler handler) {
  return {pattern, true, false, takes, Role::kPeriod, 0, 0, 0, true, false, handler};
}
CommandRow Query(const char* pattern, Handler handler, bool waits = false) {
  return {pattern, false, true, Takes::kNothing, Role::kPeriod, 0, 0, 0, false, waits, handler};
}

const std::vector<CommandRow> kCommands = {
    Query("*IDN", Identify),
    Action("*RST", Takes::kNothing, Reset),
    Common("*CLS", true, false, ClearStatus),
    Query("*ESR", EventStatus),
    WithInteger(Common("*ESE", true, true, EventEnable), 0, 255, false),
    Query("*STB", StatusByte),
    Waiting(Common("*OPC", true, true, OperationComplete)),
    Waiting(Common("*WAI", true, false, Wait)),
    Query("*TST", SelfTest),
    WithInteger(Action("*SAV", Takes::kInteger, SaveSlot), 1, 9, true),
    WithInteger(Action("*RCL", Takes::kInteger, RecallSlot), 1, 9, true),
    Param("CHANnel#:DELay", Role::kDelay, model::kChannels),
    Param("CHANnel#:WIDTh", Role::kDuration, model::kChannels),
    Param("CHANnel#:SOURce", Role::kSource, model::kChannels),
    Param("CHANnel#:FORM", Role::kOutput, model::kChannels),
    Param("GENerator#:PERiod", Role::kPeriod, model::kGenerators),
    Param("GENerator#:STATe", Role::kEnable, model::kGenerators),
    Param("TRIGger#:DEADtime", Role::kDead, model::kInputs),
    Param("TRIGger#:STATe", Role::kExternal, model::kInputs),
    Action("SETup:SAVE", Takes::kString, SetupSave),
    Action("SETup:RECall", Takes::kString, SetupRecall),
    Action("SETup:DELete", Takes::kString, SetupDelete),
    Query("SETup:CATalog", SetupCatalog, true),
    Action("FPGA:LOAD", Takes::kNothing, FpgaLoad),
    Query("SYSTem:INFO", SystemInfo),
    Query("SYSTem:CONNected", SystemConnected),
    Query("SYSTem:ERRor[:NEXT]", SystemError),
    Query("SYSTem:ERRor:COUNt", SystemErrorCount),
    Query("SYSTem:VERSion", SystemVersion),
};

// ---- Header lookup -----------------------------------------------------------------

struct PatternNode {
  std::string word;  // "CHANnel"
  bool numbered = false;
  bool optional = false;
};

struct Pattern {
  bool common = false;
  std::vector<PatternNode> nodes;
};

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
  if (j == pattern.size()) return i == nodes.size() ? Fit::kMatch : Fit::kNone;
  const PatternNode& p = pattern[j];
  Fit fit = Fit::kNone;
  if (i < nodes.size() && MatchesWord(nodes[i].mnemonic, p.word)) {
    const int suffix = nodes[i].suffix;
    if (suffix < 0 || p.numbered) {
      fit = MatchNodes(pattern, j + 1, nodes, i + 1, units, unit);
      if (fit != Fit::kNone && p.numbered) {
        *unit = suffix < 0 ? 1 : suffix;
        if (*unit < 1 || *unit > units) fit = Fit::kSuffixOutOfRange;
      }
    }
  }
  if (fit == Fit::kNone && p.optional) fit = MatchNodes(pattern, j + 1, nodes, i, units, unit);
  return fit;
}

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
  const auto wrongType = [&](const char* expected) {
    call.Error(kDataTypeError, std::string(expected) + " is expected, not " + TypeName(given.type));
    return false;
  };
  const auto fail = [&](int code, std::string detail) {
    call.Error(code, std::move(detail));
    return false;
  };
  const auto number = [&](int shift) {
    if (NumberValue(given.number, shift, &call.value)) return true;
    return fail(kDataOutOfRange, given.number.mantissa + "E" + std::to_string(given.number.exponent));
  };

  if (row.takes == Takes::kString) {
    if (given.type != Type::kString) return wrongType("a quoted string");
    call.text = given.text;
    return true;
  }
  if (row.takes == Takes::kInteger) {
    if (given.type != Type::kNumber) return wrongType("a number");
    if (!given.number.suffix.empty()) return fail(kSuffixNotAllowed, given.number.suffix);
    if (!number(0)) return false;
    const double rounded = std::nearbyint(call.value);
    if (rounded < row.min || rounded > row.max) {
      return fail(kDataOutOfRange, given.number.mantissa + " is outside " + std::to_string(row.min) + ".." +
                                       std::to_string(row.max));
    }
    call.value = rounded;
    return true;
  }

  const model::Parameter& p = model::ParameterAt(model::IndexOf(row.role, call.step.unit));
  switch (p.kind) {
    case Kind::kTime: {
      if (given.type != Type::kNumber) return wrongType("a time in seconds");
      int shift = 0;
      if (!TimeShift(given.number.suffix, &shift)) {
        return fail(kInvalidSuffix, given.number.suffix + " is not one of S, MS, US, NS");
      }
      return number(shift);
    }
    case Kind::kSwitch:
      if (given.type == Type::kNumber) {
        if (!given.number.suffix.empty()) return fail(kSuffixNotAllowed, given.number.suffix);
        if (!number(0)) return false;
        call.value = std::nearbyint(call.value) != 0 ? 1 : 0;
        return true;
      }
      if (given.type != Type::kCharacter) return wrongType("ON, OFF, 1 or 0");
      if (EqualIgnoringCase(given.text, "ON") || EqualIgnoringCase(given.text, "OFF")) {
        call.value = EqualIgnoringCase(given.text, "ON") ? 1 : 0;
        return true;
      }
      return fail(kIllegalParameterValue, given.text + " is not ON, OFF, 1 or 0");
    case Kind::kChoice: {
      const ChoiceWords words = ChoiceWordsOf(p.role);
      std::string list;
      for (int i = 0; i < words.count; ++i) {
        list += (i ? ", " : "") + std::string(words.words[i]);
      }
      if (given.type != Type::kCharacter) return wrongType(("one of " + list).c_str());
      for (int i = 0; i < words.count; ++i) {
        if (MatchesWord(given.text, words.words[i])) {
          call.value = i;
          return true;
        }
      }
      return fail(kIllegalParameterValue, given.text + " is not one of " + list);
    }
  }
  return false;
}

}  // namespace

// ---- Public -----------------------------------------------------------------------------

const std::vector<CommandRow>& Commands() { return kCommands; }

ChoiceWords ChoiceWordsOf(Role role) {
  if (role == Role::kSource) return {kSourceWords, static_cast<int>(std::size(kSourceWords))};
  if (role == Role::kOutput) return {kOutputWords, static_cast<int>(std::size(kOutputWords))};
  return {nullptr, 0};
}

std::string ShortForm(std::string_view word) {
  std::string out;
  for (char c : word) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

void ErrorQueue::Push(int code, std::string detail) {
  if (entries_.size() < kDepth) {
    entries_.push_back({code, std::move(detail)});
  } else if (entries_.back().code != kQueueOverflow) {
    entries_.back() = {kQueueOverflow, {}};
  }
}

std::string ErrorQueue::Pop() {
  if (entries_.empty()) return FormatError(kNoError, {});
  const Entry entry = std::move(entries_.front());
  entries_.pop_front();
  return FormatError(entry.code, entry.detail);
}

void Session::Error(int code, std::string detail) {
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
}

void Call::Reply(std::string reply) const {
  if (session.replied) session.replies += ';';
  session.replies += reply;
  session.replied = true;
}

bool Step::Waits() const { return row != nullptr && (query ? row->queryWaits : row->setWaits); }

std::vector<Step> Compile(std::string_view line) {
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
    if (fit == Fit::kNone) {
      step.error = kUndefinedHeader;
      step.detail = HeaderText(command, command.nodes);
    }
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

void Interpreter::Run(const Step& step, Session& session) {
  if (!session.pending.empty()) Settle(session, false);
  if (step.row == nullptr) return session.Error(step.error, step.detail);
  Call call{step, session, backend_, *this, version_, 0, {}};
  const bool takes = !step.query && step.row->takes != Takes::kNothing;
  if (!takes) {
    if (!step.parameters.empty()) return session.Error(kParameterNotAllowed, "this form takes none");
  } else {
    if (step.parameters.empty()) return session.Error(kMissingParameter, "one parameter is needed");
    if (step.parameters.size() > 1) return session.Error(kParameterNotAllowed, "only one is taken");
    if (!ConvertParameter(call, step.parameters[0])) return;
  }
  step.row->handler(call);
}

void Interpreter::EndLine(Session& session) {
  if (!session.replied) return;
  session.output += session.replies;
  session.output += '\n';
  session.replies.clear();
  session.replied = false;
}

void Interpreter::RunLine(std::string_view line, Session& session) {
  for (const Step& step : Compile(line)) Run(step, session);
  EndLine(session);
}

uint8_t StatusByteOf(const Session& session) {
  constexpr uint8_t kErrorAvailable = 0x04;
  constexpr uint8_t kEventSummary = 0x20;
  uint8_t stb = 0;
  if (session.errors.Count() > 0) stb |= kErrorAvailable;
  if ((session.esr & session.ese) != 0) stb |= kEventSummary;
  return stb;
}

}  // namespace ombrix::server
