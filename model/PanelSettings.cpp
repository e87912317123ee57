/*
 * Finds the front panel's settings file, reads its port, image name, setup and device paths, and
 * locates the FPGA image it names. SettingsPathFor prefers an .ini beside an executable and
 * otherwise falls back to the per-user config path; PanelSettingsPath asks it on behalf of the
 * panel executable "Ombrix" in the running program's folder. PanelSettingsFrom turns parsed ini
 * text into a PanelSettings. CfgFilePlaces lists the candidate image paths that ResolveCfgFile
 * probes and CfgFileMissing reports. ApplyDevicePaths fills only variables the environment lacks,
 * so values already set win.
 */
#include "model/PanelSettings.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "model/Folders.h"
#include "model/text/FileIo.h"
#include "model/text/IniFile.h"

namespace ombrix::model {
namespace {

constexpr char kGeneral[] = "General";
constexpr char kPorts[] = "Ports";
constexpr char kDefaultCfgFile[] = "Ombrix.fpga";
// Read in this order, so devicePaths keeps it whatever order the file uses.
constexpr const char* kPortKeys[] = {"COM1", "COM2", "COM3", "COM4", "USB1", "USB2", "USB3", "USB4"};

// The executable's path with ".ini" in place of its extension. A leading dot
// names a hidden file and is no extension.
std::string IniPathBeside(const std::string& exe) {
  const std::size_t slash = exe.find_last_of('/');
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  // A dot before the last slash is ignored: "a.b/prog" gives "a.b/prog.ini", and "/u/.hidden"
  // gives "/u/.hidden.ini".
  const std::size_t dot = exe.find_last_of('.');
  if (dot != std::string::npos && dot > nameStart) return exe.substr(0, dot) + ".ini";
  return exe + ".ini";
}

std::string UserConfigPath() {
  const std::string folder = UserFolder(XdgKind::kConfig);
  // "" means there is no per-user place; SettingsPathFor then falls back to the file beside the
  // executable.
  return folder.empty() ? std::string() : folder + "/Ombrix.ini";
}

// Whether the folders `a` and `b` are one, whichever way each is spelt
// (trailing slash, symbolic links).
bool SameFolder(const std::string& a, const std::string& b) {
  // stat follows symbolic links, so equal device and inode numbers mean one folder. A folder that
  // cannot be stat'ed matches nothing.
  struct stat first {
  }, second{};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// A device path for the link layers: absolute, one line.
bool IsDevicePath(std::string_view value) {
  if (value.size() < 2 || value[0] != '/') return false;
  for (char c : value) {
    // Rejects control characters such as newline and tab; bytes from 0x80 up pass because of the
    // unsigned cast.
    if (static_cast<unsigned char>(c) < ' ') return false;
  }
  return true;
}

}  // namespace

std::string SettingsPathFor(const std::string& executable) {
  // The build's program folder stands as programFolder.
  return SettingsPathFor(executable, OMBRIX_BIN_DIR);
}

std::string SettingsPathFor(const std::string& executable, const std::string& programFolder) {
  const std::string user = UserConfigPath();
  if (executable.empty()) return user.empty() ? std::string("Ombrix.ini") : user;
  const std::string beside = IniPathBeside(executable);
  // An existing file beside the executable wins, even in the installed program folder.
  if (::access(beside.c_str(), F_OK) == 0) return beside;
  const std::size_t slash = beside.find_last_of('/');
  // The folder keeps its trailing slash; a bare name means the current folder.
  const std::string folder = slash == std::string::npos ? "." : beside.substr(0, slash + 1);
  const bool installed = !programFolder.empty() && SameFolder(folder, programFolder);
  // With no per-user path, the file beside is used even in an unwritable or installed folder.
  if ((!installed && model::text::IsWritable(folder)) || user.empty()) return beside;
  return user;
}

std::string ExecutablePath() {
  std::string buffer(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink does not terminate the text, and a result filling the whole buffer may be cut short,
  // so both failure and that case give "".
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

std::string PanelSettingsPath() {
  const std::string self = ExecutablePath();
  const std::size_t slash = self.find_last_of('/');
  // No slash means no usable path: the per-user file is used.
  if (slash == std::string::npos) return SettingsPathFor({});
  return SettingsPathFor(self.substr(0, slash + 1) + "Ombrix");
}

PanelSettings ReadPanelSettings(const std::string& path) {
  return PanelSettingsFrom(model::text::IniFile::FromFile(path));
}

PanelSettings PanelSettingsFrom(const model::text::IniFile& ini) {
  PanelSettings result;
  result.port = ini.ReadString(kGeneral, "Port", "None");
  result.cfgFile = ini.ReadString(kGeneral, "CfgFile", kDefaultCfgFile);
  result.setup = SetupFromIni(ini);
  for (const char* key : kPortKeys) {
    const std::optional<std::string_view> value = ini.Find(kPorts, key);
    // A missing key or a value that is not an absolute one-line path is skipped.
    if (value && IsDevicePath(*value)) result.devicePaths.emplace_back(key, std::string(*value));
  }
  return result;
}

std::vector<std::string> CfgFilePlaces(const std::string& name, const std::string& settingsPath,
                                       const std::string& dataFolder) {
  if (name.empty()) return {};
  if (name[0] == '/') return {name};
  const std::size_t slash = settingsPath.find_last_of('/');
  const std::string settingsFolder =
      slash == std::string::npos ? std::string() : settingsPath.substr(0, slash + 1);
  std::vector<std::string> places;
  // Current folder, settings folder, data folder. A settingsPath without a slash makes the second
  // candidate equal the first, and the duplicate check drops it.
  for (const std::string& candidate : {name, settingsFolder + name, dataFolder + "/" + name}) {
    std::error_code error;
    std::filesystem::path full = std::filesystem::absolute(candidate, error);
    // When absolute() fails, the candidate is kept as written.
    const std::string place = error ? candidate : full.lexically_normal().string();
    if (std::find(places.begin(), places.end(), place) == places.end()) places.push_back(place);
  }
  return places;
}

std::string ResolveCfgFile(const std::string& name, const std::string& settingsPath) {
  return ResolveCfgFile(name, settingsPath, DataDir());
}

std::string ResolveCfgFile(const std::string& name, const std::string& settingsPath,
                           const std::string& dataFolder) {
  const std::vector<std::string> places = CfgFilePlaces(name, settingsPath, dataFolder);
  for (const std::string& place : places) {
    if (::access(place.c_str(), F_OK) == 0) return place;
  }
  // Places is empty only for an empty name, which is then returned.
  return places.empty() ? name : places.front();
}

std::string CfgFileMissing(const std::vector<std::string>& places) {
  if (places.empty()) return "Cannot open file: no file named";
  std::string text = "Cannot open file " + places.front() + ": No such file or directory";
  for (std::size_t i = 1; i < places.size(); ++i) {
    // Three places give "; also looked for b and c"; four give "; also looked for b, c and d".
    text += i == 1 ? "; also looked for " : i + 1 == places.size() ? " and " : ", ";
    text += places[i];
  }
  return text;
}

void ApplyDevicePaths(const PanelSettings& settings) {
  // The last argument 0 to setenv keeps any value already in the environment.
  for (const auto& [name, path] : settings.devicePaths) {
    ::setenv(("OMBRIX_" + name).c_str(), path.c_str(), 0);
  }
}

}  // namespace ombrix::model
