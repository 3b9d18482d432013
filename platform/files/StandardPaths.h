// Stands in for the user's Library folders and the main bundle: the XDG base folders, the
// home and temporary folders, and the folder of the shipped resources.
//
// Paths are absolute and carry no trailing slash. They are read from the environment on
// each call (tests change it), and nothing is created.
#pragma once

#include <string>

namespace platform {

// $HOME when set and absolute, else the user's entry in the password database, else the
// temporary folder.
std::string homeDirectory();
// $TMPDIR when set and absolute, else "/tmp".
std::string temporaryDirectory();

// Each is its XDG variable when set and absolute, else the XDG default under the home folder.
std::string configHome();  // $XDG_CONFIG_HOME or ~/.config
std::string dataHome();    // $XDG_DATA_HOME or ~/.local/share
std::string stateHome();   // $XDG_STATE_HOME or ~/.local/state
std::string cacheHome();   // $XDG_CACHE_HOME or ~/.cache
// $XDG_RUNTIME_DIR when set and absolute, else the temporary folder.
std::string runtimeDir();

// The folder holding the running executable.
std::string executableDirectory();
// Where the shipped resources live: $TEVALO_RESOURCES when set, else
// <executable folder>/../share/tevalo when that folder exists (an installed or relocated
// copy), else the source tree's resources folder (a run from the build tree).
std::string resourceDirectory();

}  // namespace platform
