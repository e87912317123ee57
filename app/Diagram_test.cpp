// The timing diagram window: opened from the Device menu beside the fixed
// main window, it follows every change of the panel's controls at once and
// saves what it shows as PNG or SVG.
#include <QAction>
#include <QComboBox>
#include <QImage>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "app/DiagramWindow.h"
#include "app/TestSupport.h"
#include "controls/Floatedit.h"
#include "diagram/Painter.h"
#include "model/ValueText.h"

namespace ombrix::app {
namespace {

using controls::TFloatEdit;
using ombrix::testing::ScratchFolder;
using testing::RecordingDialogs;

class DiagramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    form_ = std::make_unique<TMainForm>(dir_ / "Ombrix.ini", dialogs_);
    form_->Timer1->stop();
    form_->show();
  }

  DiagramWindow* Open() {
    form_->MnDiag->trigger();
    return form_->Diagram();
  }

  model::Setup PanelSetup() const { return ReadSetup(FindControls(*form_)); }

  static void Type(TFloatEdit* field, const char* text) {
    field->selectAll();
    QTest::keyClicks(field, text);
    QTest::keyClick(field, Qt::Key_Return);
  }

  ScratchFolder dir_;
  std::shared_ptr<RecordingDialogs> dialogs_ = std::make_shared<RecordingDialogs>();
  std::unique_ptr<TMainForm> form_;
};

TEST_F(DiagramTest, DeviceMenuOpensOneResizableWindowAndThePanelStaysAsItIs) {
  const QSize panel = form_->size();
  const QRect client = form_->Client->geometry();
  EXPECT_EQ(form_->MnDev->actions().indexOf(form_->MnDiag), 2);
  EXPECT_EQ(form_->Diagram(), nullptr) << "nothing until asked";

  DiagramWindow* window = Open();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->isWindow());
  EXPECT_NE(window->minimumSize(), window->maximumSize());
  EXPECT_EQ(window->ShownSetup(), PanelSetup());
  window->resize(1200, 640);
  EXPECT_EQ(window->size(), QSize(1200, 640));
  EXPECT_EQ(window->View->width(), 1200);

  // Asked again: the same window.
  form_->MnDiag->trigger();
  EXPECT_EQ(form_->Diagram(), window);
  EXPECT_EQ(form_->size(), panel);
  EXPECT_EQ(form_->Client->geometry(), client);
  EXPECT_TRUE(dialogs_->messages.empty());

  // It ends with the main window.
  form_->close();
  EXPECT_FALSE(window->isVisible());
}

TEST_F(DiagramTest, FollowsEveryChangeOfTheControlsAtOnce) {
  DiagramWindow* window = Open();
  ASSERT_NE(window, nullptr);
  const struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"a delay typed", [&] { Type(form_->edDelB, "2.5"); }},
      {"a period typed", [&] { Type(form_->edPer1, "4"); }},
      {"a duration set by code", [&] { form_->edDurC->SetValue(0.5); }},
      {"a source chosen with the keys", [&] { QTest::keyClick(form_->cbSyncD, Qt::Key_End); }},
      {"an output form chosen with the keys", [&] { QTest::keyClick(form_->cbPolA, Qt::Key_Down); }},
      {"a generator switched off", [&] { QTest::mouseClick(form_->btEn1, Qt::LeftButton); }},
      {"an input switched off", [&] { QTest::mouseClick(form_->btEx2, Qt::LeftButton); }},
      {"settings loaded",
       [&] {
         std::ofstream(dir_ / "Ombrix.ini") << "[ChannelE]\r\nMode=5\r\nPolarity=1\r\n";
         form_->LoadSettings();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const model::Setup before = window->ShownSetup();
    c.change();
    EXPECT_NE(window->ShownSetup(), before);
    EXPECT_EQ(window->ShownSetup(), PanelSetup());
  }
  EXPECT_TRUE(dialogs_->messages.empty());

  // What the window shows is the diagram of that setup at its size.
  window->resize(800, 420);
  const QImage shown = window->View->grab().toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_EQ(shown, diagram::RenderImage(PanelSetup(), window->View->size()));
}

