// Named setups: setup files kept under one folder, by default
// $XDG_CONFIG_HOME/Ombrix/setups (~/.config/Ombrix/setups when unset), one
// file "<name>.ini" each.
//
// A name is 1 to 64 letters, digits, '-', '_' or '.', not starting with '.';
// so a name can never leave the folder. Every operation checks the name
// first and touches no file for a name it refuses. Failures throw
// std::runtime_error with a text that says what and why.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/Setup.h"

namespace ombrix::model {

// Why `name` cannot name a setup; empty when it can.
std::string CheckSetupName(std::string_view name);

class SetupStore {
 public:
  // The store in `folder`; the folder is created by the first Save.
  explicit SetupStore(std::string folder);
  // The store in the per-user folder above.
  static SetupStore Default();
  static std::string DefaultFolder();

  const std::string& Folder() const { return folder_; }
  // The file that holds `name` (after the name is checked).
  std::string PathOf(std::string_view name) const;

  // Stores the setup under `name`, replacing one of that name atomically.
  void Save(std::string_view name, const Setup& setup) const;
  // The stored setup; "No setup named <name>" when there is none.
  Setup Recall(std::string_view name) const;
  bool Contains(std::string_view name) const;
  // Every stored name, sorted; an absent folder holds none.
  std::vector<std::string> Names() const;
  // Removes the setup; "No setup named <name>" when there is none.
  void Delete(std::string_view name) const;

 private:
  std::string folder_;
};

}  // namespace ombrix::model
