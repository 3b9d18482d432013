#include "app/Settings/TVOPreferencesWindowController.h"

#include "logging/TLLog.h"

const TVOPreferencesWindowController::Pane TVOPreferencesWindowController::kPanes[5] = {
    {"TVOGeneralPreferences", "General", 0},
    {"TVOSyncPreferences", "Storage", 1},
    {"TVOPasswordsPreferences", "Passwords", 2},
    {"TVOShortcutsPreferences", "Shortcuts", 3},
    {"TVOConnectionPreferences", "Connection", 4}};

TVOPreferencesWindowController::TVOPreferencesWindowController(platform::UserDefaults& defaults,
                                                               TVODesktopIntegration desktop,
                                                               Application application)
    : defaults_(defaults), desktop_(std::move(desktop)), application_(std::move(application)) {}

double TVOPreferencesWindowController::heightForPane(const std::string& tabIdentifier,
                                                     bool iCloudAvailable, double current) {
    if (tabIdentifier == "General" || tabIdentifier == "Passwords") return 300.0;
    if (tabIdentifier == "Storage") return iCloudAvailable ? 330.0 : 300.0;
    if (tabIdentifier == "Shortcuts") return 480.0;
    if (tabIdentifier == "Connection") return 380.0;
    return current;
}

void TVOPreferencesWindowController::applyMenuBarRule() {
    if (!defaults_.boolean(kHideDockIconKey)) return;
    defaults_.setObject(kShowInMenuBarKey, platform::Value(true));
    if (application_.showInMenuBar) application_.showInMenuBar(true);
}

void TVOPreferencesWindowController::hideDockIconChanged(bool on) {
    defaults_.setObject(kHideDockIconKey, platform::Value(on));
    if (application_.hideDockIcon) application_.hideDockIcon(on);
    applyMenuBarRule();
}

void TVOPreferencesWindowController::showInMenuBarChanged(bool on) {
    defaults_.setObject(kShowInMenuBarKey, platform::Value(on));
    if (application_.showInMenuBar) application_.showInMenuBar(on);
}

bool TVOPreferencesWindowController::isDefaultVncHandler() const {
    return desktop_.isDefaultHandlerForScheme("vnc");
}

TVOPreferencesWindowController::SwitchResult TVOPreferencesWindowController::makeDefaultVncHandler(
    bool on) {
    SwitchResult result;
    const std::string ours = TVODesktopIntegration::ourDesktopId();
    if (on) {
        const std::string previous = TVODesktopIntegration::defaultHandlerForScheme("vnc");
        if (previous != ours) {
            // No previous handler is remembered as none: giving the scheme back then
            // removes our entry instead of naming a handler that does not exist here.
            if (previous.empty())
                defaults_.removeObject(kPreviousDefaultVNCHandlerKey);
            else
                defaults_.setObject(kPreviousDefaultVNCHandlerKey, platform::Value(previous));
        }
        if (desktop_.installDesktopFile(&result.error))
            TVODesktopIntegration::setDefaultHandlerForScheme("vnc", ours, &result.error);
    } else {
        std::string previous = defaults_.string(kPreviousDefaultVNCHandlerKey);
        if (previous == ours) previous.clear();
        if (TVODesktopIntegration::setDefaultHandlerForScheme("vnc", previous, &result.error))
            defaults_.removeObject(kPreviousDefaultVNCHandlerKey);
    }
    result.on = isDefaultVncHandler();
    if (result.error.empty() && result.on != on)
        result.error = on ? "Another setting of the desktop still names a different vnc handler."
                          : "Another setting of the desktop still names Tevalo as the vnc handler.";
    if (!result.ok()) TLLog("Default vnc handler not changed: %s", result.error.c_str());
    return result;
}

bool TVOPreferencesWindowController::launchesAtStartup() const {
    return TVODesktopIntegration::launchesAtStartup();
}

TVOPreferencesWindowController::SwitchResult TVOPreferencesWindowController::launchAtStartupChanged(
    bool on) {
    SwitchResult result;
    desktop_.setLaunchAtStartup(on, &result.error);
    result.on = launchesAtStartup();
    if (result.error.empty() && result.on != on)
        result.error = "The autostart entry does not say what was asked.";
    defaults_.setObject(kLaunchAtStartupKey, platform::Value(result.on));
    if (!result.ok()) TLLog("Login item not changed: %s", result.error.c_str());
    return result;
}

bool TVOPreferencesWindowController::sharedPasswordsExist(const TVOScreenList& vederir) {
    for (const auto& screen : vederir) {
        if (!screen) continue;
        auto password = screen->password();
        if (password && !password->empty()) return true;
        auto sshPassword = screen->sshPassword();
        if (sshPassword && !sshPassword->empty()) return true;
    }
    return false;
}

void TVOPreferencesWindowController::eraseSharedPasswords(const TVOScreenList& vederir) {
    for (const auto& screen : vederir) {
        if (!screen) continue;
        screen->setPassword(std::nullopt);
        screen->setSshPassword(std::nullopt);
    }
}
