// The front panel's settings file as the other fronts read it: where it is,
// the port it names, its FPGA image name and its instrument setup. The file
// itself belongs to the panel, which writes it when its window closes; here
// it is only read.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "model/Folders.h"
#include "model/Setup.h"

namespace ombrix::model::text {
class IniFile;
}

namespace ombrix::model {

// `executable` with ".ini" in place of its extension, when that file exists
// or its folder is writable; otherwise $XDG_CONFIG_HOME/Ombrix/Ombrix.ini
// (an unset or relative XDG_CONFIG_HOME means $HOME/.config). An empty
// `executable` goes straight to the per-user path. The folder the package
// installs programs into (`programFolder`, default: this build's
// <prefix>/bin) counts as not writable, so that an installed panel run by
// root keeps its settings in root's home like everyone else's, not among
// the system's programs; a file already there is still used.
std::string SettingsPathFor(const std::string& executable);
std::string SettingsPathFor(const std::string& executable, const std::string& programFolder);

// The running executable's absolute path; "" when it cannot be told.
std::string ExecutablePath();

// The panel's settings file as seen from a program installed beside the
// panel (the panel's executable "Ombrix" in the same folder).
std::string PanelSettingsPath();

struct PanelSettings {
  std::string port;     // "None" when the file names none
  std::string cfgFile;  // as written ("Ombrix.fpga" when missing)
  Setup setup;
  // Section "Ports": port names ("COM1".."COM4", "USB1".."USB4") that the
  // file points at absolute device paths.
  std::vector<std::pair<std::string, std::string>> devicePaths;
};

// What the settings text says.
PanelSettings PanelSettingsFrom(const model::text::IniFile& ini);
// Reads the settings at `path`: a missing file gives every default. Throws
// std::runtime_error "Cannot open file <path>: <why>" when it exists but
// cannot be read.
PanelSettings ReadPanelSettings(const std::string& path);

// Every place the FPGA image named `name` is looked for, in order, as full
// paths without repeats. An absolute name is its only place. A relative one
// (the default "Ombrix.fpga") is looked up in the process's current folder
// first, as stored setups and scripts expect, then in the settings file's
// folder, then in `dataFolder`. An empty name has no place.
std::vector<std::string> CfgFilePlaces(const std::string& name, const std::string& settingsPath,
                                       const std::string& dataFolder);

// The first of CfgFilePlaces that exists, else the first of them, so that a
// failure names a full path that was tried (`dataFolder`: DataDir() unless
// given).
std::string ResolveCfgFile(const std::string& name, const std::string& settingsPath);
std::string ResolveCfgFile(const std::string& name, const std::string& settingsPath,
                           const std::string& dataFolder);

// The failure for an image found in none of `places` (CfgFilePlaces):
// "Cannot open file <first>: No such file or directory", followed by the
// other places tried, when there are any: "; also looked for <second> and
// <third>". No place at all (an empty name): "Cannot open file: no file
// named".
std::string CfgFileMissing(const std::vector<std::string>& places);

// Sets OMBRIX_<NAME> to each device path of the "Ports" section, unless the
// environment has it already, so that the link layers find those devices.
void ApplyDevicePaths(const PanelSettings& settings);

}  // namespace ombrix::model
