// The panel's timing diagram window: the setup the panel's fields hold,
// drawn live, in a separate window the operator can resize and save as a PNG
// or SVG picture. The main window hands it every change (Show); it never
// writes back.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "app/Main.h"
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

  // Writes the picture as the window shows it (its size) to `path`: PNG or
  // SVG by the name's ending. A failure (another ending, a file that cannot
  // be written, a value the instrument would refuse) is shown in the error
  // dialog; the result tells whether the file was written.
  bool SaveTo(const std::string& path);

  // Asks for the file to save to; empty when the operator cancels. A file
  // dialog unless a test puts something else here.
  std::function<std::string(QWidget* parent)> AskPath;

  DiagramView* View = nullptr;
  QPushButton* SaveButton = nullptr;

 private:
  void SaveClicked();

  std::shared_ptr<Dialogs> dialogs_;
};

// The drawing itself: the diagram laid out for the widget's present size.
class DiagramView : public QWidget {
 public:
  explicit DiagramView(QWidget* parent);
  void SetSetup(const model::Setup& setup);
  const model::Setup& Setup() const { return setup_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  model::Setup setup_;
};

}  // namespace ombrix::app
