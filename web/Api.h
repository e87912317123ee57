// The JSON the web front speaks: the parameter table as the page builds its
// controls from it, a setup and a status, one instrument, the timing
// diagram's geometry, and the body of a parameter change. Pure: no I/O.
//
// Times travel in seconds (numbers), switches as booleans and choices by
// name, as every network front speaks them; the model keeps microseconds.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "diagram/Geometry.h"
#include "model/Setup.h"
#include "service/InstrumentService.h"
#include "web/Identity.h"

namespace ombrix::web {

using Json = nlohmann::json;

// The panel's label of each role ("Delay", "Sync.", ...), indexed by
// model::RoleIndex.
std::string_view LabelOf(model::Role role);
// The panel's box a parameter sits in: "Auto Generator 1", "External Sync. 2", "Channel C".
std::string GroupOf(const model::Parameter& parameter);

// Every parameter: name, label, group, kind, unit, limits (seconds) and
// choices, in table order.
Json ParameterTableJson();
// A value as the API gives it: seconds, true/false, a choice's name (null
// when it names none).
Json ValueJson(int index, double value);
// Every parameter of `setup` by name.
Json SetupJson(const model::Setup& setup);
Json StatusJson(const service::Status& status);
// Instrument k: name, addresses, status and setup.
Json InstrumentJson(int k, const InstrumentAddresses& addresses, const service::Status& status,
                    const model::Setup& setup);
Json DiagramJson(const diagram::Diagram& diagram);

// Microseconds of a time given in seconds, to the picosecond (so 2e-8 s is
// 0.02 µs exactly, not a hair below it).
double MicrosecondsOf(double seconds);

// A parameter change: `name` from the path and `body` ({"value": ...}).
// True with the parameter's index and its value in the model's units, or
// false with the reason (unknown parameter: *notFound set).
bool ParseParameterChange(std::string_view name, std::string_view body, int* index, double* value,
                          std::string* error, bool* notFound = nullptr);

}  // namespace ombrix::web
