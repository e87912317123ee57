/*
 * Stores the value of each parameter as one double in table order, and derives from it validation
 * messages, register writes, values read back from registers, and two text forms. WriteOf maps
 * each parameter to one setter. AllWrites lists the writes in the send-all order, and
 * ChangedWrites pairs two such lists by position. Setup files pass through ParseSetupText into a
 * SetupPatch, which Over lays on a base. SetupFromIni instead reads the lenient settings form,
 * starting from PanelDefaults.
 */
#include "model/Setup.h"

#include <cmath>
#include <stdexcept>

#include "model/text/AsciiCase.h"
#include "model/text/FileIo.h"
#include "model/text/FloatText.h"
#include "model/text/IniFile.h"

namespace ombrix::model {
namespace {

std::string Number(double value) { return model::text::FormatFloat(value, model::text::ffGeneral, 15, 0); }

// Source and output share the channel's mode setter. The enable and external roles, and any role
// no case returns for, end at the enable-mask setter.
Setter SetterOf(Role role) {
  switch (role) {
    case Role::kPeriod:
      return Setter::kPeriod;
    case Role::kDead:
      return Setter::kDead;
    case Role::kDelay:
      return Setter::kDelay;
    case Role::kDuration:
      return Setter::kPulse;
    case Role::kOutput:
    case Role::kSource:
      return Setter::kMode;
    case Role::kEnable:
    case Role::kExternal:
      break;
  }
  return Setter::kEnable;
}

// The choice index a stored number stands for; -1 when it names none.
int ChoiceIndex(double value) {
  // The negated range test also sends NaN to -1, since every comparison with NaN is false. 6 gives
  // 6, while 1.5, -1 and 1001 give -1.
  if (!(value >= 0 && value <= 1000) || value != std::floor(value)) return -1;
  return static_cast<int>(value);
}

}  // namespace

// Every parameter starts at its table safe value, so a parameter a setup file leaves unnamed stays
// safe once laid over Setup().
Setup::Setup() {
  for (int i = 0; i < kParameterCount; ++i) (*this)[i] = ParameterAt(i).safe;
}

Setup PanelDefaults() {
  Setup setup;
  for (int i = 0; i < kParameterCount; ++i) setup[i] = ParameterAt(i).def;
  return setup;
}

Setup InForce(const Setup& setup) {
  Setup held = setup;
  for (int i = 0; i < kParameterCount; ++i) held[i] = InForce(i, setup[i]);
  return held;
}

int32_t Setup::Mode(int channel) const {
  // Both stored choices go through ChoiceIndex first, so a none-chosen, fractional or out-of-range
  // choice reaches ModeOf as -1, not as a truncated index.
  return ModeOf(ChoiceIndex(Get(Role::kSource, channel)), ChoiceIndex(Get(Role::kOutput, channel)));
}

uint32_t Setup::EnableMask() const {
  uint32_t mask = 0;
  for (int i = 0; i < kParameterCount; ++i) {
    if ((*this)[i] != 0) mask |= EnableBitOf(ParameterAt(i));
  }
  return mask;
}

std::string CheckValue(int index, double value) {
  const Parameter& p = ParameterAt(index);
  const std::string name(p.name);
  switch (p.kind) {
    case Kind::kTime:
      // NaN is tested first because it fails both limit comparisons and would otherwise pass as
      // valid.
      if (std::isnan(value)) return name + ": not a number";
      if (value < p.min) return name + ": " + Number(value) + " us is below " + Number(p.min) + " us";
      if (value > p.max) return name + ": " + Number(value) + " us is above " + Number(p.max) + " us";
      return {};
    case Kind::kSwitch:
      if (value == 0 || value == 1) return {};
      return name + ": " + Number(value) + " is neither on (1) nor off (0)";
    case Kind::kChoice: {
      const int choice = ChoiceIndex(value);
      const ChoiceList list = ChoicesOf(p.role);
      if (choice >= 0 && choice < list.count) return {};
      std::string names;
      for (int i = 0; i < list.count; ++i) names += (i ? ", " : "") + std::string(list.items[i].name);
      // -1 is what SetupFromIni stores for an index outside its list, so it gets the "none chosen"
      // wording instead of a number.
      if (value == -1) return name + ": none chosen (one of " + names + ")";
      return name + ": " + Number(value) + " is not one of " + names;
    }
  }
  return {};
}

std::string Validate(const Setup& setup) {
  for (int i = 0; i < kParameterCount; ++i) {
    std::string complaint = CheckValue(i, setup[i]);
    if (!complaint.empty()) return complaint;
  }
  return {};
}

// ---- Register writes ------------------------------------------------------------

Write WriteOf(const Setup& setup, int index) {
  const Parameter& p = ParameterAt(index);
  const Setter setter = SetterOf(p.role);
  // A mode write carries the channel's combined code and a switch write the whole mask, so several
  // parameters share one write. Every other setter sends this parameter's time through
  // TimeToRegister.
  switch (setter) {
    case Setter::kMode: {
      const int32_t mode = setup.Mode(p.unit);
      return {setter, p.unit, static_cast<double>(mode), RegisterOf(p), static_cast<uint32_t>(mode)};
    }
    case Setter::kEnable: {
      const uint32_t mask = setup.EnableMask();
      return {setter, 0, static_cast<double>(mask), RegisterOf(p), mask};
    }
    default: {
      const double value = setup[index];
      return {setter, p.unit, value, RegisterOf(p), TimeToRegister(p.role, value)};
    }
  }
}

std::vector<Write> AllWrites(const Setup& setup) {
  std::vector<Write> writes;
  writes.reserve(kGenerators + kInputs + 3 * kChannels + 1);
  for (int unit = 1; unit <= kGenerators; ++unit)
    writes.push_back(WriteOf(setup, IndexOf(Role::kPeriod, unit)));
  for (int unit = 1; unit <= kInputs; ++unit) writes.push_back(WriteOf(setup, IndexOf(Role::kDead, unit)));
  for (int channel = 1; channel <= kChannels; ++channel) {
    writes.push_back(WriteOf(setup, IndexOf(Role::kDelay, channel)));
    writes.push_back(WriteOf(setup, IndexOf(Role::kDuration, channel)));
    // Only the source index is used for the mode write. The output lands in the same write, so
    // listing it too would send the mode twice.
    writes.push_back(WriteOf(setup, IndexOf(Role::kSource, channel)));
  }
  writes.push_back(WriteOf(setup, IndexOf(Role::kEnable, 1)));
  return writes;
}

// Both lists come from AllWrites, so they have the same length and order, and the loop can pair
// them by position. Only raw is compared, so a time that converts to the same register value sends
// nothing.
std::vector<Write> ChangedWrites(const Setup& from, const Setup& to) {
  const std::vector<Write> before = AllWrites(from);
  std::vector<Write> after = AllWrites(to);
  std::vector<Write> changed;
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (after[i].raw != before[i].raw) changed.push_back(after[i]);
  }
  return changed;
}

