// The panel's timing diagram window: the setup the panel's fields hold,
// drawn live, in a separate window the operator can resize and save as a PNG
// or SVG picture. The wheel zooms around the pointer, dragging moves the
// window of time, and "Fit" goes back to the whole diagram. The main window
// hands it every change (Show); it never writes back.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "app/Main.h"
#include "diagram/Geometry.h"
#include "model/Setup.h"

class QPushButton;

namespace ombrix::app {

class DiagramView;

class DiagramWindow : public QWidget {
  Q_OBJECT

 public:
  // A top-level window owned by `parent` (the main window); `dialogs` shows
  // its error messages.
  DiagramWindow(QWidget* parent, std::shared_ptr<Dialogs> dialogs);

  // Draws `setup` from now on.
  void Show(const model::Setup& setup);
  const model::Setup& ShownSetup() const;

  // Writes the picture as the window shows it (its size and window of time) to `path`: PNG or
  // SVG by the name's ending. A failure (another ending, a file that cannot
  // be written, a value the instrument would refuse) is shown in the error
  // dialog; the result tells whether the file was written.
  bool SaveTo(const std::string& path);

  // Asks for the file to save to; empty when the operator cancels. A file
  // dialog unless a test puts something else here.
  std::function<std::string(QWidget* parent)> AskPath;

  DiagramView* View = nullptr;
  QPushButton* FitButton = nullptr;  // enabled while zoomed or moved
  QPushButton* SaveButton = nullptr;

 private:
  void SaveClicked();

  std::shared_ptr<Dialogs> dialogs_;
};

// The drawing itself: the diagram laid out for the widget's present size,
// over the whole diagram ("fit", which follows the setup) or over a window
// of time the operator chose, which stays while the setup changes.
class DiagramView : public QWidget {
 public:
  // The narrowest window the wheel zooms to, and how far it zooms out
  // beyond the whole diagram.
  static constexpr diagram::Ticks kMinSpan = diagram::kMinSpan;
  static constexpr diagram::Ticks kMaxZoomOut = 4;
  // One notch of the wheel narrows (or widens) the window by this factor.
  static constexpr double kZoomStep = 1.25;

  explicit DiagramView(QWidget* parent);
  void SetSetup(const model::Setup& setup);
  const model::Setup& Setup() const { return setup_; }
  QSize sizeHint() const override;

  // The window of time shown now (while fitted: the setup's FitRange).
  diagram::TimeRange Range() const;
  bool Fitted() const { return range_.Fit(); }
  // Shows `range` (empty: fit), held to time 0 on and to the limits above.
  void SetRange(diagram::TimeRange range);
  void Fit() { SetRange(diagram::TimeRange()); }
  // Zooms by `notches` (> 0: in) around the pixel column `x`: the time under
  // it stays under it.
  void ZoomAt(double x, double notches);
  // Called after every change of the window of time.
  std::function<void()> RangeChanged;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  diagram::Diagram Shown() const;

  model::Setup setup_;
  diagram::TimeRange range_;  // empty: fit
  // A drag: where it began and the window of time then.
  bool dragging_ = false;
  double dragX_ = 0;
  diagram::TimeRange dragRange_;
};

}  // namespace ombrix::app
