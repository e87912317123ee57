/*
 * Builds the per-user Ombrix folder from an absolute XDG variable or else HOME, and finds
 * installed data through OMBRIX_DATA_DIR or the folder fixed at build time.
 */
#include "model/Folders.h"

#include <cstdlib>

namespace ombrix::model {

std::string UserFolder(XdgKind kind) {
  const bool config = kind == XdgKind::kConfig;
  const char* xdg = std::getenv(config ? "XDG_CONFIG_HOME" : "XDG_STATE_HOME");
  // Testing the first character for '/' also rejects an empty value.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/Ombrix";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return {};
  return std::string(home) + (config ? "/.config" : "/.local/state") + "/Ombrix";
}

std::string DataDir() {
  const char* given = std::getenv("OMBRIX_DATA_DIR");
  if (given != nullptr && given[0] != '\0') return given;
  return OMBRIX_DATA_DIR;
}

}  // namespace ombrix::model
