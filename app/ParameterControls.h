// The front panel's control for each parameter of the model's table: its
// object name, the range of its field, and the two ways between the controls
// and a setup. The main window builds its controls from this, and the
// settings file finds them on the form by the same names.
#pragma once

#include <array>
#include <string>

#include "model/Parameters.h"
#include "model/Setup.h"

class QWidget;

namespace ombrix::app {

// One control per table row, in table order: a TFloatEdit for a time, a
// checkable button for a switch, a pick-only combo box for a choice.
using ParameterControls = std::array<QWidget*, model::kParameterCount>;

// The control's object name: a type prefix, the parameter word and the unit
// ("edPer1", "btEx2", "edDelB", "cbSyncA").
std::string ControlName(const model::Parameter& parameter);

// The lowest value a time parameter's field takes.
double FieldMinimum(const model::Parameter& parameter);

// The controls of `form`, found by object name and kind. A row whose control
// the form lacks (or holds as another kind) is nullptr.
ParameterControls FindControls(const QWidget& form);

// What the controls show: each field's Value, each button's checked state
// (1 or 0), each combo box's index (-1 when nothing is chosen).
model::Setup ReadSetup(const ParameterControls& controls);

// Puts `setup` into the controls as a loaded setting: a field through its
// SetValue (clamped into its range, OnChanged raised when the value changes),
// a button's checked state without a click, a combo box's index without a
// selection event; an index outside the list leaves nothing chosen.
void ShowSetup(const ParameterControls& controls, const model::Setup& setup);

}  // namespace ombrix::app