// ---- Reading back ------------------------------------------------------------------

double ValueFromRegister(int index, uint32_t raw, const Setup& sent) {
  const Parameter& p = ParameterAt(index);
  switch (p.kind) {
    case Kind::kTime:
      return TimeFromRegister(p.role, raw);
    case Kind::kSwitch:
      // A switch reads as on when its own bit is set, so one raw mask gives a separate answer for
      // each switch.
      return (raw & EnableBitOf(p)) != 0 ? 1 : 0;
    case Kind::kChoice:
      break;
  }
  int source = -1;
  int output = -1;
  // The sent setup's choices are passed to DecodeMode as hints, and both decoded halves come back.
  // The role then picks which half this parameter gets.
  DecodeMode(raw, ChoiceIndex(sent.Get(Role::kSource, p.unit)), ChoiceIndex(sent.Get(Role::kOutput, p.unit)),
             &source, &output);
  return p.role == Role::kSource ? source : output;
}

// ---- Setup files --------------------------------------------------------------------

Setup SetupFromIni(const model::text::IniFile& ini) {
  Setup setup = PanelDefaults();
  for (int i = 0; i < kParameterCount; ++i) {
    const Parameter& p = ParameterAt(i);
    switch (p.kind) {
      case Kind::kTime: {
        const std::optional<std::string_view> text = ini.Find(p.section, p.key);
        // The default is set before parsing, so a missing or empty text keeps it; the tests also
        // read "12,5" as the default.
        double value = p.def;
        if (text && !text->empty()) model::text::ParseFloat(*text, &value);
        setup[i] = value;
        break;
      }
      case Kind::kSwitch:
        setup[i] = ini.ReadBool(p.section, p.key, p.def != 0) ? 1 : 0;
        break;
      case Kind::kChoice: {
        const int32_t choice = ini.ReadInteger(p.section, p.key, static_cast<int32_t>(p.def));
        // An index outside 0 through the table max is stored as -1, so Validate reports "none
        // chosen" later instead of the reader failing.
        setup[i] = choice >= 0 && choice <= p.max ? choice : -1;
        break;
      }
    }
  }
  return setup;
}

void SetupToIni(const Setup& setup, model::text::IniFile* ini) {
  for (int i = 0; i < kParameterCount; ++i) {
    const Parameter& p = ParameterAt(i);
    switch (p.kind) {
      case Kind::kTime:
        ini->WriteString(p.section, p.key, Number(setup[i]));
        break;
      case Kind::kSwitch:
        ini->WriteBool(p.section, p.key, setup[i] != 0);
        break;
      case Kind::kChoice:
        // A stored value that is not a whole index in range is written as -1, which SetupFromIni
        // reads back as none chosen.
        ini->WriteInteger(p.section, p.key, ChoiceIndex(setup[i]));
        break;
    }
  }
}

