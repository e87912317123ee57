// The small dialog that asks for the name to save the panel's setup under.
// It takes only names the named-setup store accepts (model::CheckSetupName):
// OK stays disabled and the note under the field says why while the name is
// refused, and the note warns when the name already holds a setup, which
// saving replaces.
#pragma once

#include <QDialog>

#include <string>
#include <vector>

class QDialogButtonBox;
class QLabel;
class QLineEdit;

namespace ombrix::app {

class SetupNameDialog : public QDialog {
  Q_OBJECT

 public:
  // `stored`: the names the store holds now.
  explicit SetupNameDialog(std::vector<std::string> stored, QWidget* parent = nullptr);

  // The name as typed.
  std::string Name() const;
  QLineEdit* NameField() const { return name_; }
  QLabel* Note() const { return note_; }
  // Whether OK takes the name now.
  bool Acceptable() const;

 private:
  void Check();

  std::vector<std::string> stored_;
  QLineEdit* name_ = nullptr;
  QLabel* note_ = nullptr;
  QDialogButtonBox* buttons_ = nullptr;
};

}  // namespace ombrix::app
