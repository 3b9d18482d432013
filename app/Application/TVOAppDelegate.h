// The application's delegate: the two launch steps, the defaults upgrade, the reopen rule,
// the menu-bar item's switch and the small windows it opens (TVOAppDelegate.cpp); links,
// opened screen documents and window restoration (TVOAppDelegateLinks.cpp); the menu-bar
// item's two sub-menus and the clearing of the recents (TVOAppDelegateMenus.cpp).
//
// It holds the logic only: windows, the tray and alerts are reached through
// TVOAppDelegateWindows, which TVOApplication answers with the real windows and tests with
// fakes. Every road to a connection ends in TVOAppDelegateWindows::connectToScreen (the
// library window controller's entry).
//
// Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Discovery/TVOFoundComputer.h"
#include "app/Discovery/TVOServiceBrowser.h"
#include "app/Models/TVOScreen.h"
#include "app/Shell/TVOPresenter.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/values/Value.h"

// What the delegate asks of the windows.
class TVOAppDelegateWindows {
  public:
    virtual ~TVOAppDelegateWindows() = default;
    // The library window controller's entries to a session.
    virtual bool connectToScreen(const std::shared_ptr<TVOScreen>& screen, bool asGuest) = 0;
    virtual bool connectToFoundComputer(const std::shared_ptr<TVOFoundComputer>& computer,
                                        bool asGuest) = 0;
    // Whether a session window is open under `identifier` (the library's table).
    virtual bool hasSessionWindow(const std::string& identifier) const = 0;
    // Opens a session window that restores `screen` and enters it in the library's table.
    virtual void restoreSessionWindow(const std::shared_ptr<TVOScreen>& screen) = 0;
    // Raises the application and makes the library window key and front.
    virtual void showLibraryWindow() = 0;
    virtual void hideLibraryWindow() = 0;
    virtual bool hasVisibleWindows() const = 0;
    virtual void showWelcomeGuide() = 0;
    // An alert as a sheet on the main window; `done` gets the button's answer.
    virtual void showAlert(const TVOAlertSpec& alertSpec, std::function<void(int)> done) = 0;
    // The menu-bar item (a tray icon): shown or removed. Only asked to show it when
    // isStatusItemAvailable().
    virtual void setStatusItemShown(bool shown) = 0;
    virtual bool isStatusItemAvailable() const = 0;
};

class TVOAppDelegate {
  public:
    // User-defaults keys read or written here.
    static constexpr char kHideDockIconKey[] = "HideDockIcon";
    static constexpr char kShowInMenuBarKey[] = "showInMenuBar";
    static constexpr char kSuspendWhenMinimizedKey[] = "suspendWhenMinimized";
    static constexpr char kLaunchAtStartupKey[] = "launchAtStartup";
    static constexpr char kWelcomeGuideShownKey[] = "welcomeGuideShown";
    static constexpr char kShortcutsDefaultsKey[] = "ShortcutsDefaults";
    static constexpr char kDefaultShortcutsFile[] = "DefaultKeyboardShortcuts.plist";
    static constexpr char kOldScreenshotsFolderName[] = "K4TQ8ZR2NW.com.brevant.tevalo.screenshots";
    static constexpr char kLibraryWindowIdentifier[] = "com.brevant.window.library";
    static constexpr char kRestorableWindowsFile[] = "RestorableWindows.plist";

    using SharedConnectionCompletion =
        std::function<void(const std::optional<platform::Dictionary>& entry,
                           const std::optional<platform::Error>& error)>;

