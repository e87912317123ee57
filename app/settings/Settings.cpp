#include "app/settings/Settings.h"

#include <QWidget>

#include <stdexcept>

#include "app/ParameterControls.h"
#include "app/settings/SettingsPath.h"
#include "model/PanelSettings.h"
#include "model/Setup.h"
#include "model/text/FileIo.h"
#include "model/text/IniFile.h"

namespace ombrix::app::settings {
namespace {

using model::text::IniFile;

// The file's own sections; the instrument's sections and keys are the model's.
constexpr char kGeneral[] = "General";

constexpr char kDefaultCfgFile[] = "Ombrix.fpga";

// Where a key of section General comes from and goes to.
enum class Bind {
  kLeft,     // General::left
  kTop,      // General::top
  kPort,     // General::port
  kCfgFile,  // General::cfgFile
};

struct Entry {
  const char* key;
  Bind bind;
};

// The keys of section General, in the order the file is written; the
// instrument's sections follow in the order of the model's table.
constexpr Entry kGeneralEntries[] = {
    {"Left", Bind::kLeft},
    {"Top", Bind::kTop},
    {"Port", Bind::kPort},
    {"CfgFile", Bind::kCfgFile},
};

// The form's controls are its own; a missing one is a defect of the form,
// reported rather than skipped so that no setting is silently lost.
app::ParameterControls ControlsOf(const QWidget& form) {
  const app::ParameterControls controls = app::FindControls(form);
  for (int i = 0; i < model::kParameterCount; ++i) {
    if (controls[static_cast<std::size_t>(i)] == nullptr)
      throw std::runtime_error("Settings: the form has no control " +
                               app::ControlName(model::ParameterAt(i)));
  }
  return controls;
}

}  // namespace

std::string FilePathFor(const std::string& executable) { return model::SettingsPathFor(executable); }

std::string FilePath() { return FilePathFor(model::ExecutablePath()); }

void Load(const std::string& path, QWidget& form, General& general) {
  const IniFile ini = IniFile::FromFile(path);
  model::ApplyDevicePaths(model::PanelSettingsFrom(ini));
  for (const Entry& e : kGeneralEntries) {
    switch (e.bind) {
      case Bind::kLeft:
        general.left = ini.ReadInteger(kGeneral, e.key, general.left);
        break;
      case Bind::kTop:
        general.top = ini.ReadInteger(kGeneral, e.key, general.top);
        break;
      case Bind::kPort:
        general.port = ini.ReadString(kGeneral, e.key, general.port);
        break;
      case Bind::kCfgFile:
        general.cfgFile = ini.ReadString(kGeneral, e.key, kDefaultCfgFile);
        break;
    }
  }
  // The fields raise OnChanged where a loaded value differs; the panel sends
  // nothing while it starts.
  app::ShowSetup(ControlsOf(form), model::SetupFromIni(ini));
}

void Save(const std::string& path, const QWidget& form, const General& general) {
  // Reading the present file first keeps what this program does not use.
  IniFile ini = IniFile::FromFile(path);
  const model::Setup setup = app::ReadSetup(ControlsOf(form));
  for (const Entry& e : kGeneralEntries) {
    switch (e.bind) {
      case Bind::kLeft:
        ini.WriteInteger(kGeneral, e.key, general.left);
        break;
      case Bind::kTop:
        ini.WriteInteger(kGeneral, e.key, general.top);
        break;
      case Bind::kPort:
        ini.WriteString(kGeneral, e.key, general.port);
        break;
      case Bind::kCfgFile:
        ini.WriteString(kGeneral, e.key, general.cfgFile);
        break;
    }
  }
  model::SetupToIni(setup, &ini);
  ini.UpdateFile(path);
}

}  // namespace ombrix::app::settings
