/*
 * Turns parameter values, port rows, watch states and FPGA progress into text lines for people and
 * JSON values for scripts, with no I/O of its own. Names and value text come from
 * model::ParameterAt and model::FormatValue, and JsonLine serialises any JSON built here.
 */
#include "cli/Output.h"

#include <algorithm>

#include "model/Parameters.h"
#include "model/ValueText.h"

namespace ombrix::cli {

// ---- JSON ----------------------------------------------------------------------

std::string JsonLine(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// ---- Parameter values --------------------------------------------------------------

std::string ValueLine(int index, double value) {
  return std::string(model::ParameterAt(index).name) + " = " + model::FormatValue(index, value);
}

Json ValueJson(int index, double value) {
  const model::Parameter& p = model::ParameterAt(index);
  switch (p.kind) {
    case model::Kind::kTime:
      return Json(value);
    case model::Kind::kSwitch:
      return Json(value != 0);
    case model::Kind::kChoice:
      break;
  }
  // A choice goes by its formatted name, and the name "none" becomes JSON null: sourceA at -1
  // gives null.
  const std::string name = model::FormatValue(index, value);
  return name == "none" ? Json() : Json(name);
}

// ---- Ports ---------------------------------------------------------------------------

namespace {
constexpr char kUsbBus[] = "(USB bus)";
}

std::string PortsText(const std::vector<PortRow>& ports) {
  std::size_t nameWidth = 0, deviceWidth = 0;
  for (const PortRow& p : ports) {
    nameWidth = std::max(nameWidth, p.name.size());
    // An empty device prints as "(USB bus)", so its 9 characters (sizeof less the terminating NUL)
    // count toward the column width.
    deviceWidth = std::max(deviceWidth, p.device.empty() ? sizeof kUsbBus - 1 : p.device.size());
  }
  std::string text;
  for (const PortRow& p : ports) {
    const std::string device = p.device.empty() ? kUsbBus : p.device;
    // Each column is padded to its widest entry plus two spaces: with names USB1 and COM1, each
    // row starts "USB1  " or "COM1  ".
    text += p.name + std::string(nameWidth - p.name.size() + 2, ' ') + device +
            std::string(deviceWidth - device.size() + 2, ' ') +
            (p.available ? "available" : "not available") + "\n";
  }
  return text;
}

Json PortsJson(const std::vector<PortRow>& ports) {
  Json list = Json::array();
  for (const PortRow& p : ports)
    list.push_back(Json{{"name", p.name}, {"device", p.device}, {"available", p.available}});
  return list;
}

// ---- watch ----------------------------------------------------------------------------

std::string WatchText(const WatchState& state, std::string_view time) {
  std::string line(time);
  line += "  ";
  if (state.recognised) return line + state.info;
  line += "OFF LINE  (";
  // An answer that is not an Ombrix-5's shows its text in quotes; no answer shows the error.
  line += state.answered ? "not an Ombrix-5: \"" + state.info + "\"" : state.error;
  return line + ")";
}

Json WatchJson(const WatchState& state, std::string_view time) {
  Json json = {{"time", std::string(time)}, {"online", state.recognised}};
  // Exactly one of info and error is written, chosen by answered.
  if (state.answered) json["info"] = state.info;
  if (!state.answered) json["error"] = state.error;
  return json;
}

// ---- fpga -----------------------------------------------------------------------------

std::string ProgressBar(double fraction, int width) {
  // NaN fails every comparison, so this also turns NaN into 0.
  if (!(fraction >= 0)) fraction = 0;  // NaN too
  fraction = std::min(fraction, 1.0);
  // Both counts truncate: 0.5 at width 10 gives 5 marks and 50, while 0.999 gives 99.
  const int marks = static_cast<int>(fraction * width);
  const int percent = static_cast<int>(fraction * 100);
  std::string bar = "FPGA [" + std::string(static_cast<std::size_t>(marks), '#') +
                    std::string(static_cast<std::size_t>(width - marks), ' ') + "] ";
  const std::string number = std::to_string(percent);
  // The percent is right-aligned in three characters: "  0%", " 50%", "100%".
  return bar + std::string(3 - std::min<std::size_t>(3, number.size()), ' ') + number + "%";
}

}  // namespace ombrix::cli
