// The library window's controller: every road to a session window starts here. It keeps
// the table of open session windows (one per screen and user name; connecting again only
// raises the window), refuses to connect to this computer under the user's own account,
// writes a screen's recent document whenever its session connects, and answers the
// library's menus, toolbar, search field and account items.
//
// The logic knows its window only through TVOLibraryWindowView and makes session windows
// through a factory, so it runs without widgets in tests. createWithWindow() builds the
// application's real window (tevalo-ui).
//
// Main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Library/TVOSavedVederirViewController.h"
#include "app/Library/TVOSavedVederirViewDelegate.h"
#include "app/Library/TVOUpdater.h"
#include "app/Session/TVOConnectionWindowController.h"
#include "app/Shell/TVOPresenter.h"

class QMenu;
class QWidget;
class TQTevaloConnectService;
class TVOFoundComputer;
class TVORecentDocuments;
class TVOSavedConnectionsController;
class TVOScreen;
class TVOUndoManager;

// Menu item tags the library's menus carry; validateMenuItem() decides by them.
struct TVOLibraryMenuTag {
    enum : int {
        Connect = 205,
        Delete = 206,
        Edit = 308,
        Duplicate = 309,
        AskToShare = 210,
        ShowLibrary = 411,
        ShowLibraryHidden = 412,
        SignInOrOut = 501,
        Account = 502,
    };
};

// One open session window as the library sees it.
class TVOLibrarySessionWindow {
  public:
    virtual ~TVOLibrarySessionWindow() = default;
    virtual TVOConnectionWindowController& controller() = 0;
    virtual void makeKeyAndOrderFront() = 0;
};

// What the controller needs of the library window.
class TVOLibraryWindowView {
  public:
    virtual ~TVOLibraryWindowView() = default;
    // An alert as a sheet on the library window; `done` gets 1000 + the button's index.
    virtual void showAlert(const TVOAlertSpec& alertSpec, std::function<void(int)> done) = 0;
    // The open-link sheet, reset and begun; `done` gets the return code (SheetCode::Ok when
    // the user opened a link) and the link as accepted by the sheet.
    virtual void beginOpenLinkSheet(
        std::function<void(int returnCode, const std::optional<std::string>& link)> done) = 0;
    // The cloud sign-in sheet, reset and begun; `done` gets its return code.
    virtual void beginSignInSheet(std::function<void(int returnCode)> done) = 0;
    // A save panel proposing `proposedName` for a ".screen" document; `done` gets the
    // chosen path, or nothing when cancelled.
    virtual void beginExportPanel(const std::string& proposedName,
                                  std::function<void(const std::optional<std::string>&)> done) = 0;
    virtual void setDiscoveredToggleOn(bool on) = 0;
    // Collapses the discovered pane when it shows, and shows it again when collapsed.
    virtual void toggleDiscoveredView() = 0;
    virtual void focusSearchField() = 0;
    // Makes the library menu the one the application shows.
    virtual void makeLibraryMenuMain() = 0;
    virtual void openURL(const std::string& url) = 0;
    virtual void showAndMakeKey() = 0;
    virtual void orderOut() = 0;
    virtual bool isFullScreen() const = 0;
};

// Where the controller's collaborators come from; tests replace them.
struct TVOLibraryWindowEnvironment {
    // None: the shared saved-vederir list and the shared Tevalo Connect service.
    std::shared_ptr<TVOSavedConnectionsController> store;
    std::shared_ptr<TQTevaloConnectService> tevaloConnect;
    // Makes a session window (not yet shown) restoring `screenToRestore` when given. None:
    // the application's TVOConnectionWindow under createWithWindow(); over a caller's view,
    // none means no window can open.
    std::function<std::shared_ptr<TVOLibrarySessionWindow>(
        const std::shared_ptr<TVOScreen>& screenToRestore, bool availableLocally)>
        makeSessionWindow;
    // None: the available computers' answer.
    std::function<bool(const TVOScreen&)> screenAvailableLocally;
    std::function<TVOLocalIdentity()> localIdentity = &TVOLocalIdentity::current;
    // None: the available computers' two lists.
    TVOSavedVederirViewController::DiscoverySource discovery;
    // None: the application's own list (TVORecentDocuments::defaultStoragePath()).
    std::shared_ptr<TVORecentDocuments> recentDocuments;
    // Empty: the standard Recents folder, and the data folder that held older documents.
    std::string recentsFolder;
    std::string oldDocumentsFolder;
    // None: the application's update check (TVOUpdater::sharedUpdater()).
    TVOUpdater* updater = nullptr;
    TVOScheduler* scheduler = nullptr;
};

