/*
 * Builds each device's state file path from the environment and the device name, and loads that
 * file into a setup. Each failure becomes a text for the log instead of an error. Loading tells
 * apart three cases: no file, a file that cannot be used at all (moved aside), and single values
 * that fail their check (they take their default).
 */
#include "StateFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace ombrix::tango {
namespace {

bool Kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

}  // namespace

std::string StateFilePath(const char* xdgStateHome, const char* home, const std::string& deviceName) {
  std::string base;
  if (xdgStateHome != nullptr && xdgStateHome[0] == '/') {
    base = xdgStateHome;
  } else if (home != nullptr && home[0] == '/') {
    base = std::string(home) + "/.local/state";
  } else {
    return {};
  }
  std::string file;
  for (char c : deviceName) {
    // Upper case is folded first, so "Lab" and "lab" name one file; any other byte, including each
    // byte of a non-ASCII letter, becomes '_'.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    file += Kept(c) ? c : '_';
  }
  // A name of dots alone would name the folder itself or its parent.
  if (file.find_first_not_of('.') == std::string::npos) file = "_" + file;
  return base + "/Ombrix/tango/" + file + ".ini";
}

LoadedState LoadState(const std::string& path) {
  LoadedState loaded;
  if (path.empty()) return loaded;
  try {
    if (!model::ReadSetupFile(path, &loaded.setup)) return loaded;  // the first run
  } catch (const std::exception& e) {
    loaded.setup = model::Setup();
    const std::string aside = path + ".bad";
    loaded.complaint = std::string(e.what()) + "; starting from the defaults";
    if (std::rename(path.c_str(), aside.c_str()) == 0) {
      loaded.complaint += ", the file is kept as " + aside;
    } else {
      loaded.complaint += ", and it cannot be moved aside (" + std::string(std::strerror(errno)) + ")";
    }
    return loaded;
  }
  const model::Setup defaults;
  for (int i = 0; i < model::kParameterCount; ++i) {
    const std::string why = model::CheckValue(i, loaded.setup[i]);
    if (why.empty()) continue;
    // The first complaint starts with the path, and later ones follow after "; ".
    loaded.complaint += (loaded.complaint.empty() ? path + ": " : "; ") + why + ", default taken";
    loaded.setup[i] = defaults[i];
  }
  return loaded;
}

}  // namespace ombrix::tango
