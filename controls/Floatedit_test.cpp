#include "controls/Floatedit.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombrix::controls {
namespace {

// The window the fields sit in; counts the Enter keys that reach it.
class Window : public QWidget {
 public:
  int enterKeys = 0;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) ++enterKeys;
    QWidget::keyPressEvent(event);
  }
};

// Records the reasons of the focus events a widget receives.
class FocusLog : public QObject {
 public:
  std::vector<Qt::FocusReason> outs, ins;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::FocusOut) outs.push_back(static_cast<QFocusEvent*>(event)->reason());
    if (event->type() == QEvent::FocusIn) ins.push_back(static_cast<QFocusEvent*>(event)->reason());
    return false;
  }
};

enum class Commit { Enter, Leave };

const char* Name(Commit c) { return c == Commit::Enter ? "Enter" : "leave"; }

constexpr double kStart = 5.0;

// A field set up as the front panel's time fields are (fixed, precision 10,
// 2 decimals, 0.01 to 10000000), beside a second field to move the focus to,
// in a shown and active window. Handlers are attached after the properties,
// as when the window is loaded, and record what they see.
class FieldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* layout = new QVBoxLayout(&window);
    field = new TFloatEdit(&window);
    other = new TFloatEdit(&window);
    layout->addWidget(field);
    layout->addWidget(other);

    field->SetFormat(ffFixed);
    field->SetDigits(2);
    field->SetPrec(10);
    field->SetMinMaxCheck(true);
    field->SetMinValue(0.01);
    field->SetMaxValue(10000000);
    field->SetValue(kStart);
    field->OnChanged = [this](TFloatEdit* sender) {
      EXPECT_EQ(sender, field);
      changedValues.push_back(sender->Value());
      changedTexts.push_back(sender->text().toStdString());
    };
    field->OnEnterPress = [this](TFloatEdit*) { ++enterPresses; };
    field->OnEnter = [this](TFloatEdit*) { ++enters; };
    field->OnExit = [this](TFloatEdit*) { ++exits; };
    SetErrorReport([this](const std::string& text) { reports.push_back(text); });

    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    field->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(field->hasFocus());
    enters = 0;
  }

  void TearDown() override { SetErrorReport(nullptr); }

  void RecordErrors() {
    field->OnError = [this](TFloatEdit*, const std::string& msg, bool& handled) {
      errors.push_back(msg);
      EXPECT_FALSE(handled);
    };
  }

  // Replaces the field's text by typing, as the operator does.
  void Type(const QString& text) {
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, text);
    ASSERT_EQ(field->text(), text);
  }

  void Do(Commit commit) {
    if (commit == Commit::Enter) {
      QTest::keyClick(field, Qt::Key_Return);
    } else {
      QTest::keyClick(field, Qt::Key_Tab);
      ASSERT_TRUE(other->hasFocus());
    }
  }

  std::string Text() const { return field->text().toStdString(); }

  Window window;
  TFloatEdit* field = nullptr;
  TFloatEdit* other = nullptr;
  std::vector<double> changedValues;
  std::vector<std::string> changedTexts;
  std::vector<std::string> errors;
  std::vector<std::string> reports;
  int enterPresses = 0, enters = 0, exits = 0;
};

