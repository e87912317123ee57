#include "app/ParameterControls.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QWidget>

#include <array>
#include <cmath>
#include <stdexcept>

#include "controls/Floatedit.h"

namespace ombrix::app {
namespace {

using controls::TFloatEdit;
using model::Kind;
using model::Parameter;
using model::ParameterAt;
using model::Role;

// The delay and dead-time fields go a hair below the instrument's 0: such a
// value passes the field, and the device library refuses it with its own
// text.
constexpr double kBelowZero = -0.001;

// The panel's control name prefix of each role, in the order of model::Role.
constexpr std::array<const char*, model::kRoleCount> kPrefixes = {
    "edPer",   // period
    "btEn",    // generator runs
    "edDt",    // dead time
    "btEx",    // external input used
    "edDel",   // delay
    "edDur",   // duration
    "cbPol",   // output form
    "cbSync",  // trigger source
};
static_assert(kPrefixes.size() == model::kRoleCount);

const char* PrefixOf(Role role) { return kPrefixes[model::RoleIndex(role)]; }

bool IsChannelRole(Role role) {
  return role == Role::kDelay || role == Role::kDuration || role == Role::kOutput || role == Role::kSource;
}

// The control of row `index` as its kind; a missing or mistyped one is a
// defect of whoever built the array.
template <typename T>
T* As(const ParameterControls& controls, int index) {
  T* control = dynamic_cast<T*>(controls[static_cast<std::size_t>(index)]);
  if (control == nullptr) throw std::logic_error("no control " + ControlName(ParameterAt(index)));
  return control;
}

}  // namespace

std::string ControlName(const Parameter& parameter) {
  std::string name = PrefixOf(parameter.role);
  if (IsChannelRole(parameter.role)) {
    name += model::ChannelLetter(parameter.unit);
  } else {
    name += std::to_string(parameter.unit);
  }
  return name;
}

double FieldMinimum(const Parameter& parameter) {
  if (parameter.role == Role::kDelay || parameter.role == Role::kDead) return kBelowZero;
  return parameter.min;
}

ParameterControls FindControls(const QWidget& form) {
  ParameterControls controls{};
  for (int i = 0; i < model::kParameterCount; ++i) {
    const Parameter& p = ParameterAt(i);
    // TFloatEdit adds no meta-object of its own: look for a line edit, then
    // check the class.
    QWidget* found = form.findChild<QWidget*>(QString::fromStdString(ControlName(p)));
    switch (p.kind) {
      case Kind::kTime:
        found = dynamic_cast<TFloatEdit*>(found);
        break;
      case Kind::kSwitch:
        found = qobject_cast<QAbstractButton*>(found);
        break;
      case Kind::kChoice:
        found = qobject_cast<QComboBox*>(found);
        break;
    }
    controls[static_cast<std::size_t>(i)] = found;
  }
  return controls;
}

model::Setup ReadSetup(const ParameterControls& controls) {
  model::Setup setup;
  for (int i = 0; i < model::kParameterCount; ++i) {
    switch (ParameterAt(i).kind) {
      case Kind::kTime:
        setup[i] = As<TFloatEdit>(controls, i)->Value();
        break;
      case Kind::kSwitch:
        setup[i] = As<QAbstractButton>(controls, i)->isChecked() ? 1 : 0;
        break;
      case Kind::kChoice:
        setup[i] = As<QComboBox>(controls, i)->currentIndex();
        break;
    }
  }
  return setup;
}

void ShowSetup(const ParameterControls& controls, const model::Setup& setup) {
  for (int i = 0; i < model::kParameterCount; ++i) {
    const double value = setup[i];
    switch (ParameterAt(i).kind) {
      case Kind::kTime:
        // SetValue raises the field's OnChanged when the value changes.
        As<TFloatEdit>(controls, i)->SetValue(value);
        break;
      case Kind::kSwitch:
        // setChecked clicks nothing.
        As<QAbstractButton>(controls, i)->setChecked(value != 0);
        break;
      case Kind::kChoice: {
        QComboBox* combo = As<QComboBox>(controls, i);
        const bool listed = value >= 0 && value < combo->count() && value == std::floor(value);
        const QSignalBlocker quiet(combo);
        combo->setCurrentIndex(listed ? static_cast<int>(value) : -1);
        break;
      }
    }
  }
}

}  // namespace ombrix::app
