/*
 * Converts between the model and the web front's JSON. Table, setup, status, instrument and
 * diagram builders read model, service or diagram values and emit nlohmann::json, converting
 * microseconds to seconds and choice indices to names. ParseParameterChange goes the other way: it
 * looks up the parameter, checks the body's value by kind, and converts it back into model units.
 * It writes its outputs only on success.
 */
#include "web/Api.h"

#include <array>
#include <charconv>
#include <cmath>

namespace ombrix::web {

using model::Kind;
using model::Parameter;
using model::Role;

namespace {

// Order must follow model::RoleIndex, since LabelOf indexes this array with it.
constexpr std::array<std::string_view, model::kRoleCount> kLabels = {
    "Period", "Enable", "Dtime", "External", "Delay", "Duration", "Out", "Sync.",
};
static_assert(kLabels.size() == model::kRoleCount, "a label for every role");

// to_chars without a format gives the shortest form that reads back exactly, so 20 becomes "20 s".
std::string Seconds(double seconds) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds);
  return std::string(buffer, result.ptr) + " s";
}

}  // namespace

std::string_view LabelOf(Role role) { return kLabels[model::RoleIndex(role)]; }

// Generators and external syncs are numbered by unit; every other role is a channel named by its
// letter.
std::string GroupOf(const Parameter& p) {
  switch (p.role) {
    case Role::kPeriod:
    case Role::kEnable:
      return "Auto Generator " + std::to_string(p.unit);
    case Role::kDead:
    case Role::kExternal:
      return "External Sync. " + std::to_string(p.unit);
    default:
      return std::string("Channel ") + model::ChannelLetter(p.unit);
  }
}

// Rounds to whole picoseconds before dividing, so a product that lands a hair off a whole number
// snaps to it; 2e-8 s then gives exactly 0.02.
double MicrosecondsOf(double seconds) { return std::round(seconds * 1e12) / 1e6; }

Json ParameterTableJson() {
  Json table = Json::array();
  for (const Parameter& p : model::Parameters()) {
    Json row = {{"name", p.name}, {"label", LabelOf(p.role)}, {"group", GroupOf(p)}};
    switch (p.kind) {
      case Kind::kTime:
        row["kind"] = "time";
        row["unit"] = "s";
        // The model's limits are microseconds, and dividing by 1e6 gives the seconds the API
        // speaks.
        row["min"] = p.min / 1e6;
        row["max"] = p.max / 1e6;
        break;
      case Kind::kSwitch:
        row["kind"] = "switch";
        break;
      case Kind::kChoice: {
        row["kind"] = "choice";
        Json choices = Json::array();
        const model::ChoiceList list = model::ChoicesOf(p.role);
        for (int i = 0; i < list.count; ++i)
          choices.push_back({{"name", list.items[i].name}, {"label", list.items[i].label}});
        row["choices"] = choices;
        break;
      }
    }
    table.push_back(row);
  }
  return table;
}

Json ValueJson(int index, double value) {
  const Parameter& p = model::ParameterAt(index);
  switch (p.kind) {
    case Kind::kTime:
      // A non-finite time has no JSON number, so it becomes null.
      return std::isfinite(value) ? Json(value / 1e6) : Json();
    case Kind::kSwitch:
      return Json(value != 0);
    case Kind::kChoice: {
      const model::ChoiceList list = model::ChoicesOf(p.role);
      // value == i rejects fractions, and the range test rejects indices outside the list: 2.5 and
      // -1 both give null.
      const int i = static_cast<int>(value);
      if (value == i && i >= 0 && i < list.count) return Json(list.items[i].name);
      return Json();
    }
  }
  return Json();
}

Json SetupJson(const model::Setup& setup) {
  Json out = Json::object();
  for (int i = 0; i < model::kParameterCount; ++i)
    out[std::string(model::ParameterAt(i).name)] = ValueJson(i, setup[i]);
  return out;
}

Json StatusJson(const service::Status& s) {
  return {{"state", service::StateName(s.state)},
          {"online", s.state != service::State::kAbsent},
          {"ready", s.Ready()},
          {"info", s.info},
          {"message", s.message},
          {"imageLoads", s.imageLoads}};
}

Json InstrumentJson(int k, const InstrumentAddresses& a, const service::Status& status,
                    const model::Setup& setup) {
  // The socket and instr addresses travel as a two-element array.
  return {{"k", k},
          {"name", a.name},
          {"addresses", {a.socket, a.instr}},
          {"status", StatusJson(status)},
          {"setup", SetupJson(setup)}};
}

namespace {

const char* LaneKindName(diagram::LaneKind kind) {
  switch (kind) {
    case diagram::LaneKind::kGenerator:
      return "generator";
    case diagram::LaneKind::kExternal:
      return "external";
    case diagram::LaneKind::kChannel:
      break;
  }
  // kChannel, and any value outside the switch, give "channel".
  return "channel";
}

}  // namespace

