// The device's attributes and its state as Tango clients see them, derived
// from the parameter table and the instrument service's status. Pure data
// and text: no Tango headers, no I/O.
#pragma once

#include <string>
#include <vector>

#include "model/Parameters.h"
#include "service/InstrumentService.h"

namespace ombrix::tango {

enum class AttrType { kDouble, kBoolean, kEnum };

// One read/write attribute per parameter.
struct AttributeRow {
  int index;                // the parameter's row in the table
  std::string name;         // "DelayA", "Period1", "Dtime2", ...
  std::string label;        // the panel's words: "Delay A", "Period 1", "Sync. C", ...
  std::string description;  // what it does: "Channel A: the time from its trigger to its pulse"
  AttrType type;            // times are doubles in seconds, switches booleans, choices enums
  std::string unit;         // "s" for times, "" otherwise
  std::string min;  // limit texts for times (seconds), "" otherwise (enums are bounded by their labels)
  std::string max;
  std::vector<std::string> labels;  // the front panel's item texts, for enums
};

// The format of time attributes: seconds to the instrument's 10 ns step.
inline constexpr char kTimeFormat[] = "%.8f";

// A parameter's value as its attribute carries it (times in seconds) and
// back (times in microseconds, to the picosecond, so that a value in
// seconds such as 2e-8 lands on the model's 0.02 and not a hair below it).
double ToAttribute(const AttributeRow& row, double modelValue);
double FromAttribute(const AttributeRow& row, double attributeValue);

// The attribute name of a parameter: its role's word and its unit, a digit
// for generators and inputs, a letter for channels ("Dtime1", "SourceC").
std::string AttributeName(const model::Parameter& parameter);

// Every parameter's attribute, in table order.
const std::vector<AttributeRow>& AttributeRows();

// ---- State -------------------------------------------------------------------

enum class DeviceState { kOn, kFault, kInit };

struct Presentation {
  DeviceState state = DeviceState::kInit;
  std::string status;  // the Status text
  std::string info;    // the instrument's text while recognised, else ""
  bool operator==(const Presentation& o) const {
    return state == o.state && status == o.status && info == o.info;
  }
  bool operator!=(const Presentation& o) const { return !(*this == o); }
};

struct Situation {
  std::string port;  // as configured; "" when none is
  // Why there is no instrument service at all (no port, a port that cannot
  // be used, a state file another server holds), and its cause; "" while
  // the service runs.
  std::string problem;
  handle::Result problemCause = handle::Result::kOk;
  service::Status status;  // the service's status while it runs
  bool loadAsked = false;  // an FPGA load was asked for and has not begun
};

// ON only while the service is online (Status carries what the last send
// said, if anything went wrong); INIT before the first poll has judged,
// while the image loads, and from a load asked for until it begins; FAULT
// with the reason and its cause while the instrument is absent or cannot
// get its image, and when there is no service.
Presentation Present(const Situation& situation);

}  // namespace ombrix::tango
