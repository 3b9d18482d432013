#include "app/Application/TVOAppDelegate.h"

#include <syslog.h>

#include <filesystem>
#include <system_error>

#include "app/Cloud/TQTevaloConnectService.h"
#include "app/Discovery/TVOAvailableComputersDataSource.h"
#include "app/Library/TVORecentDocuments.h"
#include "app/Library/TVOScreenDocuments.h"
#include "app/Settings/TVODesktopIntegration.h"
#include "app/Shell/TVOUserSettingsController.h"
#include "app/Stores/TVOSavedConnectionsController.h"
#include "app/TVOMainBundle.h"
#include "logging/TLLog.h"
#include "platform/files/StandardPaths.h"
#include "platform/syslog/SystemLog.h"

namespace fs = std::filesystem;

TVOAppDelegate::Services TVOAppDelegate::standardServices() {
    Services services;
    services.savedVederir = [] {
        return TVOSavedConnectionsController::sharedInstance()->vederir();
    };
    services.saveSavedVederir = [] { TVOSavedConnectionsController::sharedInstance()->save(); };
    services.recentDocumentPaths = [] {
        return TVORecentDocuments(TVORecentDocuments::defaultStoragePath()).recentDocumentPaths();
    };
    services.clearRecentDocuments = [] {
        TVORecentDocuments(TVORecentDocuments::defaultStoragePath()).clearRecentDocuments();
    };
    services.systemLog = [](const std::string& line) {
        platform::SystemLog::send(LOG_NOTICE, {}, line);
    };
    services.sharedRemoteConnection = [](const std::string& code, SharedConnectionCompletion done) {
        TQTevaloConnectService::sharedService()->sharedRemoteConnection(code, std::move(done));
    };
    services.makeServiceBrowser = [] { return TVOServiceBrowser::create(); };
    services.setLaunchAtStartup = [](bool launch) {
        return TVODesktopIntegration().setLaunchAtStartup(launch);
    };
    services.registerURLHandler = [] {
        TVODesktopIntegration desktop;
        std::string error;
        if (!desktop.installDesktopFile(&error) ||
            !TVODesktopIntegration::setDefaultHandlerForScheme(
                "tevalo", TVODesktopIntegration::ourDesktopId(), &error))
            TLLog("Cannot register the tevalo link handler: %@", error.c_str());
    };
    services.startDiscovery = [] { TVOAvailableComputersDataSource::sharedInstance(); };
    services.screenAvailableLocally = [](const TVOScreen& screen) {
        return TVOAvailableComputersDataSource::sharedInstance()->screenIsAvailableLocally(screen);
    };
    services.discoveredComputers = [] {
        auto source = TVOAvailableComputersDataSource::sharedInstance();
        return std::make_pair(source->tevaloConnectItems(), source->nearbyComputersItems());
    };
    return services;
}

TVOAppDelegate::TVOAppDelegate(platform::UserDefaults& defaults, TVOAppDelegateWindows& windows,
                               Services services)
    : defaults_(defaults), windows_(windows), services_(std::move(services)) {}

TVOAppDelegate::~TVOAppDelegate() {
    stopResolution();
}

void TVOAppDelegate::applicationWillFinishLaunching() {
    migrateOldScreenshots();
    TVOUserSettingsController::loadUserDefaults();
    if (defaults_.boolean(kHideDockIconKey)) hideDockIcon();
    if (services_.registerURLHandler) services_.registerURLHandler();
    if (services_.startDiscovery) services_.startDiscovery();
    if (defaults_.object(kWelcomeGuideShownKey).isNull()) {
        defaults_.setObject(kWelcomeGuideShownKey, true);
        windows_.showWelcomeGuide();
    }
}

void TVOAppDelegate::applicationDidFinishLaunching() {
    if (services_.moveToApplicationsFolderIfNecessary)
        services_.moveToApplicationsFolderIfNecessary();
    if (services_.setUpLogging) services_.setUpLogging();
    if (services_.startCrashReporter) services_.startCrashReporter();
    updateUserDefaultsIfNeeded();
}

