#include "tango/Attributes.h"

#include <cmath>
#include <iterator>

#include "model/text/FloatText.h"

namespace ombrix::tango {
namespace {

using handle::Result;
using model::Kind;
using model::Role;

constexpr double kMicrosecondsPerSecond = 1e6;

// What the device calls each role's parameters, one row per role in the
// order of model::Role: the attribute's name, and its label and description
// in the front panel's words.
struct RoleColumns {
  Role role;
  const char* word;   // the attribute name before the unit: "Delay" -> "DelayA"
  bool byChannel;     // the unit is a channel letter, else a generator or input digit
  const char* label;  // the panel's word, before the unit: "Delay" -> "Delay A"
  const char* owner;  // the panel's box, before the unit: "Channel" -> "Channel A"
  const char* what;   // what the parameter does, after the box: "Channel A: ..."
};

constexpr RoleColumns kRoles[] = {
    {Role::kPeriod, "Period", false, "Period", "Auto Generator",
     "the time from one of its triggers to the next"},
    {Role::kEnable, "Enable", false, "Enable", "Auto Generator",
     "runs, triggering the channels synced to it"},
    {Role::kDead, "Dtime", false, "Dtime", "External Sync.",
     "dead time: edges that come this soon after a trigger are ignored"},
    {Role::kExternal, "External", false, "Enable Sync.", "External Sync.",
     "is used: its edges trigger the channels synced to it"},
    {Role::kDelay, "Delay", true, "Delay", "Channel", "the time from its trigger to the start of its pulse"},
    {Role::kDuration, "Duration", true, "Duration", "Channel", "how long its pulse lasts"},
    {Role::kOutput, "Output", true, "Out", "Channel", "its output: a pulse, high or low, or a steady level"},
    {Role::kSource, "Source", true, "Sync.", "Channel",
     "what triggers it: an auto generator, an external edge, or nothing"},
};
// One row per role: a role added to the model needs its row here.
static_assert(std::size(kRoles) == static_cast<std::size_t>(Role::kSource) + 1, "a row for every role");

constexpr bool RowsFollowTheRoles() {
  for (std::size_t i = 0; i < std::size(kRoles); ++i)
    if (static_cast<std::size_t>(kRoles[i].role) != i) return false;
  return true;
}
static_assert(RowsFollowTheRoles(), "the rows in the order of model::Role");

const RoleColumns& ColumnsOf(Role role) { return kRoles[static_cast<std::size_t>(role)]; }

std::string UnitText(const model::Parameter& p) {
  return std::string(
      1, ColumnsOf(p.role).byChannel ? model::ChannelLetter(p.unit) : static_cast<char>('0' + p.unit));
}

std::string LimitText(double value) { return model::text::FormatFloat(value, model::text::ffGeneral, 15, 0); }

AttributeRow RowOf(int index) {
  const model::Parameter& p = model::ParameterAt(index);
  const RoleColumns& c = ColumnsOf(p.role);
  AttributeRow row{index,
                   AttributeName(p),
                   std::string(c.label) + " " + UnitText(p),
                   std::string(c.owner) + " " + UnitText(p) + ": " + c.what,
                   AttrType::kDouble,
                   "",
                   "",
                   "",
                   {}};
  switch (p.kind) {
    case Kind::kTime:
      row.unit = "s";
      row.min = LimitText(p.min / kMicrosecondsPerSecond);
      row.max = LimitText(p.max / kMicrosecondsPerSecond);
      break;
    case Kind::kSwitch:
      row.type = AttrType::kBoolean;
      break;
    case Kind::kChoice: {
      row.type = AttrType::kEnum;
      const model::ChoiceList choices = model::ChoicesOf(p.role);
      for (int i = 0; i < choices.count; ++i) row.labels.emplace_back(choices.items[i].label);
      break;
    }
  }
  return row;
}

// The words that name a cause the message may not say: a port that cannot
// be used, an image that cannot be loaded.
const char* PortCause(Result cause) {
  switch (cause) {
    case Result::kPortBusy:
      return "port busy";
    case Result::kNoDevice:
      return "no such device";
    case Result::kNotSerial:
      return "not a serial device";
    default:
      return nullptr;
  }
}

}  // namespace

std::string AttributeName(const model::Parameter& parameter) {
  return ColumnsOf(parameter.role).word + UnitText(parameter);
}

double ToAttribute(const AttributeRow& row, double modelValue) {
  return row.unit.empty() ? modelValue : modelValue / kMicrosecondsPerSecond;
}

double FromAttribute(const AttributeRow& row, double attributeValue) {
  if (row.unit.empty()) return attributeValue;
  // Whole picoseconds: far below the 10 ns step, far above a double's noise.
  return std::round(attributeValue * kMicrosecondsPerSecond * 1e6) / 1e6;
}

const std::vector<AttributeRow>& AttributeRows() {
  static const std::vector<AttributeRow> rows = [] {
    std::vector<AttributeRow> all;
    for (int i = 0; i < model::kParameterCount; ++i) all.push_back(RowOf(i));
    return all;
  }();
  return rows;
}

Presentation Present(const Situation& s) {
  using service::State;
  const std::string port = s.port.empty() ? "no port" : s.port;
  if (!s.problem.empty()) {
    const char* cause = PortCause(s.problemCause);
    if (cause == nullptr) return {DeviceState::kFault, s.problem, ""};
    return {DeviceState::kFault, "The port " + port + " cannot be used (" + cause + "): " + s.problem, ""};
  }
  const service::Status& status = s.status;
  if (!status.polled) return {DeviceState::kInit, "Looking for the instrument on " + port, ""};
  switch (status.state) {
    case State::kAbsent: {
      const char* cause = PortCause(status.cause);
      return {DeviceState::kFault,
              "The instrument on " + port + " is not recognised" +
                  (cause == nullptr ? std::string() : std::string(" (") + cause + ")") + ": " +
                  status.message,
              ""};
    }
    case State::kUnusable:
      return {DeviceState::kFault,
              "The instrument on " + port + " has no FPGA image (" +
                  (status.cause == Result::kFile ? "file missing" : "upload refused") +
                  "): " + status.message,
              status.info};
    case State::kLoading:
      return {DeviceState::kInit, "Loading the FPGA image and sending the setup", status.info};
    case State::kOnline:
      break;
  }
  if (s.loadAsked) return {DeviceState::kInit, "Loading the FPGA image and sending the setup", status.info};
  std::string text = "Recognised on " + port + ": " + status.info;
  if (!status.message.empty()) text += "\n" + status.message;
  return {DeviceState::kOn, text, status.info};
}

}  // namespace ombrix::tango
