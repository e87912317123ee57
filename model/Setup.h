// A setup: the value of every instrument parameter, and what follows from it
// without I/O: validation, the register writes that send it, the writes that
// differ between two setups, and its text in a settings file.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/Parameters.h"

namespace ombrix::model::text {
class IniFile;
}

namespace ombrix::model {

class Setup {
 public:
  // The safe setup: generators and external inputs off, every channel
  // without a trigger source (its output rests low), times at their
  // defaults. What a new setup, a reset and a server without state start
  // from; the front panel starts from PanelDefaults() instead.
  Setup();

  double operator[](int index) const { return values_[static_cast<std::size_t>(index)]; }
  double& operator[](int index) { return values_[static_cast<std::size_t>(index)]; }
  double Get(Role role, int unit) const { return (*this)[IndexOf(role, unit)]; }
  void Set(Role role, int unit, double value) { (*this)[IndexOf(role, unit)] = value; }

  // Channel 1..5's mode code (ModeOf its source and output).
  int32_t Mode(int channel) const;
  // The enable register: a bit for each switch that is on.
  uint32_t EnableMask() const;

  bool operator==(const Setup& other) const { return values_ == other.values_; }
  bool operator!=(const Setup& other) const { return !(*this == other); }

 private:
  std::array<double, kParameterCount> values_{};
};

// Every parameter at the front panel's default (the settings file's values
// for a missing key): both generators and inputs on, every channel pulsing
// high from generator 1.
Setup PanelDefaults();

// The setup as the instrument holds it: every time rounded to its whole
// ticks (InForce of each value).
Setup InForce(const Setup& setup);

// Why `value` is not a valid value of parameter `index`, for example
// "delayB: 20000000 us is above 10000000 us"; empty when it is valid. Times
// must lie within the limits (NaN never does), switches be 0 or 1, choices
// one of the role's indexes.
std::string CheckValue(int index, double value);
// The first parameter's complaint in table order; empty when all are valid.
std::string Validate(const Setup& setup);

// ---- Register writes ------------------------------------------------------------

// The instrument operation that carries a write; each checks its unit and
// value as the device library does and writes one register.
enum class Setter : uint8_t { kPeriod, kDead, kDelay, kPulse, kMode, kEnable };

struct Write {
  Setter setter;
  int unit;      // generator, input or channel; 0 for the enable mask
  double value;  // µs for times, the mode code, or the enable mask
  int32_t reg;   // the register it lands in
  uint32_t raw;  // the register value it writes
  bool operator==(const Write& o) const {
    return setter == o.setter && unit == o.unit && value == o.value && reg == o.reg && raw == o.raw;
  }
};

// The one write that carries parameter `index`: its own register for a time,
// the channel's mode for a source or output, the enable mask for a switch.
Write WriteOf(const Setup& setup, int index);
// A whole setup in the send-all order: periods 1 and 2, dead times 1 and 2,
// then for channels A..E their delay, duration and mode, then the enable
// mask (20 writes).
std::vector<Write> AllWrites(const Setup& setup);
// The writes of AllWrites(to) whose register value differs from
// AllWrites(from)'s, in the same order: a value that rounds to the same
// ticks sends nothing. Meant for valid setups (Validate).
std::vector<Write> ChangedWrites(const Setup& from, const Setup& to);

// ---- Reading the instrument back ------------------------------------------------------

// The value of parameter `index` that register value `raw` tells, with
// `sent` (the setup as last sent) breaking the ties of a mode register (see
// DecodeMode). Times come back as multiples of 0.01 µs.
double ValueFromRegister(int index, uint32_t raw, const Setup& sent);

// ---- Settings and setup files -------------------------------------------------------

// The instrument sections of the front panel's settings file, read the
// panel's lenient way: a missing key or one whose text does not convert
// takes its PanelDefaults() value; a choice index outside its list reads as
// -1 (none chosen). Values outside their limits are kept as written, for
// Validate to report.
Setup SetupFromIni(const model::text::IniFile& ini);
// Writes every parameter under its section and key, in table order.
void SetupToIni(const Setup& setup, model::text::IniFile* ini);

// What a setup file says: the parameters it names and their values.
struct SetupPatch {
  std::array<bool, kParameterCount> named{};
  Setup values;  // the named values; the others safe

  int Count() const;
  bool Names(int index) const { return named[static_cast<std::size_t>(index)]; }
  // `base` with the named values put in.
  Setup Over(const Setup& base) const;
};

// A setup file is a settings file holding only the seven instrument
// sections ("Auto", "DeadTime", "ChannelA".."ChannelE") with the settings
// file's keys and number text (times in microseconds with "." as the
// decimal point, switches 0 or 1, choices by index). It is read strictly:
// an unknown section, an unknown key, a key given twice, a line that is no
// setting, a value that does not convert or lies outside its limits, and a
// file that names no parameter at all are refused with a
// std::runtime_error naming the file and the line ("night.ini:4:
// [ChannelA] Delay=2,5: not a number"). Blank lines and lines starting
// with ';' are skipped.
SetupPatch ParseSetupText(std::string_view text, const std::string& path);

// Reads a setup file (ParseSetupText). Throws std::runtime_error: when it is
// missing or cannot be read ("Cannot open file <path>: <why>"), or when its
// text is refused.
SetupPatch LoadSetupPatch(const std::string& path);
// A whole setup from a setup file: the safe setup with the file's values.
Setup LoadSetupFile(const std::string& path);
// The same for a file that may not be there yet (a state file at the first
// run): false, *setup untouched, when there is no such file.
bool ReadSetupFile(const std::string& path, Setup* setup);
// Writes the setup file atomically: a failed save leaves the old file whole.
// Throws std::runtime_error saying why.
void SaveSetupFile(const std::string& path, const Setup& setup);

}  // namespace ombrix::model
