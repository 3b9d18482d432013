// The desktop's side of two preferences: which application opens vnc:// links (our
// .desktop file in $XDG_DATA_HOME/applications and the user's mimeapps.list) and whether
// the application starts with the session (an XDG autostart entry). Every answer is read
// back from the files, so a caller shows what the desktop will really do.
#pragma once

#include <optional>
#include <string>
#include <vector>

class TVODesktopIntegration {
  public:
    static constexpr char kDesktopFileName[] = "com.brevant.tevalo.desktop";
    static constexpr char kAutostartFileName[] = "com.brevant.tevalo.launcher.desktop";
    // The URL schemes the application opens.
    static const std::vector<std::string>& schemes();

    // `executable`: the program the entries start; empty: this process's executable.
    explicit TVODesktopIntegration(std::string executable = {});

    static std::string desktopFilePath();    // $XDG_DATA_HOME/applications/<desktop file>
    static std::string mimeappsListPath();   // $XDG_CONFIG_HOME/mimeapps.list
    static std::string autostartFilePath();  // $XDG_CONFIG_HOME/autostart/<launcher file>
    static std::string ourDesktopId() { return kDesktopFileName; }

    // Writes our .desktop file (kept when it already says the same); false with `error`.
    bool installDesktopFile(std::string* error = nullptr) const;

    // The desktop id that opens `scheme` links by the user's and the system's mimeapps.list
    // files, in the XDG order; empty when none is named.
    static std::string defaultHandlerForScheme(const std::string& scheme);
    // Names `desktopId` as the handler of `scheme` in the user's mimeapps.list; an empty id
    // removes the user's entry, so the desktop falls back to its own choice.
    static bool setDefaultHandlerForScheme(const std::string& scheme, const std::string& desktopId,
                                           std::string* error = nullptr);
    bool isDefaultHandlerForScheme(const std::string& scheme) const {
        return defaultHandlerForScheme(scheme) == ourDesktopId();
    }

    // The login item.
    static bool launchesAtStartup();
    bool setLaunchAtStartup(bool launch, std::string* error = nullptr) const;

  private:
    std::string desktopEntry(bool autostart) const;
    std::string executable_;
};
