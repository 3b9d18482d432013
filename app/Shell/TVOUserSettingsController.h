// The factory defaults: "UserDefaults.plist" of the resource folder, registered under the
// user's own values at launch and readable key by key.
#pragma once

#include <string>

#include "platform/values/Value.h"

class TVOUserSettingsController {
  public:
    // Registers the file's dictionary in the standard user defaults' registration domain;
    // nothing when the file does not exist. Called once at launch.
    static void loadUserDefaults();
    // The factory value of `key`, or null. The file is read on the first call that finds it
    // and kept; while it is missing every call looks again.
    static platform::Value defaultObjectForKey(const std::string& key);
    // Forgets the kept file, as a new process would (tests only).
    static void resetForTesting();
};