int SetupPatch::Count() const {
  int count = 0;
  for (bool n : named) count += n ? 1 : 0;
  return count;
}

Setup SetupPatch::Over(const Setup& base) const {
  Setup setup = base;
  for (int i = 0; i < kParameterCount; ++i)
    if (Names(i)) setup[i] = values[i];
  return setup;
}

namespace {

using text::Strip;

// The value of a key as a setup file writes it, or why it does not convert.
std::string ConvertValue(const Parameter& p, std::string_view text, double* value) {
  if (text.empty()) return "no value";
  if (!model::text::ParseFloat(text, value))
    return "not a number (microseconds, with '.' as the decimal point)";
  // Switches and choices are doubles too, so a fraction such as 1.5 is refused here, before
  // CheckValue.
  if (p.kind != Kind::kTime && *value != std::floor(*value)) return "not a whole number";
  return {};
}

}  // namespace

SetupPatch ParseSetupText(std::string_view content, const std::string& path) {
  SetupPatch patch;
  std::string_view section;
  bool inSection = false;
  std::array<int, kParameterCount> lineOf{};
  std::size_t pos = 0;
  for (int number = 1; pos < content.size(); ++number) {
    std::size_t end = content.find('\n', pos);
    if (end == std::string_view::npos) end = content.size();
    const std::string_view line = Strip(content.substr(pos, end - pos));
    pos = end + 1;
    // Every refusal goes through this lambda, which throws, so the patch built so far is dropped
    // and a refused file sets nothing.
    const auto fail = [&](const std::string& why) {
      throw std::runtime_error(path + ":" + std::to_string(number) + ": " + why);
    };
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      if (line.back() != ']') fail("\"" + std::string(line) + "\" is not a section header");
      section = Strip(line.substr(1, line.size() - 2));
      inSection = false;
      for (const Parameter& p : Parameters())
        inSection = inSection || model::text::EqualIgnoringCase(p.section, section);
      if (!inSection) {
        fail("unknown section [" + std::string(section) +
             "] (a setup file holds [Auto], [DeadTime] and [ChannelA] .. [ChannelE])");
      }
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) fail("\"" + std::string(line) + "\" is not a setting (key=value)");
    // inSection can be false here only before the first header, since an unknown header has
    // already thrown.
    if (!inSection) fail("\"" + std::string(line) + "\" comes before any section");
    const std::string_view key = Strip(line.substr(0, eq));
    const std::string_view value = Strip(line.substr(eq + 1));
    const std::string where = "[" + std::string(section) + "] " + std::string(key) + "=" + std::string(value);
    int index = -1;
    for (int i = 0; i < kParameterCount && index < 0; ++i) {
      const Parameter& p = ParameterAt(i);
      if (model::text::EqualIgnoringCase(p.section, section) && model::text::EqualIgnoringCase(p.key, key))
        index = i;
    }
    if (index < 0) fail(where + ": unknown key in [" + std::string(section) + "]");
    if (patch.Names(index))
      fail(where + ": given twice (first on line " + std::to_string(lineOf[static_cast<std::size_t>(index)]) +
           ")");
    double converted = 0;
    // Conversion precedes CheckValue, so "not a number" and "not a whole number" win over any
    // limit complaint.
    const std::string why = ConvertValue(ParameterAt(index), value, &converted);
    if (!why.empty()) fail(where + ": " + why);
    const std::string complaint = CheckValue(index, converted);
    if (!complaint.empty()) fail(where + ": " + complaint);
    patch.named[static_cast<std::size_t>(index)] = true;
    patch.values[index] = converted;
    lineOf[static_cast<std::size_t>(index)] = number;
  }
  if (patch.Count() == 0)
    throw std::runtime_error(path + " is not a setup file: it holds no instrument setting");
  return patch;
}

SetupPatch LoadSetupPatch(const std::string& path) {
  std::string text;
  if (!model::text::ReadWholeFile(path, &text)) {
    throw std::runtime_error("Cannot open file " + path + ": No such file or directory");
  }
  return ParseSetupText(text, path);
}

// Unlike LoadSetupPatch, an unreadable file returns false and leaves *setup untouched. A file that
// reads but is refused still throws from ParseSetupText.
bool ReadSetupFile(const std::string& path, Setup* setup) {
  std::string text;
  if (!model::text::ReadWholeFile(path, &text)) return false;
  *setup = ParseSetupText(text, path).Over(Setup());
  return true;
}

Setup LoadSetupFile(const std::string& path) { return LoadSetupPatch(path).Over(Setup()); }

void SaveSetupFile(const std::string& path, const Setup& setup) {
  model::text::IniFile ini;
  SetupToIni(setup, &ini);
  ini.UpdateFile(path);
}

}  // namespace ombrix::model
