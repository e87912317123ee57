// Where the server keeps its setup between runs, and how it reads it back.
//
// Each device keeps its own setup file (the setup file format of the model)
// in $XDG_STATE_HOME/Ombrix/tango/, named after the device. The file is
// rewritten atomically after every change, so a restart, with or without a
// Tango database, starts from the setup the clients left.
#pragma once

#include <string>

#include "Setup.h"

namespace ombrix::tango {

// The state file of device `deviceName` ("lab/ombrix/1" keeps
// "<base>/Ombrix/tango/lab_ombrix_1.ini"): the name in lower case (Tango names
// ignore case) with every character but letters, digits, '-', '_' and '.'
// turned into '_'. The base is `xdgStateHome` when it is an absolute path,
// else `home` + "/.local/state"; "" when neither is usable (nothing kept).
std::string StateFilePath(const char* xdgStateHome, const char* home, const std::string& deviceName);

struct LoadedState {
  model::Setup setup;
  // What went wrong, for the log; "" when the file was read whole or there
  // was none yet.
  std::string complaint;
};

// Reads the state file at `path`. No file (or an empty path) gives every
// default. A parameter whose value is outside its limits takes its default
// and the others are kept. A file that cannot be used at all (unreadable, or
// holding no instrument setting) is renamed to "<path>.bad", so that the next
// save does not destroy it, and every parameter takes its default.
LoadedState LoadState(const std::string& path);

}  // namespace ombrix::tango
