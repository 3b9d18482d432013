// What the main bundle's information dictionary says about the application, and the
// per-user folders named after it: the one mapping of the Library folders to XDG folders.
#pragma once

#include <optional>
#include <string>

#include "platform/values/Value.h"

// "CFBundleIdentifier" and "CFBundleExecutable".
inline constexpr char kTVOBundleIdentifier[] = "com.brevant.tevalo";
inline constexpr char kTVOBundleExecutable[] = "Tevalo";

// The information dictionary ("Info.plist" in the resource folder), read on each call;
// an empty dictionary when the file is missing or unreadable.
platform::Value TVOInfoDictionary();
// A string of the information dictionary, or empty.
std::string TVOInfoString(const std::string& key);

// The user's Library folder ($XDG_DATA_HOME).
std::string TVOLibraryDirectory();
// Application Support / "Tevalo" ($XDG_DATA_HOME/Tevalo); not created here.
std::string TVOApplicationSupportDirectory();
// Caches / "com.brevant.tevalo" ($XDG_CACHE_HOME/com.brevant.tevalo); not created here.
std::string TVOCachesDirectory();
// Logs / <process name> ($XDG_STATE_HOME/Logs/<process>), where the file logger writes.
std::string TVOLogsDirectory();

// The user guide's root ("BVHelpRootURL"). A value without a scheme names a folder of the
// resource folder and becomes its file URL, ending in "/".
std::string TVOHelpRootURL();
// "UserGuideIndexURL" followed by `page` when one is given, exactly as written.
std::string userGuideURLWithStartPage(const std::optional<std::string>& page);
