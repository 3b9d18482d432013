// What the main bundle's information dictionary says about the application, and the
// per-user folders named after it.
#pragma once

#include <string>

// "CFBundleIdentifier" and "CFBundleExecutable".
inline constexpr char kTVOBundleIdentifier[] = "com.brevant.tevalo";
inline constexpr char kTVOBundleExecutable[] = "Tevalo";

// The user's Library folder ($XDG_DATA_HOME).
std::string TVOLibraryDirectory();
// Application Support / "Tevalo" ($XDG_DATA_HOME/Tevalo); not created here.
std::string TVOApplicationSupportDirectory();
// Caches / "com.brevant.tevalo" ($XDG_CACHE_HOME/com.brevant.tevalo); not created here.
std::string TVOCachesDirectory();
