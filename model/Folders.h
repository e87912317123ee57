// The folders every front shares, found one way: the user's configuration
// and state folders of the XDG base directories, and the installed data.
#pragma once

#include <string>

namespace ombrix::model {

enum class XdgKind { kConfig, kState };

// $XDG_CONFIG_HOME/Ombrix or $XDG_STATE_HOME/Ombrix; a variable that is
// unset, empty or relative falls back to ~/.config or ~/.local/state. ""
// when HOME does not help either.
std::string UserFolder(XdgKind kind);

// The installed data files (<datadir>/ombrix: the FPGA image): the folder
// this build was configured to install into, or $OMBRIX_DATA_DIR when set.
std::string DataDir();

}  // namespace ombrix::model
