// TFloatEdit: a single-line entry field that holds a number instead of text.
//
// It shows `Value` formatted, takes typed text over on Enter and when the
// focus leaves it, checks the result against its range (or a handler) and
// reports every assignment through OnChanged. Events are plain callbacks: an
// exception thrown by a handler leaves the assignment at once and goes on to
// the caller; where Qt called in (a key, a focus change) the field catches
// it and hands its text to the application's error report.
#pragma once

#include <QLineEdit>

#include <cstdint>
#include <functional>
#include <string>

#include "model/text/FloatText.h"

namespace ombrix::controls {

// The field's formats and its number text are the locale-proof number text
// that the settings file shares.
using model::text::ffCurrency;
using model::text::ffExponent;
using model::text::ffFixed;
using model::text::ffGeneral;
using model::text::ffNumber;
using model::text::FormatFloat;
using model::text::ParseFloat;
using model::text::TFloatFormat;

class TFloatEdit;

using TNotifyEvent = std::function<void(TFloatEdit* sender)>;
// `valid` arrives true; set it false to reject `value`.
using TValidateValueEvent = std::function<void(TFloatEdit* sender, double value, bool& valid)>;
// `handled` arrives false; set it true to keep the value as it was before.
using TErrorEvent = std::function<void(TFloatEdit* sender, const std::string& msg, bool& handled)>;
// The key code may be changed by the handler.
using TKeyEvent = std::function<void(TFloatEdit* sender, uint16_t& key, Qt::KeyboardModifiers shift)>;

// Key code of Enter, as KeyDown sees it.
inline constexpr uint16_t kKeyEnter = 13;

class TFloatEdit : public QLineEdit {
 public:
  explicit TFloatEdit(QWidget* owner = nullptr);
  ~TFloatEdit() override;

  bool MinMaxCheck() const { return minMaxCheck_; }
  void SetMinMaxCheck(bool on) { minMaxCheck_ = on; }  // no check, no new text
  uint8_t Precision() const { return precision_; }
  void SetPrec(uint8_t precision);
  uint8_t Digits() const { return digits_; }
  void SetDigits(uint8_t digits);
  double MinValue() const { return minValue_; }
  void SetMinValue(double bound);
  double Value() const { return value_; }
  void SetValue(double x);
  double MaxValue() const { return maxValue_; }
  void SetMaxValue(double bound);
  TFloatFormat Format() const { return format_; }
  void SetFormat(TFloatFormat format);
  bool ValueVisible() const { return valueVisible_; }
  void SetValueVisible(bool visible);

  bool IsValidValue(double x);
  void CheckValue();
  void SetValueAnyway(double x);
  void SetValueStr(const std::string& s);
  void UpdateText();

  TNotifyEvent OnChanged;
  TErrorEvent OnError;
  TValidateValueEvent OnValidateValue;
  TNotifyEvent OnOutOfBounds;
  TNotifyEvent OnEnter;
  TNotifyEvent OnExit;
  TNotifyEvent OnEnterPress;
  TKeyEvent OnKeyDown;

 protected:
  // Runs OnKeyDown, then takes the text over on Enter and raises OnEnterPress.
  virtual void KeyDown(uint16_t& key, Qt::KeyboardModifiers shift);
  void MyOnEnter(TFloatEdit* sender);
  void MyOnExit(TFloatEdit* sender);

  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  bool minMaxCheck_ = true;
  uint8_t precision_ = 5;
  uint8_t digits_ = 5;
  double minValue_ = -10.0;
  double value_ = 0.0;
  double maxValue_ = 10.0;
  TFloatFormat format_ = ffFixed;
  bool valueVisible_ = true;
};

// The application-wide error report. The field's entry points from Qt catch
// what a handler throws and pass its text here (an exception that is not a
// std::exception passes an empty text). The default shows a message box;
// the front panel installs its own.
using ErrorReport = std::function<void(const std::string& text)>;
void SetErrorReport(ErrorReport report);
void ReportError(const std::string& text);

}  // namespace ombrix::controls
