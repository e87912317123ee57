/*
 * Holds the constant table of all parameters and the functions that look up rows and translate
 * between parameter values and register contents. Time, Switch and Channel build rows; Channel
 * picks limits and defaults from the role, and OMBRIX_CHANNEL makes each channel's four rows in
 * the order delay, duration, output, source. Lookups scan the table linearly. The encoding
 * functions map a row to its register and enable bit, turn source and output into a mode code, and
 * convert microseconds to ticks. DecodeMode reverses ModeOf, using the last values sent as hints
 * where a code is ambiguous.
 */
#include "model/Parameters.h"

#include "device/Protocol.h"
#include "device/Registers.h"
#include "model/text/AsciiCase.h"

namespace ombrix::model {
namespace {

using device::kMaxTime;
constexpr double kMinPeriod = device::kMinPeriod;
constexpr double kMinPulse = device::kMinPulse;
constexpr double kMinTime = device::kMinTime;

constexpr double kDefaultPeriod = 10.0;  // microseconds
constexpr double kDefaultDelay = 0.0;
constexpr double kDefaultDuration = 1.0;
// The last valid index, stored as a double because it becomes a row's max.
constexpr double kLastSource = kSources.size() - 1;
constexpr double kLastOutput = kOutputs.size() - 1;
constexpr int kDefaultSource = 1;  // gen1
// Safe: no trigger. The output keeps the pulse form, which rests low without
// one, so that choosing a source later is all it takes to make it pulse.
constexpr int kSafeSource = 0;

constexpr Parameter Time(std::string_view name, Role role, int unit, double min, double def,
                         std::string_view section, std::string_view key) {
  // A time row's default and safe value are the same; only choices and switches differ between
  // them.
  return {name, role, unit, Kind::kTime, min, kMaxTime, def, def, section, key};
}
constexpr Parameter Switch(std::string_view name, Role role, int unit, std::string_view section,
                           std::string_view key) {
  // Switches default to on (1) and are off (0) in the safe setup.
  return {name, role, unit, Kind::kSwitch, 0, 1, 1, 0, section, key};
}
constexpr Parameter Channel(std::string_view name, Role role, int unit, std::string_view key) {
  constexpr std::string_view kSections[] = {"ChannelA", "ChannelB", "ChannelC", "ChannelD", "ChannelE"};
  // Unit 1 picks "ChannelA", and unit 5 picks "ChannelE".
  const std::string_view section = kSections[unit - 1];
  switch (role) {
    case Role::kDelay:
      return Time(name, role, unit, kMinTime, kDefaultDelay, section, key);
    case Role::kDuration:
      return Time(name, role, unit, kMinPulse, kDefaultDuration, section, key);
    case Role::kOutput:
      // Both default and safe outputs are pulse-high: the safe setup keeps a channel quiet through
      // its source alone.
      return {name, role, unit, Kind::kChoice, 0, kLastOutput, kPulseHigh, kPulseHigh, section, key};
    default:
      // The kSource rows; a channel's rows use no other role.
      return {name, role, unit, Kind::kChoice, 0, kLastSource, kDefaultSource, kSafeSource, section, key};
  }
}

// #X turns the letter into text: OMBRIX_CHANNEL(B, 2) names "delayB", "durationB", "outputB" and
// "sourceB".
#define OMBRIX_CHANNEL(X, n)                                                                             \
  Channel("delay" #X, Role::kDelay, n, "Delay"), Channel("duration" #X, Role::kDuration, n, "Duration"), \
      Channel("output" #X, Role::kOutput, n, "Polarity"), Channel("source" #X, Role::kSource, n, "Mode")

// Eight generator and input rows, then four rows for each of five channels: 8 + 20 = 28 rows.
constexpr std::array<Parameter, kParameterCount> kTable = {{
    Time("period1", Role::kPeriod, 1, kMinPeriod, kDefaultPeriod, "Auto", "Period1"),
    Switch("enable1", Role::kEnable, 1, "Auto", "Enable1"),
    Time("period2", Role::kPeriod, 2, kMinPeriod, kDefaultPeriod, "Auto", "Period2"),
    Switch("enable2", Role::kEnable, 2, "Auto", "Enable2"),
    Time("dead1", Role::kDead, 1, kMinTime, 0.0, "DeadTime", "Dtime1"),
    Switch("external1", Role::kExternal, 1, "DeadTime", "External1"),
    Time("dead2", Role::kDead, 2, kMinTime, 0.0, "DeadTime", "Dtime2"),
    Switch("external2", Role::kExternal, 2, "DeadTime", "External2"),
    OMBRIX_CHANNEL(A, 1),
    OMBRIX_CHANNEL(B, 2),
    OMBRIX_CHANNEL(C, 3),
    OMBRIX_CHANNEL(D, 4),
    OMBRIX_CHANNEL(E, 5),
}};

#undef OMBRIX_CHANNEL

}  // namespace

const std::array<Parameter, kParameterCount>& Parameters() { return kTable; }

std::optional<int> FindParameter(std::string_view name) {
  for (int i = 0; i < kParameterCount; ++i) {
    // The first row whose name matches without regard to ASCII case wins.
    if (model::text::EqualIgnoringCase(kTable[static_cast<std::size_t>(i)].name, name)) return i;
  }
  return std::nullopt;
}

int IndexOf(Role role, int unit) {
  for (int i = 0; i < kParameterCount; ++i) {
    const Parameter& p = kTable[static_cast<std::size_t>(i)];
    // Role and unit pairs are unique in the table, so the first match is the only one.
    if (p.role == role && p.unit == unit) return i;
  }
  return -1;
}

ChoiceList ChoicesOf(Role role) {
  switch (role) {
    case Role::kSource:
      return {kSources.data(), static_cast<int>(kSources.size())};
    case Role::kOutput:
      return {kOutputs.data(), static_cast<int>(kOutputs.size())};
    default:
      // Times and switches have no choices: a null list of length 0.
      return {nullptr, 0};
  }
}

int32_t RegisterOf(const Parameter& p) {
  switch (p.role) {
    case Role::kPeriod:
      return device::PeriodRegister(p.unit);
    case Role::kDead:
      return device::DeadRegister(p.unit);
    case Role::kDelay:
      return device::DelayRegister(p.unit);
    case Role::kDuration:
      return device::PulseRegister(p.unit);
    case Role::kOutput:
    case Role::kSource:
      return device::ModeRegister(p.unit);
    case Role::kEnable:
    case Role::kExternal:
      break;
  }
  // Both switch roles fall through to the one shared enable register.
  return device::kEnableRegister;
}

uint32_t EnableBitOf(const Parameter& p) {
  // Any unit other than 2 gets unit 1's bit.
  if (p.role == Role::kEnable) return p.unit == 2 ? device::kEnableGenerator2 : device::kEnableGenerator1;
  if (p.role == Role::kExternal) return p.unit == 2 ? device::kEnableExternal2 : device::kEnableExternal1;
  return 0;
}

// ModeOf(6, kPulseLow) is 6 | 8 = 14. A source of -1 ORed with 8 stays -1, because every bit of -1
// is already set.
int32_t ModeOf(int source, int output) {
  switch (output) {
    case kPulseHigh:
      return source;
    case kPulseLow:  // -1 (no source) stays -1
      return source | device::kModeInverted;
    case kLevelHigh:
      return device::kModeInverted;
    default:  // level-low, or no output form chosen
      return 0;
  }
}

namespace {
// These registers hold ticks - 1, so a register value of 0 means one tick.
bool CountsFromZero(Role role) { return role == Role::kPeriod || role == Role::kDuration; }
}  // namespace

uint32_t TimeToRegister(Role role, double microseconds) {
  return device::MicrosecondsToTicks(microseconds, CountsFromZero(role));
}

double InForce(int index, double value) {
  const Parameter& p = ParameterAt(index);
  // Choices, switches and out-of-range times are returned unchanged, so nothing is rounded that
  // the instrument would refuse.
  if (p.kind != Kind::kTime || !device::InRange(value, p.min, p.max)) return value;
  return TimeFromRegister(p.role, TimeToRegister(p.role, value));
}

double TimeFromRegister(Role role, uint32_t raw) {
  // Widened to 64 bits, so the raw value 0xFFFFFFFF plus one tick cannot wrap around: it gives
  // 42949672.96. A period raw value of 149 gives 150 ticks, or 1.5.
  const uint64_t ticks = uint64_t{raw} + (CountsFromZero(role) ? 1 : 0);
  // Whole ticks divided once: the nearest double to the two-decimal value.
  return static_cast<double>(ticks) / 100.0;
}

void DecodeMode(uint32_t mode, int hintSource, int hintOutput, int* source, int* output) {
  // The hints are used only when they encode to exactly this code and the code is in range.
  if (ModeOf(hintSource, hintOutput) == static_cast<int32_t>(mode) && mode <= device::kModeMax) {
    *source = hintSource;
    *output = hintOutput;
    return;
  }
  // Mode 13 gives source 5 with the inverted bit set, so pulse-low; code 7 reaches past the last
  // source and reads as -1.
  const int code = static_cast<int>(mode & device::kModeSourceMask);
  const bool inverted = (mode & device::kModeInverted) != 0;
  if (mode > device::kModeMax || code >= static_cast<int>(kSources.size())) {
    *source = -1;
    *output = -1;
  } else if (code == 0) {
    *source = 0;
    *output = inverted ? kLevelHigh : kLevelLow;
  } else {
    *source = code;
    *output = inverted ? kPulseLow : kPulseHigh;
  }
}

}  // namespace ombrix::model
