// What ombrixctl prints, as text for people and as JSON for scripts. Pure
// formatting: no I/O, so tables of cases test it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ombrix::cli {

// ---- JSON ----------------------------------------------------------------------

// A JSON value whose object members keep the order they were set in.
using Json = nlohmann::ordered_json;

// One line of JSON text, for a script to read a line at a time. Text that
// is not UTF-8 (an instrument's answer, a file name) has U+FFFD in place of
// each bad byte: the document is always written, never refused.
std::string JsonLine(const Json& value);

// ---- Parameter values --------------------------------------------------------------

// "delayA = 1.50 us", "sourceA = ext1-rise", "enable1 = on".
std::string ValueLine(int index, double value);
// A value for scripts: a time as a number of microseconds, a switch as
// true/false, a choice by name (null for one that names none).
Json ValueJson(int index, double value);

// ---- Ports ---------------------------------------------------------------------------

struct PortRow {
  std::string name;
  std::string device;  // "" for a bridge on the USB bus
  bool available;
};
// One aligned line per port: name, device, "available" or "not available".
std::string PortsText(const std::vector<PortRow>& ports);
Json PortsJson(const std::vector<PortRow>& ports);

// ---- watch ----------------------------------------------------------------------------

struct WatchState {
  bool answered = false;    // the instrument gave its text
  bool recognised = false;  // and the text is an Ombrix-5's
  std::string info;         // the text when answered
  std::string error;        // why not, when it did not answer
  // What `watch` tells about: recognition and the text.
  bool SameAs(const WatchState& other) const {
    return recognised == other.recognised && answered == other.answered && info == other.info;
  }
};
// "12:00:01  Ombrix-5 ...", "12:00:01  OFF LINE  (IO error: device not
// responding)"; as JSON one object on one line.
std::string WatchText(const WatchState& state, std::string_view time);
Json WatchJson(const WatchState& state, std::string_view time);

// ---- fpga -----------------------------------------------------------------------------

// "FPGA [#########                     ]  30%", `width` marks wide.
std::string ProgressBar(double fraction, int width = 30);

}  // namespace ombrix::cli