TEST_F(FieldTest, SetValueAssignsOnlyADifferentNumber) {
  field->SetValue(kStart);
  EXPECT_TRUE(changedValues.empty());
  field->SetValue(std::numeric_limits<double>::quiet_NaN());  // unordered counts as equal
  EXPECT_TRUE(changedValues.empty());

  field->SetValue(7.5);
  EXPECT_EQ(changedValues, std::vector<double>{7.5});
  EXPECT_EQ(changedTexts, std::vector<std::string>{"5.00"});  // the text follows afterwards
  EXPECT_EQ(Text(), "7.50");
  EXPECT_EQ(field->selectedText(), field->text());

  // Assigned anyway, a NaN is out of range and goes to the minimum.
  changedValues.clear();
  field->SetValueAnyway(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(changedValues, (std::vector<double>{0.01, 0.01}));
}

struct TypedCase {
  const char* typed;
  double value;
  const char* text;
  int changes;      // OnChanged calls
  bool notANumber;  // OnError raised
};

const TypedCase kTypedCases[] = {
    {"1.234", 1.234, "1.23", 1, false},
    {"20000000", 10000000, "10000000.00", 2, false},  // clamped to the maximum
    {"-5", 0.01, "0.01", 2, false},                   // below goes to the minimum
    {".", 0.01, "0.01", 2, false},                    // a lone "." is 0
    {"  12.5  ", 12.5, "12.50", 1, false},
    {"1e3", 1000, "1000.00", 1, false},
    {"5.00", kStart, "5.00", 1, false},  // the display itself
    {"abc", kStart, "5.00", 1, true},
    {"1,5", kStart, "5.00", 1, true},
    {"1e499", kStart, "5.00", 1, true},  // beyond a double
    {"", kStart, "5.00", 1, true},
};

TEST_F(FieldTest, TypedTextIsTakenOverOnEnterAndOnLeaving) {
  RecordErrors();
  for (Commit commit : {Commit::Enter, Commit::Leave}) {
    for (const auto& c : kTypedCases) {
      SCOPED_TRACE(testing::Message() << '"' << c.typed << "\" then " << Name(commit));
      field->setFocus(Qt::TabFocusReason);
      field->SetValue(kStart);
      changedValues.clear();
      changedTexts.clear();
      errors.clear();
      enterPresses = exits = 0;

      Type(QString::fromLatin1(c.typed));
      Do(commit);

      EXPECT_EQ(field->Value(), c.value);
      EXPECT_EQ(Text(), c.text);
      // Every OnChanged sees the final value and still the typed text.
      EXPECT_EQ(changedValues, std::vector<double>(std::size_t(c.changes), c.value));
      EXPECT_EQ(changedTexts, std::vector<std::string>(std::size_t(c.changes), c.typed));
      const std::vector<std::string> expectedErrors =
          c.notANumber
              ? std::vector<std::string>{"'" + std::string(c.typed) + "' is not a valid floating point value"}
              : std::vector<std::string>{};
      EXPECT_EQ(errors, expectedErrors);
      EXPECT_EQ(enterPresses, commit == Commit::Enter ? 1 : 0);
      EXPECT_EQ(exits, commit == Commit::Leave ? 1 : 0);
    }
  }
  EXPECT_TRUE(reports.empty());
}

TEST_F(FieldTest, EnterAgainKeepsTheDecimalsTheDisplayHides) {
  Type("1.234");
  Do(Commit::Enter);
  Do(Commit::Enter);
  EXPECT_EQ(field->Value(), 1.234);
  EXPECT_EQ(Text(), "1.23");
  EXPECT_EQ(changedValues, (std::vector<double>{1.234, 1.234}));
  EXPECT_EQ(enterPresses, 2);
}

TEST_F(FieldTest, LeavingAndComingBackUntouched) {
  Do(Commit::Leave);
  EXPECT_EQ(changedValues, std::vector<double>{kStart});
  EXPECT_EQ(exits, 1);
  QTest::keyClick(other, Qt::Key_Backtab);
  ASSERT_TRUE(field->hasFocus());
  EXPECT_EQ(enters, 1);
  EXPECT_EQ(field->selectedText(), field->text());
  EXPECT_EQ(changedValues.size(), 1u);
}

TEST_F(FieldTest, NotANumberWithoutAHandlerKeepsTheValueSilently) {
  Type("abc");
  Do(Commit::Enter);
  EXPECT_EQ(field->Value(), kStart);
  EXPECT_EQ(Text(), "5.00");
  EXPECT_EQ(changedValues, std::vector<double>{kStart});
  EXPECT_TRUE(reports.empty());
}

// The error handler may assign a value itself; it stays unless the handler
// also says it handled the error, which restores the value from before.
TEST_F(FieldTest, ErrorHandlerDecidesWhichValueStays) {
  for (bool handled : {false, true}) {
    SCOPED_TRACE(handled ? "handled" : "not handled");
    field->SetValue(kStart);
    changedValues.clear();
    field->OnError = [&](TFloatEdit* sender, const std::string&, bool& h) {
      sender->SetValue(8);
      h = handled;
    };
    Type("x");
    Do(Commit::Enter);
    const double kept = handled ? kStart : 8;
    EXPECT_EQ(field->Value(), kept);
    EXPECT_EQ(changedValues, (std::vector<double>{8, kept}));
  }
}

TEST_F(FieldTest, HiddenValueLeavesAsNotANumber) {
  RecordErrors();
  field->SetValueVisible(false);
  EXPECT_EQ(Text(), "");
  Do(Commit::Leave);
  EXPECT_EQ(errors, std::vector<std::string>{"'' is not a valid floating point value"});
  EXPECT_EQ(field->Value(), kStart);
  EXPECT_EQ(Text(), "");
}

TEST_F(FieldTest, RaisingTheMinimumClampsOnce) {
  field->SetMinValue(100);
  EXPECT_EQ(field->Value(), 100);
  EXPECT_EQ(changedValues, std::vector<double>{100});
  EXPECT_EQ(Text(), "100.00");
  field->SetMaxValue(200);  // still inside: nothing
  EXPECT_EQ(changedValues.size(), 1u);
}

TEST_F(FieldTest, RejectedByTheValidatorIsStoredAsTyped) {
  field->SetMinMaxCheck(false);
  std::vector<double> asked;
  field->OnValidateValue = [&](TFloatEdit*, double x, bool& valid) {
    EXPECT_TRUE(valid);
    asked.push_back(x);
    valid = false;
  };
  Type("-5");
  Do(Commit::Enter);
  EXPECT_EQ(field->Value(), -5);
  EXPECT_EQ(Text(), "-5.00");
  EXPECT_EQ(changedValues, std::vector<double>{-5});
  EXPECT_EQ(asked, std::vector<double>{-5});
}

TEST_F(FieldTest, OutOfBoundsHandlerReplacesTheClamp) {
  int outOfBounds = 0;
  field->OnOutOfBounds = [&](TFloatEdit* sender) {
    EXPECT_EQ(sender->Value(), 20000000);
    ++outOfBounds;
  };
  Type("20000000");
  Do(Commit::Enter);
  EXPECT_EQ(field->Value(), 20000000);
  EXPECT_EQ(outOfBounds, 1);
  EXPECT_EQ(changedValues, std::vector<double>{20000000});
}

TEST(Field, ConstructorValues) {
  TFloatEdit field;
  EXPECT_EQ(field.text(), QStringLiteral("0.00000"));
  EXPECT_EQ(field.Value(), 0.0);
  EXPECT_EQ(field.MinValue(), -10.0);
  EXPECT_EQ(field.MaxValue(), 10.0);
  EXPECT_EQ(field.Precision(), 5);
  EXPECT_EQ(field.Digits(), 5);
  EXPECT_EQ(field.Format(), ffFixed);
  EXPECT_TRUE(field.MinMaxCheck());
  EXPECT_TRUE(field.ValueVisible());
}

// An instrument that refuses a value: OnChanged throws. The assignment stops
// there, the error reaches the report, and the rest of Enter or of leaving
// the field is skipped.
TEST_F(FieldTest, RaisingChangeHandlerStopsTheTakeOver) {
  struct Case {
    Commit commit;
    bool standard;  // a std::exception, or anything else
    const char* report;
  } const cases[] = {
      {Commit::Enter, true, "Tx data error: device busy."},
      {Commit::Leave, true, "Tx data error: device busy."},
      {Commit::Enter, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << Name(c.commit) << (c.standard ? " std::exception" : " int"));
    field->OnChanged = nullptr;
    field->setFocus(Qt::TabFocusReason);
    field->SetValue(kStart);
    reports.clear();
    enterPresses = exits = 0;
    field->OnChanged = [&](TFloatEdit*) {
      if (c.standard) throw std::runtime_error("Tx data error: device busy.");
      throw 42;
    };

    Type("7");
    Do(c.commit);
    EXPECT_EQ(field->Value(), 7);
    EXPECT_EQ(Text(), "7");
    EXPECT_EQ(reports, std::vector<std::string>{c.report});
    EXPECT_EQ(enterPresses, 0);
    EXPECT_EQ(exits, 0);
    EXPECT_EQ(window.enterKeys, 0);  // a failed key goes no further
  }
}

TEST_F(FieldTest, EnterReachesTheWindowAndCarriesCode13) {
  std::vector<uint16_t> keys;
  bool swallow = false;
  field->OnKeyDown = [&](TFloatEdit*, uint16_t& key, Qt::KeyboardModifiers) {
    keys.push_back(key);
    if (swallow && key == kKeyEnter) key = 0;
  };
  QTest::keyClick(field, Qt::Key_Return);
  QTest::keyClick(field, Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_EQ(keys, (std::vector<uint16_t>{kKeyEnter, kKeyEnter}));
  EXPECT_EQ(enterPresses, 2);
  EXPECT_EQ(window.enterKeys, 2);  // not consumed

  // A handler that clears the key code cancels the key.
  swallow = true;
  Type("3");
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(enterPresses, 2);
  EXPECT_EQ(window.enterKeys, 2);
  EXPECT_EQ(field->Value(), kStart);
  EXPECT_EQ(Text(), "3");
}

// Another window taking the activation, or a popup menu opening, is no leave
// (and getting the focus back no enter): the typed text waits for Enter or a
// real move of the focus.
TEST_F(FieldTest, DeactivationAndPopupsAreNoFocusMove) {
  FocusLog log;
  field->installEventFilter(&log);
  Type("3");

  QWidget otherWindow;
  otherWindow.show();
  QApplication::setActiveWindow(&otherWindow);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&otherWindow));
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  ASSERT_TRUE(field->hasFocus());

  QMenu menu(&window);
  menu.addAction(QStringLiteral("Item"));
  menu.popup(window.mapToGlobal(QPoint(5, 5)));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
  menu.close();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !menu.isVisible(); }, 5000));

  // The field did see those focus changes, and took none as a move.
  EXPECT_EQ(log.outs, (std::vector<Qt::FocusReason>{Qt::ActiveWindowFocusReason, Qt::PopupFocusReason}));
  EXPECT_EQ(log.ins, (std::vector<Qt::FocusReason>{Qt::ActiveWindowFocusReason, Qt::PopupFocusReason}));
  EXPECT_EQ(enters, 0);
  EXPECT_EQ(exits, 0);
  EXPECT_TRUE(changedValues.empty());
  EXPECT_EQ(Text(), "3");

  Do(Commit::Leave);
  EXPECT_EQ(field->Value(), 3);
  EXPECT_EQ(exits, 1);
  field->removeEventFilter(&log);
}

}  // namespace
}  // namespace ombrix::controls

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
