// The instrument's parameters, written once: one row per parameter with its
// name in the vocabulary every front shares, its kind, limits and default,
// where the settings file keeps it, and which register it lands in.
//
// The front panel builds its fields from this table, the settings and setup
// files read and write through it, the send-all order walks it, and the
// command line, the servers and the Python package take their names and
// limits from it. Nothing else lists the parameters.
//
// Pure data and arithmetic: no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ombrix::model {

enum class Kind : uint8_t {
  kTime,    // microseconds, a double; the instrument counts 10 ns ticks
  kSwitch,  // on (1) or off (0)
  kChoice,  // an index into the role's choices
};

// What a parameter does. With the unit number it names the parameter: the
// generator or external input 1..2, or the channel 1 (A) .. 5 (E).
enum class Role : uint8_t {
  kPeriod,    // generator period                 -> period register
  kEnable,    // generator runs                   -> enable register bit
  kDead,      // external input dead time         -> dead time register
  kExternal,  // external input used              -> enable register bit
  kDelay,     // channel delay after its trigger  -> delay register
  kDuration,  // channel pulse duration           -> pulse register
  kOutput,    // channel output form              -> mode register, with the source
  kSource,    // channel trigger source           -> mode register, with the output
};
// How many roles there are: a front's table of names by role has this many
// rows (static_assert it), indexed by RoleIndex.
inline constexpr std::size_t kRoleCount = 8;
static_assert(static_cast<std::size_t>(Role::kSource) + 1 == kRoleCount,
              "a role was added: update kRoleCount");
constexpr std::size_t RoleIndex(Role role) { return static_cast<std::size_t>(role); }

struct Parameter {
  std::string_view name;  // vocabulary name, e.g. "delayB"
  Role role;
  int unit;  // 1..2 for generators and inputs, 1..5 for channels
  Kind kind;
  double min;                // µs for times; 0 for switches and choices
  double max;                // µs for times; 1 for switches; the last choice index
  double def;                // the front panel's default: µs, 0/1, or a choice index
  double safe;               // the safe setup's value: nothing runs, every output stays low
  std::string_view section;  // settings file section and key
  std::string_view key;
};

inline constexpr int kParameterCount = 28;
inline constexpr int kGenerators = 2;
inline constexpr int kInputs = 2;
inline constexpr int kChannels = 5;

// Every parameter, in the order the settings file writes them.
const std::array<Parameter, kParameterCount>& Parameters();
inline const Parameter& ParameterAt(int index) { return Parameters()[static_cast<std::size_t>(index)]; }

// The row whose name equals `name` without regard to ASCII case.
std::optional<int> FindParameter(std::string_view name);
// The row of `role` for `unit`; -1 when there is none (unit out of range).
int IndexOf(Role role, int unit);

// The channel letter 'A'..'E' of channel 1..5.
inline char ChannelLetter(int channel) { return static_cast<char>('A' + channel - 1); }

// ---- Choices ----------------------------------------------------------------

struct Choice {
  std::string_view name;   // vocabulary: "ext1-rise"
  std::string_view label;  // the front panel's item: "Ext 1 Rise"
};

// Trigger sources, indexed by the source code of the mode register, and
// output forms, indexed as the panel lists them.
inline constexpr std::array<Choice, 7> kSources = {{
    {"off", "Disabled"},
    {"gen1", "Auto 1"},
    {"gen2", "Auto 2"},
    {"ext1-rise", "Ext 1 Rise"},
    {"ext1-fall", "Ext 1 Fall"},
    {"ext2-rise", "Ext 2 Rise"},
    {"ext2-fall", "Ext 2 Fall"},
}};
inline constexpr std::array<Choice, 4> kOutputs = {{
    {"pulse-high", "Pulse High"},
    {"pulse-low", "Pulse Low"},
    {"level-high", "Level High"},
    {"level-low", "Level Low"},
}};
enum Output : int { kPulseHigh = 0, kPulseLow = 1, kLevelHigh = 2, kLevelLow = 3 };

// The choices of a choice parameter's role (empty for other roles).
struct ChoiceList {
  const Choice* items;
  int count;
};
ChoiceList ChoicesOf(Role role);

// ---- Encoding -----------------------------------------------------------------

// The register a parameter is written to. Source and output share their
// channel's mode register; the four switches share the enable register.
int32_t RegisterOf(const Parameter& parameter);
// The enable register bit of a switch; 0 for any other parameter.
uint32_t EnableBitOf(const Parameter& parameter);

// A channel's mode code from its source and output indexes:
//   pulse-high: source; pulse-low: source + 8 (inverted);
//   level-high: 8; level-low: 0 (no trigger, resting at the level).
// Any other output index gives 0. A source of -1 (none chosen) with a pulse
// output gives -1, which the instrument's mode check refuses.
int32_t ModeOf(int source, int output);

// The value parameter `index` takes in the instrument: a time within its
// limits becomes the whole 10 ns ticks its register holds (the device
// library's rounding), so 15 ns is held as 10 ns; anything else is
// returned as it is.
double InForce(int index, double value);

// The register value of a time: ticks for delay and dead time, ticks - 1 for
// period and duration (which count from 0), rounded to the nearest tick.
// Meant for values within the parameter's limits.
uint32_t TimeToRegister(Role role, double microseconds);
// The inverse: microseconds that a time register holds (a multiple of 0.01).
double TimeFromRegister(Role role, uint32_t raw);

// Reading a mode register back. A mode code does not always tell source and
// output apart: a level output carries no source, and an untriggered pulse
// output looks like a level (pulse-high with source off is code 0, as is
// level-low; pulse-low with source off is code 8, as is level-high). So:
//   - when `hintSource`/`hintOutput` (what was last sent) encode to `mode`,
//     they are the answer: the instrument agrees with what was sent;
//   - otherwise a code with a source gives that source and pulse-high or
//     pulse-low; a code without one gives source off and level-low (0) or
//     level-high (8), which is what the output then does;
//   - a source code of 7 or a code outside 0..15 names no choice: both read
//     as -1.
void DecodeMode(uint32_t mode, int hintSource, int hintOutput, int* source, int* output);

}  // namespace ombrix::model