// The view's plot (the pixel columns of its window of time) as drawn now.
diagram::Axis PlotOf(const DiagramView& view) {
  return diagram::LayoutFor(view.Setup(), view.size(), view.Fitted() ? diagram::TimeRange() : view.Range())
      .axis;
}

// The time under pixel column `x`.
double TimeAt(const DiagramView& view, double x) {
  const diagram::Axis axis = PlotOf(view);
  return static_cast<double>(axis.from) +
         (x - axis.left) / (axis.right - axis.left) * static_cast<double>(axis.span);
}

void Wheel(DiagramView* view, double x, int notches) {
  const QPointF at(x, view->height() / 2.0);
  QWheelEvent event(at, view->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(view, &event);
}

void Drag(DiagramView* view, double fromX, double toX) {
  const double y = view->height() / 2.0;
  const auto send = [&](QEvent::Type type, double x, Qt::MouseButtons buttons) {
    const QPointF at(x, y);
    QMouseEvent event(type, at, view->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(view, &event);
  };
  send(QEvent::MouseButtonPress, fromX, Qt::LeftButton);
  send(QEvent::MouseMove, (fromX + toX) / 2, Qt::LeftButton);
  send(QEvent::MouseMove, toX, Qt::LeftButton);
  send(QEvent::MouseButtonRelease, toX, Qt::NoButton);
}

// Channel B 10 s after the trigger: the whole diagram runs to 10 s and the
// wheel, a drag and "Fit" change the window of time shown.
TEST_F(DiagramTest, WheelZoomsAroundThePointerDragMovesFitShowsTheWhole) {
  DiagramWindow* window = Open();
  ASSERT_NE(window, nullptr);
  window->resize(1000, 500);
  model::Setup late = PanelSetup();
  double delay = 0;
  std::string error;
  ASSERT_TRUE(model::ParseValue(*model::FindParameter("delayB"), "10s", &delay, &error)) << error;
  late.Set(model::Role::kDelay, 2, delay);
  window->Show(late);
  DiagramView* view = window->View;
  const diagram::TimeRange fit = diagram::FitRange(late);
  ASSERT_GT(fit.to, 1000000000) << "the window reaches 10 s";
  EXPECT_TRUE(view->Fitted());
  EXPECT_EQ(view->Range(), fit);
  EXPECT_FALSE(window->FitButton->isEnabled());

  // One notch in, at a quarter of the plot: the time under the pointer stays.
  diagram::Axis axis = PlotOf(*view);
  const double x = axis.left + (axis.right - axis.left) / 4;
  const double pinned = TimeAt(*view, x);
  Wheel(view, x, 1);
  EXPECT_FALSE(view->Fitted());
  EXPECT_TRUE(window->FitButton->isEnabled());
  EXPECT_NEAR(static_cast<double>(view->Range().Span()), fit.Span() / DiagramView::kZoomStep, 1);
  EXPECT_NEAR(TimeAt(*view, x), pinned, 2);

  // Far in: down to the narrowest window, still around the pointer.
  Wheel(view, x, 200);
  EXPECT_EQ(view->Range().Span(), DiagramView::kMinSpan);
  EXPECT_NEAR(TimeAt(*view, x), pinned, 2 * DiagramView::kMinSpan);
  // What the window shows is that window of time.
  const QImage shown = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_EQ(shown, diagram::RenderImage(late, view->size(), view->Range()));

  // A drag 100 pixels to the left shows later times, by 100 pixels' worth.
  view->SetRange({0, 5000});  // the first 50 us
  axis = PlotOf(*view);
  const double perPixel = 5000 / (axis.right - axis.left);
  Drag(view, axis.left + 300, axis.left + 200);
  EXPECT_EQ(view->Range().from, std::llround(100 * perPixel));
  EXPECT_EQ(view->Range().Span(), 5000);
  // ... and one to the right stops at time 0.
  Drag(view, axis.left + 100, axis.left + 700);
  EXPECT_EQ(view->Range(), (diagram::TimeRange{0, 5000}));

  // A change of the setup keeps the window the operator chose, and a save
  // writes what is shown.
  late.Set(model::Role::kDelay, 1, 1.0);
  window->Show(late);
  EXPECT_EQ(view->Range(), (diagram::TimeRange{0, 5000}));
  ASSERT_TRUE(window->SaveTo(dir_ / "zoomed.png"));
  EXPECT_EQ(QImage(QString::fromStdString(dir_ / "zoomed.png")).convertToFormat(QImage::Format_RGB32),
            diagram::RenderImage(late, view->size(), {0, 5000}));

  // Far out: no wider than kMaxZoomOut whole diagrams, and from time 0 on.
  Wheel(view, axis.right, -200);
  EXPECT_EQ(view->Range().Span(), DiagramView::kMaxZoomOut * fit.Span());
  EXPECT_EQ(view->Range().from, 0);

  // Fit: the whole diagram again, which follows the setup from then on.
  QTest::mouseClick(window->FitButton, Qt::LeftButton);
  EXPECT_TRUE(view->Fitted());
  EXPECT_EQ(view->Range(), fit);
  EXPECT_FALSE(window->FitButton->isEnabled());
  late.Set(model::Role::kDelay, 2, 0.0);
  window->Show(late);
  EXPECT_EQ(view->Range(), diagram::FitRange(late));
  EXPECT_TRUE(dialogs_->messages.empty());
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(DiagramTest, SavesWhatItShowsAsPngOrSvg) {
  DiagramWindow* window = Open();
  ASSERT_NE(window, nullptr);
  window->resize(700, 400);

  EXPECT_TRUE(window->SaveTo(dir_ / "diagram.png"));
  EXPECT_EQ(QImage(QString::fromStdString(dir_ / "diagram.png")).size(), window->View->size());
  EXPECT_TRUE(window->SaveTo(dir_ / "diagram.svg"));
  EXPECT_NE(Read(dir_ / "diagram.svg").find("<svg"), std::string::npos);

  // The button asks for the name; a cancelled question saves nothing.
  std::string answer = dir_ / "asked.svg";
  window->AskPath = [&](QWidget*) { return answer; };
  QTest::mouseClick(window->SaveButton, Qt::LeftButton);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "asked.svg"));
  answer.clear();
  QTest::mouseClick(window->SaveButton, Qt::LeftButton);
  EXPECT_TRUE(dialogs_->messages.empty());
}

TEST_F(DiagramTest, AFailedSaveSaysWhy) {
  DiagramWindow* window = Open();
  ASSERT_NE(window, nullptr);
  const struct {
    const char* what;
    std::function<void()> prepare;
    std::string name;
    const char* says;
  } cases[] = {
      {"another picture type", [] {}, "diagram.gif", "*.png or *.svg"},
      {"a folder in the way", [&] { std::filesystem::create_directory(dir_ / "taken.png"); }, "taken.png",
       "taken.png"},
      // The field takes a delay a hair below 0, which the instrument refuses.
      {"a value the instrument refuses", [&] { Type(form_->edDelA, "-0.001"); }, "refused.png", "delayA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dialogs_->messages.clear();
    c.prepare();
    EXPECT_FALSE(window->SaveTo(dir_ / c.name));
    ASSERT_EQ(dialogs_->messages.size(), 1u);
    EXPECT_EQ(dialogs_->messages[0].kind, Dialogs::Kind::kError);
    EXPECT_EQ(dialogs_->messages[0].caption, "Error");
    EXPECT_NE(dialogs_->messages[0].text.find(c.says), std::string::npos) << dialogs_->messages[0].text;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "refused.png"));
}

}  // namespace
}  // namespace ombrix::app
