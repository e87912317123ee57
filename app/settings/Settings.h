// The front panel's settings file: one INI file that keeps the window
// position, the selected port, the FPGA configuration file name and every
// control of the panel between runs.
//
// The instrument's sections, keys and defaults are the rows of the model's
// parameter table, and section General has a table of its own; Load and
// Save both walk them. Controls are found on the form by the names the panel
// gives them (edPer1, btEn1, cbSyncA, ...).
#pragma once

#include <string>

class QWidget;

namespace ombrix::app::settings {

// What the settings hold besides the controls.
struct General {
  int left = 0;  // window position
  int top = 0;
  std::string port;     // port name, "None" for no port
  std::string cfgFile;  // FPGA configuration file name
};

// Where the settings live: the running executable's path with ".ini" in
// place of its extension; when that file does not exist and its folder is
// not writable, $XDG_CONFIG_HOME/Ombrix/Ombrix.ini (~/.config when unset).
std::string FilePath();

// Reads the file (none: every default) into the form's controls and into
// `general`, whose fields hold the defaults on entry (the window's present
// position and port name; cfgFile is defaulted here). Floats go through the
// fields' SetValue, booleans to the buttons' checked state, integers to the
// combo boxes' index, without click or selection events. Keys of section
// "Ports" that hold absolute device paths set OMBRIX_<KEY> unless the
// environment has it already. Throws std::runtime_error with a text such as
// "Cannot open file <path>" when the file exists but cannot be read.
void Load(const std::string& path, QWidget& form, General& general);

// Writes every key into the file, keeping what the program does not use.
// The file is replaced atomically: on failure the old file stays whole and
// std::runtime_error carries the failure's text.
void Save(const std::string& path, const QWidget& form, const General& general);

}  // namespace ombrix::app::settings