    // Where the delegate's collaborators come from; an empty one takes the standard.
    struct Services {
        std::function<TVOScreenList()> savedVederir;
        std::function<void()> saveSavedVederir;
        std::function<std::vector<std::string>()> recentDocumentPaths;
        std::function<void()> clearRecentDocuments;
        // The system log's line (the "openURL: …" line).
        std::function<void(const std::string&)> systemLog;
        std::function<void(const std::string& code, SharedConnectionCompletion)>
            sharedRemoteConnection;
        std::function<std::shared_ptr<TVOServiceBrowser>()> makeServiceBrowser;
        std::function<bool(bool launch)> setLaunchAtStartup;
        // Our entry as the default handler of "tevalo" links.
        std::function<void()> registerURLHandler;
        std::function<void()> startDiscovery;
        std::function<bool(const TVOScreen&)> screenAvailableLocally;
        std::function<std::pair<std::vector<std::shared_ptr<TVOFoundComputer>>,
                                std::vector<std::shared_ptr<TVOFoundComputer>>>()>
            discoveredComputers;  // Tevalo Connect, nearby
        // Launch hooks of the diagnostics: moving the application into place (may end the
        // process), the file logger, the crash reporter.
        std::function<void()> moveToApplicationsFolderIfNecessary;
        std::function<void()> setUpLogging;
        std::function<void()> startCrashReporter;
        std::string resourceDirectory;      // empty: the application's
        std::string libraryDirectory;       // empty: TVOLibraryDirectory()
        std::string screenshotDirectory;    // empty: TVOScreen::screenshotDirectory()
        std::string restorableWindowsPath;  // empty: $XDG_STATE_HOME/Tevalo/<file>
    };
    static Services standardServices();

    // `windows` is not owned and outlives the delegate.
    TVOAppDelegate(platform::UserDefaults& defaults, TVOAppDelegateWindows& windows,
                   Services services = standardServices());
    ~TVOAppDelegate();
    TVOAppDelegate(const TVOAppDelegate&) = delete;
    TVOAppDelegate& operator=(const TVOAppDelegate&) = delete;

    // Launch and life cycle.
    void applicationWillFinishLaunching();
    void applicationDidFinishLaunching();
    // A relaunch without links; answers YES in every case.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    // Requests handed over by later launches: links, ".screen" paths, "reopen".
    void handleRequests(const std::vector<std::string>& requests);

    // Settings applied by the preferences window and at launch.
    void hideDockIcon();
    void showInMenuBar(bool show);
    void launchAtStartup(bool launch);
    void updateUserDefaultsIfNeeded();
    // Moves the screenshots of the old folder that belong to saved vederir into the
    // screenshot folder, deletes the rest, then removes the old folder.
    void migrateOldScreenshots();

    // Links, documents and restoration.
    bool openURL(const std::string& link);
    std::shared_ptr<TVOScreen> screenThatMatches(const std::string& name) const;
    bool openFile(const std::string& path);
    // Restores the window of `identifier`; false when no screen was found for it.
    bool restoreWindowWithIdentifier(const std::string& identifier);
    // The session windows open when the application last ran, in order.
    std::vector<std::string> restorableWindows() const;
    void saveRestorableWindows(const std::vector<std::string>& identifiers) const;
    void restoreWindows();
    // The Bonjour resolution of a link's computer, while one runs.
    const std::optional<platform::Dictionary>& computerToResolve() const {
        return computerToResolve_;
    }
    void serviceBrowserDidResolveService(const std::shared_ptr<TVOBonjourService>& service);
    void serviceBrowserDidEndSearch(TVOServiceBrowser& browser);

    // Menus.
    struct MenuEntry {
        enum class Kind { Item, Header, Separator };
        Kind kind = Kind::Item;
        std::string title;
        std::string imageName;  // "tq-normal", or "computer:<name>" for a computer icon
        bool checked = false;
        std::shared_ptr<TVOScreen> screen;
        std::shared_ptr<TVOFoundComputer> computer;
    };
    std::vector<MenuEntry> recentMenuEntries() const;
    std::vector<MenuEntry> discoveredMenuEntries() const;
    // The clearing entries are enabled exactly when there is a recent document.
    bool canClearRecentDocuments() const;
    void clearRecentDocuments();
    void connectToRecentScreen(const std::shared_ptr<TVOScreen>& screen);
    void connectToDiscoveredComputer(const std::shared_ptr<TVOFoundComputer>& computer);

  private:
    class BrowserDelegate;
    void connect(const std::shared_ptr<TVOScreen>& screen, bool asGuest);
    void fillURLCredentials(TVOScreen& screen) const;
    void stopResolution();
    std::string restorableWindowsPath() const;

    platform::UserDefaults& defaults_;
    TVOAppDelegateWindows& windows_;
    Services services_;
    std::optional<platform::Dictionary> computerToResolve_;
    std::shared_ptr<TVOServiceBrowser> serviceBrowser_;
    std::shared_ptr<BrowserDelegate> browserDelegate_;
};