class TVOLibraryWindowController : public TVOSavedVederirViewDelegate,
                                   public TVOConnectionWindowControllerDelegate,
                                   public TVOUpdaterDelegate {
  public:
    using Environment = TVOLibraryWindowEnvironment;
    using Connections = std::map<std::string, std::shared_ptr<TVOLibrarySessionWindow>>;

    // The application's library window and its controller (not yet shown). The window
    // lives as long as the returned controller.
    static std::unique_ptr<TVOLibraryWindowController> createWithWindow(
        Environment environment = {});

    // Over a window of the caller's (tests); `view` outlives the controller. awakeFromNib()
    // runs at once: migration of old documents, the browser, the discovered toggle.
    TVOLibraryWindowController(TVOLibraryWindowView& view, Environment environment = {});
    ~TVOLibraryWindowController() override;
    TVOLibraryWindowController(const TVOLibraryWindowController&) = delete;
    TVOLibraryWindowController& operator=(const TVOLibraryWindowController&) = delete;

    // The Qt window, or nullptr over a caller's view.
    QWidget* window() const { return window_; }
    TVOLibraryWindowView& view() const { return view_; }
    TVOSavedVederirViewController& savedVederirViewController() const { return *browser_; }
    TVOUndoManager& undoManager() const { return *undoManager_; }

    // Shows the library window, key and in front; hides it.
    void showWindow();
    void orderOut();
    bool isInFullScreenMode() const;

    // Connecting. Each returns true when a session window is open for the target (a new one,
    // or the one already open, brought forward).
    bool connectToScreen(const std::shared_ptr<TVOScreen>& screen, bool asGuest);
    // The saved screen a "tevalo://" link names ("%20" decoded, any letter case, host name
    // with or without a trailing dot); a sheet says so when there is none.
    bool connectToScreenNamed(const std::string& name);
    // Quick connect to a discovered computer, without saving it.
    bool connectToFoundComputer(const std::shared_ptr<TVOFoundComputer>& computer, bool asGuest);
    bool isConnectingToSelf(const TVOScreen& screen) const;
    // Opens a link as the open-link sheet does: "tevalo://name", "quendal://code", or a
    // "vnc://" / "ssh://" URL (credentials from the keyring when it carries none).
    void openLink(const std::string& link);
    void showOpenLinkSheet();

    // The open session windows, keyed by TVOConnectionWindowController's window identifier.
    const Connections& connections() const { return connections_; }
    bool hasConnectionForScreen(const TVOScreen& screen) const;
    // A session window that restores `screen` (window restoration at launch): made, stored
    // under the screen's identifier and brought forward. Raises the open one when there is.
    bool restoreConnectionForScreen(const std::shared_ptr<TVOScreen>& screen);

    // Screen documents and recents.
    std::string recentConnectionsLocation() const;
    std::string recentConnectionFilenameForScreen(const TVOScreen& screen) const;
    std::optional<std::string> saveRecentConnectionForScreen(const TVOScreen& screen);
    void removeRecentConnectionForScreen(const TVOScreen& screen);
    TVORecentDocuments& recentDocuments() const { return *recentDocuments_; }

    // Menu and toolbar actions.
    void newScreen();
    void edit();
    void duplicate();
    void deleteSelected();
    void toggleDiscoveredView();
    void find();
    void connect();
    void connectAsGuest();
    void exportScreenAs();
    void tevaloHomepage();
    void signInOrOut();
    void signInWithTevaloConnect();
    void createTevaloConnectAccount();
    void checkForUpdates();
    // Adds a "Check for Updates…" item to `applicationMenu` (the library's own menu gets one
    // when its window is made; the session windows' menu calls this for theirs).
    void addCheckForUpdatesMenuItem(QMenu* applicationMenu);

    // Validation.
    struct MenuItemState {
        bool enabled = true;
        bool hidden = false;
        std::optional<std::string> title;  // a new title, when the item gets one
    };
    MenuItemState validateMenuItem(int tag) const;
    // "discovered" is always enabled; the other items only with a selected saved screen.
    bool validateToolbarItem(const std::string& identifier) const;
    bool areItemsSelected() const;

    // The global search field's text changed.
    void searchTextChanged(const std::string& text);
    void windowDidBecomeKey();

    // Called whenever the open session windows change (menus showing their state follow).
    std::function<void()> onConnectionsChanged;

    // TVOSavedVederirViewDelegate.
    bool initiateConnectionWithScreen(const std::shared_ptr<TVOScreen>& screen,
                                      bool asGuest) override;
    void screenWillBeDeleted(const std::shared_ptr<TVOScreen>& screen) override;
    bool quickConnectWithComputerInfo(const std::shared_ptr<TVOFoundComputer>& computer,
                                      bool asGuest) override;
    void discoveredViewHasCollapsed(bool collapsed) override;

    // TVOConnectionWindowControllerDelegate.
    void connectionChangedState(TVOConnectionWindowController& controller, int state) override;
    void windowDidBecomeKey(TVOConnectionWindowController& controller) override;
    void windowWillClose(TVOConnectionWindowController& controller) override;

    // TVOUpdaterDelegate.
    void updaterDidNotFindUpdate(TVOUpdater& updater) override;

  private:
    friend class TVOLibraryWindow;
    void awakeFromNib();
    void setWindow(QWidget* window) { window_ = window; }
    std::shared_ptr<TVOLibrarySessionWindow> makeSessionWindow(
        const std::shared_ptr<TVOScreen>& screenToRestore, bool availableLocally);
    bool screenAvailableLocally(const TVOScreen& screen) const;
    void showConnectionFailedAlert(const TVOScreen& screen);
    std::shared_ptr<TQTevaloConnectService> tevaloConnect() const;
    TVOUpdater& updater() const;

    TVOLibraryWindowView& view_;
    Environment environment_;
    QWidget* window_ = nullptr;
    std::shared_ptr<TVOSavedConnectionsController> store_;
    std::shared_ptr<TVORecentDocuments> recentDocuments_;
    std::unique_ptr<TVOUndoManager> undoManager_;
    std::unique_ptr<TVOSavedVederirViewController> browser_;
    Connections connections_;
    // Session windows that closed; released once their close has returned.
    std::vector<std::shared_ptr<TVOLibrarySessionWindow>> closing_;
    TVOScheduledTask releaseClosed_;
    // The Qt window of createWithWindow(); goes first, before the browser it shows.
    std::shared_ptr<QWidget> windowOwner_;
    // Answers that arrive after the controller went are dropped.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
