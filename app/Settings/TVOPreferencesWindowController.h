// The logic of the preferences window, without widgets: pane heights, the menu-bar rule,
// the default vnc handler, the login item and the erasing of stored passwords. The window
// (TVOPreferencesWindow) shows the answers; every switch that reaches the desktop reports
// the state read back afterwards, never the state asked for.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/Models/TVOScreen.h"
#include "app/Settings/TVODesktopIntegration.h"
#include "platform/defaults/UserDefaults.h"

class TVOPreferencesWindowController {
  public:
    static constexpr char kHideDockIconKey[] = "HideDockIcon";
    static constexpr char kShowInMenuBarKey[] = "showInMenuBar";
    static constexpr char kLaunchAtStartupKey[] = "launchAtStartup";
    static constexpr char kPreviousDefaultVNCHandlerKey[] = "previousDefaultVNCHandler";

    // The application delegate's part (menu-bar item, Dock icon); empty members do nothing.
    struct Application {
        std::function<void(bool)> showInMenuBar;
        std::function<void(bool)> hideDockIcon;
    };

    // One pane of the window.
    struct Pane {
        const char* toolbarIdentifier;
        const char* tabIdentifier;
        int tabIndex;
    };
    static const Pane kPanes[5];

    TVOPreferencesWindowController(platform::UserDefaults& defaults, TVODesktopIntegration desktop,
                                   Application application = {});

    // The window's height for a tab identifier; `current` for an unknown one.
    static double heightForPane(const std::string& tabIdentifier, bool iCloudAvailable,
                                double current);

    // "HideDockIcon" on forces the menu-bar item on.
    void applyMenuBarRule();
    void hideDockIconChanged(bool on);
    void showInMenuBarChanged(bool on);

    // The outcome of a switch that reaches the desktop: the state read back, and what went
    // wrong when it differs from the one asked for.
    struct SwitchResult {
        bool on = false;
        std::string error;
        bool ok() const { return error.empty(); }
    };
    bool isDefaultVncHandler() const;
    SwitchResult makeDefaultVncHandler(bool on);
    bool launchesAtStartup() const;
    SwitchResult launchAtStartupChanged(bool on);

    // Some saved screen keeps a password or an SSH password.
    static bool sharedPasswordsExist(const TVOScreenList& vederir);
    static void eraseSharedPasswords(const TVOScreenList& vederir);

  private:
    platform::UserDefaults& defaults_;
    TVODesktopIntegration desktop_;
    Application application_;
};
