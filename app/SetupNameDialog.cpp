/*
 * Builds the name dialog as a label, the name field, a note label and OK/Cancel buttons, with the
 * stored names copied in once at construction and never refreshed. Each edit of the field runs
 * Check, which rewrites the note and enables OK only for a name model::CheckSetupName accepts. The
 * accepted signal asks Acceptable again before accept(), so the dialog closes as Accepted only
 * with such a name.
 */
#include "app/SetupNameDialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "model/SetupStore.h"

namespace ombrix::app {

SetupNameDialog::SetupNameDialog(std::vector<std::string> stored, QWidget* parent)
    : QDialog(parent), stored_(std::move(stored)) {
  setObjectName(QStringLiteral("SetupNameDialog"));
  setWindowTitle(QStringLiteral("Save setup"));
  auto* layout = new QVBoxLayout(this);
  auto* label = new QLabel(QStringLiteral("Save the panel's setup under the name:"), this);
  name_ = new QLineEdit(this);
  name_->setObjectName(QStringLiteral("Name"));
  label->setBuddy(name_);
  note_ = new QLabel(this);
  note_->setObjectName(QStringLiteral("Note"));
  note_->setWordWrap(true);
  buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  layout->addWidget(label);
  layout->addWidget(name_);
  layout->addWidget(note_);
  layout->addWidget(buttons_);
  // Re-checks here because something may emit accepted without clicking the disabled OK button
  // (the test does); a refused name then leaves the dialog open.
  connect(buttons_, &QDialogButtonBox::accepted, this, [this] {
    if (Acceptable()) accept();
  });
  connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(name_, &QLineEdit::textChanged, this, [this] { Check(); });
  // Runs once before any typing, so OK starts disabled for the empty field, which the store
  // refuses.
  Check();
}

std::string SetupNameDialog::Name() const { return name_->text().toStdString(); }

bool SetupNameDialog::Acceptable() const { return model::CheckSetupName(Name()).empty(); }

void SetupNameDialog::Check() {
  const std::string name = Name();
  const std::string why = model::CheckSetupName(name);
  QString note;
  // An empty field is where every dialog starts: no complaint yet.
  if (!name.empty() && !why.empty()) {
    note = QString::fromStdString(why) + QLatin1Char('.');
  } else if (std::find(stored_.begin(), stored_.end(), name) != stored_.end()) {
    note =
        QStringLiteral("A setup named %1 is stored: saving replaces it.").arg(QString::fromStdString(name));
  }
  note_->setText(note);
  // OK follows the store's verdict alone, so an empty field disables OK even though its note is
  // blank.
  buttons_->button(QDialogButtonBox::Ok)->setEnabled(why.empty());
}

}  // namespace ombrix::app
