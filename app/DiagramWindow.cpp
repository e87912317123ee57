/*
 * Draws the panel's setup as a timing diagram that the operator can zoom and move, and saves it as
 * a picture. DiagramWindow holds one DiagramView, a Fit button and a Save button, and hands each
 * setup from Show to the view. The view keeps the setup and a window of time, where an empty
 * window means fit. The wheel, drag and Fit all end in SetRange, which clamps the window,
 * repaints, and calls RangeChanged so the window can enable Fit. SaveTo renders the view's setup
 * at the view's size and range, and sends any failure to dialogs_.
 */
#include "app/DiagramWindow.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <limits>

#include "diagram/DiagramFile.h"
#include "diagram/Painter.h"

namespace ombrix::app {
namespace {

// The view's minimum is 40 pixels shorter than the window's, which leaves height for the button
// row laid out below it.
constexpr int kMinWidth = 420;
constexpr int kMinHeight = 240;

// AskWithFileDialog compares the dialog's chosen filter to these strings, so the dialog must be
// offered these same constants.
const QString kPngFilter = QStringLiteral("PNG picture (*.png)");
const QString kSvgFilter = QStringLiteral("SVG drawing (*.svg)");

bool EndsWith(const QString& name, const char* ending) {
  return name.endsWith(QLatin1String(ending), Qt::CaseInsensitive);
}

std::string AskWithFileDialog(QWidget* parent) {
  // Starts as the PNG filter, so if the dialog reports no choice a name without an ending gets
  // ".png".
  QString filter = kPngFilter;
  QString name = QFileDialog::getSaveFileName(parent, QStringLiteral("Save timing diagram"),
                                              QStringLiteral("timing-diagram.png"),
                                              kPngFilter + QStringLiteral(";;") + kSvgFilter, &filter);
  if (name.isEmpty()) return std::string();
  // A name typed without its ending gets the one of the chosen type.
  if (!EndsWith(name, ".png") && !EndsWith(name, ".svg"))
    name += filter == kSvgFilter ? QStringLiteral(".svg") : QStringLiteral(".png");
  return name.toStdString();
}

}  // namespace

DiagramView::DiagramView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("DiagramView"));
  setMinimumSize(kMinWidth, kMinHeight - 40);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void DiagramView::SetSetup(const model::Setup& setup) {
  if (setup == setup_) return;
  // Lane counts are compared before setup_ is overwritten, because the preferred height depends on
  // the lane count.
  const bool lanesChange = diagram::LaneCount(setup) != diagram::LaneCount(setup_);
  setup_ = setup;
  if (lanesChange) updateGeometry();  // another preferred height
  update();
}

QSize DiagramView::sizeHint() const {
  return QSize(diagram::kDefaultWidth, diagram::PreferredHeight(diagram::LaneCount(setup_)));
}

// The layout is recomputed from the present widget size on each call, so painting, zooming and
// dragging all use the same axis.
diagram::Diagram DiagramView::Shown() const { return diagram::LayoutFor(setup_, size(), range_); }

// While fitted, the range is computed from the current setup each time, so a fitted view follows
// setup changes.
diagram::TimeRange DiagramView::Range() const { return range_.Fit() ? diagram::FitRange(setup_) : range_; }

void DiagramView::SetRange(diagram::TimeRange range) {
  if (!range.Fit()) {
    // No narrower than kMinSpan, no wider than kMaxZoomOut whole diagrams,
    // and nothing before time 0, where nothing happens.
    const diagram::Ticks widest = kMaxZoomOut * diagram::FitRange(setup_).Span();
    const diagram::Ticks span = std::clamp(range.Span(), kMinSpan, widest);
    range.from = std::clamp<diagram::Ticks>(range.from, 0, std::numeric_limits<diagram::Ticks>::max() / 2);
    range.to = range.from + span;
  }
  // An unchanged range causes neither a repaint nor a RangeChanged call.
  if (range == range_) return;
  range_ = range;
  update();
  if (RangeChanged) RangeChanged();
}

void DiagramView::ZoomAt(double x, double notches) {
  const diagram::Diagram d = Shown();
  const diagram::TimeRange now = Range();
  const double plot = d.axis.right - d.axis.left;
  // The pointer's position is a fraction of the plot width, and a pointer outside the plot counts
  // as the nearer edge.
  const double at = std::clamp((x - d.axis.left) / plot, 0.0, 1.0);  // of the span, from its start
  // Held to the limits before it is rounded: a fast wheel must not overflow.
  const double widest = static_cast<double>(kMaxZoomOut * diagram::FitRange(setup_).Span());
  // Example: a span of 1000 becomes 800 after one notch in and 1250 after one notch out.
  const double span =
      std::clamp(static_cast<double>(now.Span()) / std::pow(kZoomStep, notches), double{kMinSpan}, widest);
  const double pinned = static_cast<double>(now.from) + at * static_cast<double>(now.Span());
  diagram::TimeRange range;
  // Example: range {0, 1000} at 0.25 pins time 250; a new span of 800 gives {50, 850}, where 250
  // is still at a quarter. SetRange may then move a negative start up to 0.
  range.from = std::llround(pinned - at * span);
  range.to = range.from + std::llround(span);
  SetRange(range);
}

