// The device's attributes and its state as Tango clients see them, derived
// from the parameter table and the supervisor's status. Pure data and text:
// no Tango headers, no I/O.
#pragma once

#include <string>
#include <vector>

#include "Parameters.h"
#include "Supervisor.h"

namespace ombrix::tango {

enum class AttrType { kDouble, kBoolean, kEnum };

// One read/write attribute per parameter.
struct AttributeRow {
  int index;         // the parameter's row in the table
  std::string name;  // "DelayA", "Period1", "Dtime2", ...
  AttrType type;     // times are doubles in microseconds, switches booleans, choices enums
  std::string unit;  // "us" for times, "" otherwise
  std::string min;   // limit texts for times, "" otherwise (enums are bounded by their labels)
  std::string max;
  std::vector<std::string> labels;  // the front panel's item texts, for enums
};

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
  handle::Supervisor::Status status;
  bool judged = false;         // a poll has told whether the instrument is there
  bool reconfiguring = false;  // an FPGA upload was asked for and has not ended
  std::string port;
};

// ON while the instrument is recognised (Status carries what the last upload
// or send-all said, if anything went wrong), FAULT with the reason while it
// is absent, INIT before the first poll has judged and during an FPGA upload.
Presentation Present(const Situation& situation);

}  // namespace ombrix::tango
