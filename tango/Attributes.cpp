#include "Attributes.h"

#include "FloatText.h"

namespace ombrix::tango {
namespace {

using model::Kind;
using model::Role;

const char* RoleWord(Role role) {
  switch (role) {
    case Role::kPeriod:
      return "Period";
    case Role::kEnable:
      return "Enable";
    case Role::kDead:
      return "Dtime";
    case Role::kExternal:
      return "External";
    case Role::kDelay:
      return "Delay";
    case Role::kDuration:
      return "Duration";
    case Role::kOutput:
      return "Output";
    case Role::kSource:
      return "Source";
  }
  return "";
}

bool IsChannelRole(Role role) {
  return role == Role::kDelay || role == Role::kDuration || role == Role::kOutput || role == Role::kSource;
}

std::string LimitText(double value) { return controls::FormatFloat(value, controls::ffGeneral, 15, 0); }

AttributeRow RowOf(int index) {
  const model::Parameter& p = model::ParameterAt(index);
  AttributeRow row{index, AttributeName(p), AttrType::kDouble, "", "", "", {}};
  switch (p.kind) {
    case Kind::kTime:
      row.unit = "us";
      row.min = LimitText(p.min);
      row.max = LimitText(p.max);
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

}  // namespace

std::string AttributeName(const model::Parameter& parameter) {
  std::string name = RoleWord(parameter.role);
  name += IsChannelRole(parameter.role) ? model::ChannelLetter(parameter.unit)
                                        : static_cast<char>('0' + parameter.unit);
  return name;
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
  using State = handle::Supervisor::State;
  if (!s.judged) {
    return {DeviceState::kInit, "Looking for the instrument on " + s.port, ""};
  }
  if (s.status.state == State::kAbsent) {
    return {DeviceState::kFault, "The instrument on " + s.port + " is not recognised: " + s.status.message,
            ""};
  }
  if (s.reconfiguring || s.status.state == State::kConfiguring) {
    return {DeviceState::kInit, "Loading the FPGA image and sending the setup", s.status.info};
  }
  std::string status = "Recognised on " + s.port + ": " + s.status.info;
  if (!s.status.message.empty()) status += "\n" + s.status.message;
  return {DeviceState::kOn, status, s.status.info};
}

}  // namespace ombrix::tango