bool TVOAppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
    if (!hasVisibleWindows) windows_.showLibraryWindow();
    return true;
}

void TVOAppDelegate::handleRequests(const std::vector<std::string>& requests) {
    for (const std::string& request : requests) {
        if (request == "reopen")
            applicationShouldHandleReopen(windows_.hasVisibleWindows());
        else if (request.empty())
            continue;
        else if (request.front() != '/')
            openURL(request);
        else if (!openFile(request))
            TLLog("Cannot open %@: not a screen document", request.c_str());
    }
}

void TVOAppDelegate::hideDockIcon() {
    // There is no Dock here: hiding the library window is only safe while a tray item
    // can bring it back.
    if (defaults_.boolean(kHideDockIconKey) && windows_.isStatusItemAvailable())
        windows_.hideLibraryWindow();
}

void TVOAppDelegate::showInMenuBar(bool show) {
    windows_.setStatusItemShown(show && windows_.isStatusItemAvailable());
}

void TVOAppDelegate::launchAtStartup(bool launch) {
    if (services_.setLaunchAtStartup && services_.setLaunchAtStartup(launch)) return;
    const std::string line = std::string("Couldn't ") +
                             (launch ? "add Tevalo to" : "remove Tevalo from") +
                             " login items list.";
    if (services_.systemLog) services_.systemLog(line);
}

void TVOAppDelegate::updateUserDefaultsIfNeeded() {
    if (defaults_.object(kShowInMenuBarKey).isNull()) defaults_.setObject(kShowInMenuBarKey, true);
    showInMenuBar(defaults_.boolean(kShowInMenuBarKey));
    if (defaults_.object(kSuspendWhenMinimizedKey).isNull())
        defaults_.setObject(kSuspendWhenMinimizedKey, true);
    if (const platform::Value launch = defaults_.object(kLaunchAtStartupKey); !launch.isNull())
        launchAtStartup(launch.boolValue());

    const std::string resources = services_.resourceDirectory.empty()
                                      ? platform::resourceDirectory()
                                      : services_.resourceDirectory;
    const platform::Value shortcuts =
        platform::Value::fromPlistFile(resources + "/" + kDefaultShortcutsFile);
    if (shortcuts.isDictionary()) {
        for (const auto& [key, value] : shortcuts.asDictionary())
            if (defaults_.object(key).isNull()) defaults_.setObject(key, value);
    }
    defaults_.setObject(kShortcutsDefaultsKey, true);
    defaults_.synchronize();
}

void TVOAppDelegate::migrateOldScreenshots() {
    const std::string library =
        services_.libraryDirectory.empty() ? TVOLibraryDirectory() : services_.libraryDirectory;
    const fs::path oldFolder = fs::path(library) / kOldScreenshotsFolderName;
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(oldFolder, error))) return;
    const fs::path newFolder = services_.screenshotDirectory.empty()
                                   ? fs::path(TVOScreen::screenshotDirectory())
                                   : fs::path(services_.screenshotDirectory);
    const TVOScreenList vederir =
        services_.savedVederir ? services_.savedVederir() : TVOScreenList{};

    // Top-level entries only: a folder moves with everything in it, and an enumeration
    // would otherwise visit what it has just moved or deleted.
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(oldFolder, error), end; !error && it != end; it.increment(error))
        entries.push_back(it->path());
    for (const fs::path& entry : entries) {
        const std::string first = entry.filename().string();
        const std::string identifier = first.substr(0, first.find('.'));
        bool belongs = false;
        for (const auto& screen : vederir)
            if (screen && screen->uniqueIdentifier().value_or("") == identifier) belongs = true;
        std::error_code ignored;
        if (belongs) {
            fs::create_directories(newFolder, ignored);
            fs::rename(entry, newFolder / entry.filename(), ignored);
            if (!ignored) continue;
        }
        fs::remove_all(entry, ignored);
    }
    fs::remove_all(oldFolder, error);
}
