#include "controls/Floatedit.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QString>

#include <exception>
#include <utility>

namespace ombrix::controls {
namespace {

void ShowErrorBox(const std::string& text) {
  QMessageBox::critical(QApplication::activeWindow(), QApplication::applicationName(),
                        QString::fromStdString(text));
}

ErrorReport& CurrentReport() {
  static ErrorReport report = ShowErrorBox;
  return report;
}

// Runs one of the field's handlers on behalf of Qt: whatever it throws ends
// here and goes to the error report, never back into Qt.
template <typename Work>
void Guarded(Work&& work) {
  try {
    std::forward<Work>(work)();
  } catch (const std::exception& e) {
    ReportError(e.what());
  } catch (...) {
    ReportError(std::string());
  }
}

// A focus change that moves between controls of the window. A window losing
// or regaining activation, a popup or menu opening or closing, and the menu
// bar taking the keyboard leave the focus where it was.
bool IsFocusMove(Qt::FocusReason reason) {
  return reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason &&
         reason != Qt::MenuBarFocusReason;
}

// Key codes as KeyDown sees them: Enter is 13, letters and digits their
// upper-case character, a few editing keys their usual virtual-key codes.
uint16_t KeyCode(int qtKey) {
  switch (qtKey) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return kKeyEnter;
    case Qt::Key_Backspace:
      return 8;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      return 9;
    case Qt::Key_Escape:
      return 27;
    case Qt::Key_PageUp:
      return 33;
    case Qt::Key_PageDown:
      return 34;
    case Qt::Key_End:
      return 35;
    case Qt::Key_Home:
      return 36;
    case Qt::Key_Left:
      return 37;
    case Qt::Key_Up:
      return 38;
    case Qt::Key_Right:
      return 39;
    case Qt::Key_Down:
      return 40;
    case Qt::Key_Insert:
      return 45;
    case Qt::Key_Delete:
      return 46;
    default:
      break;
  }
  if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24) return static_cast<uint16_t>(112 + (qtKey - Qt::Key_F1));
  if (qtKey >= Qt::Key_Space && qtKey <= Qt::Key_AsciiTilde) return static_cast<uint16_t>(qtKey);
  return 0;
}

}  // namespace

void SetErrorReport(ErrorReport report) { CurrentReport() = report ? std::move(report) : ShowErrorBox; }

void ReportError(const std::string& text) {
  // The report is the last stop: what it throws goes nowhere.
  try {
    CurrentReport()(text);
  } catch (...) {
  }
}

TFloatEdit::TFloatEdit(QWidget* owner) : QLineEdit(owner) { UpdateText(); }

TFloatEdit::~TFloatEdit() = default;

void TFloatEdit::SetPrec(uint8_t precision) {
  precision_ = precision;
  UpdateText();
}

void TFloatEdit::SetDigits(uint8_t digits) {
  digits_ = digits;
  UpdateText();
}

void TFloatEdit::SetFormat(TFloatFormat format) {
  format_ = format;
  UpdateText();
}

void TFloatEdit::SetValueVisible(bool visible) {
  valueVisible_ = visible;
  UpdateText();
}

void TFloatEdit::SetMinValue(double bound) {
  minValue_ = bound;
  CheckValue();
  UpdateText();
}

void TFloatEdit::SetMaxValue(double bound) {
  maxValue_ = bound;
  CheckValue();
  UpdateText();
}

bool TFloatEdit::IsValidValue(double x) {
  if (minMaxCheck_) return x >= minValue_ && x <= maxValue_;  // a NaN fails both
  bool valid = true;
  if (OnValidateValue) OnValidateValue(this, x, valid);
  return valid;
}

void TFloatEdit::CheckValue() {
  if (IsValidValue(value_)) return;
  if (OnOutOfBounds) {
    OnOutOfBounds(this);
    return;
  }
  if (!minMaxCheck_) return;  // rejected by OnValidateValue: kept as it is
  value_ = value_ > maxValue_ ? maxValue_ : minValue_;
  if (OnChanged) OnChanged(this);
}

void TFloatEdit::SetValue(double x) {
  // Unordered counts as equal: a NaN on either side assigns nothing.
  if (!(x < value_ || x > value_)) return;
  SetValueAnyway(x);
}

void TFloatEdit::SetValueAnyway(double x) {
  value_ = x;
  CheckValue();
  // A handler that throws leaves here: the text keeps what it showed.
  if (OnChanged) OnChanged(this);
  UpdateText();
  repaint();
  selectAll();
}

void TFloatEdit::SetValueStr(const std::string& s) {
  const std::string cur = FormatFloat(value_, format_, precision_, digits_);
  double v = value_;
  // The display of the present value is not read back, so that decimals
  // beyond those shown survive Enter on an untouched field.
  if (s != cur) {
    double typed = 0.0;
    if (ParseFloat(s, &typed)) {
      v = typed;
    } else {
      bool handled = false;
      if (OnError) OnError(this, "'" + s + "' is not a valid floating point value", handled);
      // Unhandled: the present value, which the handler may have set anew.
      if (!handled) v = value_;
    }
  }
  SetValueAnyway(v);
}

void TFloatEdit::UpdateText() {
  setText(valueVisible_ ? QString::fromStdString(FormatFloat(value_, format_, precision_, digits_))
                        : QString());
  update();
}

void TFloatEdit::KeyDown(uint16_t& key, Qt::KeyboardModifiers shift) {
  if (OnKeyDown) OnKeyDown(this, key, shift);
  if (key == kKeyEnter) {
    SetValueStr(text().toStdString());
    if (OnEnterPress) OnEnterPress(this);
  }
}

void TFloatEdit::MyOnEnter(TFloatEdit* sender) {
  selectAll();
  if (OnEnter) OnEnter(sender);
}

void TFloatEdit::MyOnExit(TFloatEdit* sender) {
  SetValueStr(text().toStdString());
  UpdateText();
  if (OnExit) OnExit(sender);
}

void TFloatEdit::keyPressEvent(QKeyEvent* event) {
  uint16_t key = KeyCode(event->key());
  const uint16_t original = key;
  bool failed = true;
  Guarded([&] {
    KeyDown(key, event->modifiers());
    failed = false;
  });
  // A key that a handler cleared, or whose handling failed, goes no further.
  // Every other key goes on to the line edit; it passes Enter on to the
  // window (a dialog's default button) as it always does.
  if (failed || (original != 0 && key == 0)) {
    event->accept();
    return;
  }
  QLineEdit::keyPressEvent(event);
}

void TFloatEdit::focusInEvent(QFocusEvent* event) {
  QLineEdit::focusInEvent(event);
  if (IsFocusMove(event->reason())) Guarded([&] { MyOnEnter(this); });
}

void TFloatEdit::focusOutEvent(QFocusEvent* event) {
  if (IsFocusMove(event->reason())) Guarded([&] { MyOnExit(this); });
  QLineEdit::focusOutEvent(event);
}

}  // namespace ombrix::controls
