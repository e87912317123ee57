#include "app/DiagramWindow.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "diagram/DiagramFile.h"
#include "diagram/Painter.h"

namespace ombrix::app {
namespace {

constexpr int kMinWidth = 420;
constexpr int kMinHeight = 240;

const QString kPngFilter = QStringLiteral("PNG picture (*.png)");
const QString kSvgFilter = QStringLiteral("SVG drawing (*.svg)");

bool EndsWith(const QString& name, const char* ending) {
  return name.endsWith(QLatin1String(ending), Qt::CaseInsensitive);
}

std::string AskWithFileDialog(QWidget* parent) {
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
  const bool lanesChange = diagram::LaneCount(setup) != diagram::LaneCount(setup_);
  setup_ = setup;
  if (lanesChange) updateGeometry();  // another preferred height
  update();
}

QSize DiagramView::sizeHint() const {
  return QSize(diagram::kDefaultWidth, diagram::PreferredHeight(diagram::LaneCount(setup_)));
}

void DiagramView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  diagram::Paint(painter, diagram::LayoutFor(setup_, size()));
}

DiagramWindow::DiagramWindow(QWidget* parent, std::shared_ptr<Dialogs> dialogs)
    : QWidget(parent, Qt::Window), AskPath(&AskWithFileDialog), dialogs_(std::move(dialogs)) {
  setObjectName(QStringLiteral("DiagramForm"));
  setWindowTitle(QString::fromStdString(ProgTitle + " " + ModelName + ": timing diagram"));
  setMinimumSize(kMinWidth, kMinHeight);

  View = new DiagramView(this);
  SaveButton = new QPushButton(QStringLiteral("&Save picture..."), this);
  SaveButton->setObjectName(QStringLiteral("SaveButton"));
  SaveButton->setToolTip(QStringLiteral("Save the diagram as a PNG picture or an SVG drawing"));
  connect(SaveButton, &QPushButton::clicked, this, [this] { SaveClicked(); });

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(SaveButton);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 8);
  layout->addWidget(View, 1);
  buttons->setContentsMargins(8, 0, 8, 0);
  layout->addLayout(buttons);
  resize(sizeHint());
}

void DiagramWindow::Show(const model::Setup& setup) { View->SetSetup(setup); }

const model::Setup& DiagramWindow::ShownSetup() const { return View->Setup(); }

bool DiagramWindow::SaveTo(const std::string& path) {
  std::string error;
  if (diagram::RenderSetupToFile(View->Setup(), path, View->width(), View->height(), &error)) return true;
  // A setup the instrument would refuse (a delay just below 0, a list with
  // nothing chosen) is drawn at its nearest limits but not saved: the error
  // names the value.
  try {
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
