#include "Setup.h"

#include <cmath>
#include <stdexcept>

#include "FileIo.h"
#include "FloatText.h"
#include "IniFile.h"

namespace ombrix::model {
namespace {

std::string Number(double value) { return controls::FormatFloat(value, controls::ffGeneral, 15, 0); }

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
  if (!(value >= 0 && value <= 1000) || value != std::floor(value)) return -1;
  return static_cast<int>(value);
}

}  // namespace

Setup::Setup() {
  for (int i = 0; i < kParameterCount; ++i) (*this)[i] = ParameterAt(i).def;
}

int32_t Setup::Mode(int channel) const {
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
    writes.push_back(WriteOf(setup, IndexOf(Role::kSource, channel)));
  }
  writes.push_back(WriteOf(setup, IndexOf(Role::kEnable, 1)));
  return writes;
}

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
      return (raw & EnableBitOf(p)) != 0 ? 1 : 0;
    case Kind::kChoice:
      break;
  }
  int source = -1;
  int output = -1;
  DecodeMode(raw, ChoiceIndex(sent.Get(Role::kSource, p.unit)), ChoiceIndex(sent.Get(Role::kOutput, p.unit)),
             &source, &output);
  return p.role == Role::kSource ? source : output;
}

// ---- Setup files --------------------------------------------------------------------

Setup SetupFromIni(const settings::IniFile& ini) {
  Setup setup;
  for (int i = 0; i < kParameterCount; ++i) {
    const Parameter& p = ParameterAt(i);
    switch (p.kind) {
      case Kind::kTime: {
        const std::optional<std::string_view> text = ini.Find(p.section, p.key);
        double value = p.def;
        if (text && !text->empty()) controls::ParseFloat(*text, &value);
        setup[i] = value;
        break;
      }
      case Kind::kSwitch:
        setup[i] = ini.ReadBool(p.section, p.key, p.def != 0) ? 1 : 0;
        break;
      case Kind::kChoice: {
        const int32_t choice = ini.ReadInteger(p.section, p.key, static_cast<int32_t>(p.def));
        setup[i] = choice >= 0 && choice <= p.max ? choice : -1;
        break;
      }
    }
  }
  return setup;
}

void SetupToIni(const Setup& setup, settings::IniFile* ini) {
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
        ini->WriteInteger(p.section, p.key, ChoiceIndex(setup[i]));
        break;
    }
  }
}

bool ReadSetupFile(const std::string& path, Setup* setup) {
  std::string text;
  if (!settings::ReadWholeFile(path, &text)) return false;
  const settings::IniFile ini = settings::IniFile::Parse(text);
  // A file without a single instrument key is some other file, not a setup
  // whose every value happens to be the default.
  bool any = false;
  for (const Parameter& p : Parameters()) any = any || ini.Find(p.section, p.key).has_value();
  if (!any) throw std::runtime_error(path + " is not a setup file: it holds no instrument setting");
  *setup = SetupFromIni(ini);
  return true;
}

Setup LoadSetupFile(const std::string& path) {
  Setup setup;
  if (!ReadSetupFile(path, &setup)) {
    throw std::runtime_error("Cannot open file " + path + ": No such file or directory");
  }
  return setup;
}

void SaveSetupFile(const std::string& path, const Setup& setup) {
  settings::IniFile ini;
  SetupToIni(setup, &ini);
  ini.UpdateFile(path);
}

}  // namespace ombrix::model