Json DiagramJson(const diagram::Diagram& d) {
  Json ticks = Json::array();
  for (const diagram::Tick& t : d.axis.ticks) ticks.push_back({{"x", t.x}, {"label", t.label}});
  Json lanes = Json::array();
  for (const diagram::Lane& l : d.lanes) {
    Json lane = {{"kind", LaneKindName(l.kind)},
                 {"unit", l.unit},
                 {"name", l.name},
                 {"note", l.note},
                 {"grey", l.grey},
                 {"top", l.top},
                 {"bottom", l.bottom},
                 {"high", l.high},
                 {"low", l.low},
                 {"restHigh", l.restHigh}};
    Json pulses = Json::array();
    for (const diagram::Pulse& p : l.pulses)
      pulses.push_back({{"x0", p.x0}, {"x1", p.x1}, {"short", p.isShort}});
    lane["pulses"] = pulses;
    Json marks = Json::array();
    for (const diagram::Mark& m : l.marks) marks.push_back({{"x", m.x}, {"text", m.text}});
    lane["marks"] = marks;
    // The train object appears only when the lane has one, so the page must treat it as optional.
    if (l.hasTrain) lane["train"] = {{"x0", l.train.x0}, {"x1", l.train.x1}, {"text", l.train.text}};
    Json events = Json::array();
    for (const diagram::Event& e : l.events) events.push_back(e.x);
    lane["events"] = events;
    lane["rise"] = l.rise;
    lane["fall"] = l.fall;
    lane["dead"] = {l.deadX0, l.deadX1};
    lanes.push_back(lane);
  }
  return {{"width", d.frame.width},
          {"height", d.frame.height},
          {"labelWidth", d.frame.labelWidth},
          {"axis",
           {{"from", static_cast<double>(d.axis.from) * 1e-8},
            {"span", static_cast<double>(d.axis.span) * 1e-8},
            {"unit", diagram::UnitName(d.axis.unit)},
            {"left", d.axis.left},
            {"right", d.axis.right},
            {"top", d.axis.top},
            {"bottom", d.axis.bottom},
            {"ticks", ticks}}},
          {"lanes", lanes}};
}

bool ParseParameterChange(std::string_view name, std::string_view body, int* index, double* value,
                          std::string* error, bool* notFound) {
  // Cleared first so that the caller never sees a stale true from an earlier call.
  if (notFound) *notFound = false;
  const std::optional<int> found = model::FindParameter(name);
  if (!found) {
    if (notFound) *notFound = true;
    *error = "no parameter named \"" + std::string(name) + "\"";
    return false;
  }
  const Parameter& p = model::ParameterAt(*found);
  const std::string pname(p.name);
  // Parsing without exceptions: bad text, including an empty body, comes back discarded instead of
  // throwing.
  const Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("value")) {
    *error = "the body must be a JSON object {\"value\": ...}";
    return false;
  }
  const Json& v = doc["value"];
  double parsed = 0;
  switch (p.kind) {
    case Kind::kTime:
      if (!v.is_number()) {
        *error = pname + ": a time is a number of seconds";
        return false;
      }
      parsed = MicrosecondsOf(v.get<double>());
      // Written negated so that a NaN is refused along with values below the limit. The message
      // quotes the seconds as given, not the rounded microseconds.
      if (!(parsed >= p.min)) {
        *error = pname + ": " + Seconds(v.get<double>()) + " is below " + Seconds(p.min / 1e6);
        return false;
      }
      if (parsed > p.max) {
        *error = pname + ": " + Seconds(v.get<double>()) + " is above " + Seconds(p.max / 1e6);
        return false;
      }
      break;
    case Kind::kSwitch:
      if (!v.is_boolean()) {
        *error = pname + ": a switch is true or false";
        return false;
      }
      parsed = v.get<bool>() ? 1 : 0;
      break;
    case Kind::kChoice: {
      const model::ChoiceList list = model::ChoicesOf(p.role);
      std::string names;
      // The valid names are joined with ", " for both choice errors, for example "off, gen1, ...".
      for (int i = 0; i < list.count; ++i) names += (i ? ", " : "") + std::string(list.items[i].name);
      if (!v.is_string()) {
        *error = pname + ": a choice is one of " + names;
        return false;
      }
      const std::string text = v.get<std::string>();
      int chosen = -1;
      for (int i = 0; i < list.count; ++i)
        if (list.items[i].name == text) chosen = i;
      if (chosen < 0) {
        *error = pname + ": \"" + text + "\" is not one of " + names;
        return false;
      }
      parsed = chosen;
      break;
    }
  }
  *index = *found;
  *value = parsed;
  return true;
}

}  // namespace ombrix::web
