// How the settings path follows from the executable's path; FilePath() uses
// it with the running executable.
#pragma once

#include <string>

namespace ombrix::app::settings {

// `executable` with ".ini" in place of its extension, when that file exists
// or its folder is writable; otherwise $XDG_CONFIG_HOME/Ombrix/Ombrix.ini
// (an unset or relative XDG_CONFIG_HOME means $HOME/.config). An empty
// `executable` goes straight to the per-user path.
std::string FilePathFor(const std::string& executable);

}  // namespace ombrix::app::settings