void DiagramView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  diagram::Paint(painter, Shown());
}

void DiagramView::wheelEvent(QWheelEvent* event) {
  // One notch is 120 angle units; a purely horizontal wheel gives 0 and is ignored so the parent
  // can take it.
  const double notches = event->angleDelta().y() / 120.0;
  if (notches == 0) return event->ignore();
  ZoomAt(event->position().x(), notches);
  event->accept();
}

void DiagramView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return event->ignore();
  dragging_ = true;
  dragX_ = event->position().x();
  // Each move is measured from the press position and this saved range, so rounding does not
  // accumulate over many moves.
  dragRange_ = Range();
  setCursor(Qt::ClosedHandCursor);
  event->accept();
}

void DiagramView::mouseMoveEvent(QMouseEvent* event) {
  if (!dragging_) return event->ignore();
  const diagram::Diagram d = Shown();
  const double ticksPerPixel = static_cast<double>(dragRange_.Span()) / (d.axis.right - d.axis.left);
  // The picture follows the pointer: dragging right shows earlier times.
  const diagram::Ticks shift = std::llround((event->position().x() - dragX_) * ticksPerPixel);
  // The span is kept, and SetRange stops the start at time 0.
  SetRange({dragRange_.from - shift, dragRange_.to - shift});
  event->accept();
}

void DiagramView::mouseReleaseEvent(QMouseEvent* event) {
  if (!dragging_ || event->button() != Qt::LeftButton) return event->ignore();
  dragging_ = false;
  unsetCursor();
  event->accept();
}

DiagramWindow::DiagramWindow(QWidget* parent, std::shared_ptr<Dialogs> dialogs)
    : QWidget(parent, Qt::Window), AskPath(&AskWithFileDialog), dialogs_(std::move(dialogs)) {
  setObjectName(QStringLiteral("DiagramForm"));
  setWindowTitle(QString::fromStdString(ProgTitle + " " + ModelName + ": timing diagram"));
  setMinimumSize(kMinWidth, kMinHeight);

  View = new DiagramView(this);
  View->setToolTip(QStringLiteral("Wheel: zoom around the pointer. Drag: move along the time axis."));
  FitButton = new QPushButton(QStringLiteral("&Fit"), this);
  FitButton->setObjectName(QStringLiteral("FitButton"));
  FitButton->setToolTip(QStringLiteral("Show the whole diagram again"));
  // The view starts fitted, so Fit starts disabled; the RangeChanged callback below keeps it in
  // step afterwards.
  FitButton->setEnabled(false);
  connect(FitButton, &QPushButton::clicked, this, [this] { View->Fit(); });
  View->RangeChanged = [this] { FitButton->setEnabled(!View->Fitted()); };
  SaveButton = new QPushButton(QStringLiteral("&Save picture..."), this);
  SaveButton->setObjectName(QStringLiteral("SaveButton"));
  SaveButton->setToolTip(QStringLiteral("Save the diagram as a PNG picture or an SVG drawing"));
  connect(SaveButton, &QPushButton::clicked, this, [this] { SaveClicked(); });

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(FitButton);
  buttons->addStretch(1);
  buttons->addWidget(SaveButton);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 8);
  layout->addWidget(View, 1);
  buttons->setContentsMargins(8, 0, 8, 0);
  layout->addLayout(buttons);
  // The size hint comes through the layout from the view's sizeHint, which follows the lane count.
  resize(sizeHint());
}

void DiagramWindow::Show(const model::Setup& setup) { View->SetSetup(setup); }

const model::Setup& DiagramWindow::ShownSetup() const { return View->Setup(); }

bool DiagramWindow::SaveTo(const std::string& path) {
  std::string error;
  // The view's range is resolved here, so a fitted view saves its FitRange.
  if (diagram::RenderSetupToFile(View->Setup(), path, View->width(), View->height(), View->Range(), &error))
    return true;
  // A setup the instrument would refuse (a delay just below 0, a list with
  // nothing chosen) is drawn at its nearest limits but not saved: the error
  // names the value.
  try {
    // Without dialogs_, a failure shows only in the returned false.
    if (dialogs_) dialogs_->Show(Dialogs::Kind::kError, "Error", error, this);
  } catch (...) {
    // A message that cannot be shown must not take the window down.
  }
  return false;
}

void DiagramWindow::SaveClicked() {
  if (!AskPath) return;
  const std::string path = AskPath(this);
  if (!path.empty()) SaveTo(path);
}

}  // namespace ombrix::app
