// Offers to move a relocatable copy of the application (a folder holding bin/Tevalo and
// share/tevalo, unpacked in Downloads, say) into the user's own applications folder,
// ~/.local/opt. An installed copy (under /usr, /opt, ~/.local, or a folder named
// "Applications") or a run from the build tree returns at once.
//
// The new copy is made beside the destination and put in place by a rename, so the copy
// that was there is never deleted before the new one stands; it is moved to the trash only
// afterwards. Then the copy relaunches and this process ends.
#pragma once

#include <functional>
#include <optional>
#include <string>

struct TVOAlertSpec;
namespace platform {
class UserDefaults;
}

// Strings of the table "MoveApplication", looked up by their English text.
std::string TVOMoveApplicationString(const std::string& english);

struct TVOMoveApplicationEnvironment {
    // Holds "moveToApplicationsFolderAlertSuppress"; null: the standard defaults.
    platform::UserDefaults* defaults = nullptr;
    // The folder of the running copy (holding bin/ and share/); empty: worked out from the
    // executable.
    std::string bundlePath;
    // Where copies go; empty: ~/.local/opt.
    std::string destinationFolder;
    // Answers the alert: 1000 move, 1001 do not move; sets the suppression flag. Empty: the
    // standard presenter's modal alert.
    std::function<int(const TVOAlertSpec&, bool* suppressionOn)> runModalAlert;
    // Starts the copy at `executable` once this process has ended, then ends it. Empty:
    // a detached shell that waits for this process, then exit(0).
    std::function<void(const std::string& executable)> relaunch;
};

enum class TVOMoveApplicationResult {
    NotNeeded,  // suppressed, installed, or a build-tree run
    Declined,   // "Do Not Move"
    Failed,     // the failure alert was shown
    Moved,      // the copy stands at the destination (relaunch was called)
};

// The routine the application calls first thing after launch. It may end the process.
TVOMoveApplicationResult moveToApplicationsFolderIfNecessary(
    const TVOMoveApplicationEnvironment& environment = {});

// Whether a copy at `bundlePath` counts as installed and is left where it is.
bool TVOIsInstalledApplicationPath(const std::string& bundlePath);
// `text` in single quotes, each quote inside as '\''.
std::string shellQuotedString(const std::string& text);
// Moves `path` to the user's trash (XDG); false, logged, when it could not.
bool trashItemAtPath(const std::string& path);
// Copies the folder `source` to `destination` beside it first, then swaps it in by a
// rename; the previous copy at `destination` (if any) is moved to the trash afterwards.
// False with `error` set when nothing was changed at the destination.
bool TVOInstallCopy(const std::string& source, const std::string& destination, std::string* error);
