// The logic of one session window: it creates a connection manager for each attempt and is
// its delegate, turns the manager's reports into titles, placeholder states, sheets and
// notifications, reconnects after a remote close, pauses a session left in the background
// and closes in order. It knows its window only through TVOConnectionWindowView.
//
// The implementation is split by concern: TVOConnectionWindowController.cpp (life cycle,
// closing, reconnecting, pausing), TVOConnectionWindowControllerEvents.cpp (status
// texts, completion, errors, credentials), TVOConnectionWindowControllerToolbar.cpp
// (toolbar, menus, modes, sizing, full screen, screenshot), ...Displays.cpp (the remote
// displays menu and its icons) and ...Shortcuts.cpp (remote shortcuts, the on-disconnect
// action).
//
// Main thread only. Every delay goes through the scheduler; every pending delayed call is
// cancelled when the window closes or the controller goes.
#pragma once

#include <QImage>
#include <QRectF>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Connection/TVOConnectionManager.h"
#include "app/Session/TVOConnectionWindowView.h"
#include "app/Session/TVOPasteboardContentManager.h"
#include "app/Shell/TVOScheduler.h"

class TVOConnectionWindowController;

// The library window's side.
class TVOConnectionWindowControllerDelegate {
  public:
    virtual ~TVOConnectionWindowControllerDelegate() = default;
    // 1 when the session is connected, 0 when it has closed.
    virtual void connectionChangedState(TVOConnectionWindowController& controller, int state) {
        (void)controller, (void)state;
    }
    virtual void windowDidBecomeKey(TVOConnectionWindowController& controller) { (void)controller; }
    virtual void windowWillClose(TVOConnectionWindowController& controller) { (void)controller; }
};

// Who the local user and computer are, for the refusal to connect to oneself.
struct TVOLocalIdentity {
    std::string loginName;
    std::string hostName;
    std::optional<std::array<uint8_t, 6>> en0;
    std::optional<std::array<uint8_t, 6>> en1;
    static TVOLocalIdentity current();
    // Whether `host` names this computer: letter case aside, with or without a trailing dot,
    // "name.local." read as "name.local". A computer called "localhost" is never named so.
    bool isNamedBy(const std::string& host) const;
};

// Where the controller's collaborators come from; tests replace them.
struct TVOConnectionWindowEnvironment {
    TVOScheduler* scheduler = nullptr;                        // none: TVOScheduler::standard()
    std::shared_ptr<TVOConnectionFactory> connectionFactory;  // none: the standard one
    std::function<TVOLocalIdentity()> localIdentity = &TVOLocalIdentity::current;
    std::function<bool(const std::shared_ptr<TVOScreen>&)> screenAvailableLocally;
    std::function<void()> saveSavedConnections;  // none: the saved-vederir list's save
    // Asked to open a screen's settings (the settings button of an error sheet).
    std::function<void(const std::shared_ptr<TVOScreen>&)> showSettingsForScreen;
    // Asked to show the library window.
    std::function<void()> showLibraryWindow;
    std::shared_ptr<TVOPasteboard> pasteboard;  // none: TVOPasteboard::general()
};

// What the session menu shows for one item: enabled, its title when the controller sets
// one, and whether it is hidden.
struct TVOMenuItemValidation {
    bool enabled = true;
    std::optional<std::string> title;
    bool hidden = false;
    // Tag 1404: the displays submenu (none when there is no choice of display).
    std::optional<std::vector<TVODisplayMenuItem>> submenu;
};

class TVOConnectionWindowController : public TVOConnectionManagerDelegate,
                                      public TVOConnectionManagerPasteboardDelegate,
                                      public TVOPasteboardContentManagerDelegate {
  public:
    using Duration = TVOScheduler::Duration;
    static constexpr Duration kRestoreDelay{1000};
    static constexpr Duration kReconnectDelay{4000};
    static constexpr Duration kPauseDelay{30000};
    static constexpr Duration kOnDisconnectActionDelay{1000};
    // The "enter" after Ctrl-Alt-Del of the log-out action on other servers than Apple's.
    static constexpr Duration kOnDisconnectEnterDelay{700};
    // Icons of the displays menu: this high, and this wide when the displays give no width.
    static constexpr double kDisplayIconHeight = 14.0;
    static constexpr double kDisplayIconFallbackWidth = 28.0;

    // User-defaults keys read here.
    static constexpr char kSuspendWhenMinimizedKey[] = "suspendWhenMinimized";
    static constexpr char kUseSharedClipboardMacKey[] = "useSharedClipboardMac";
    static constexpr char kPromptForSessionSharingMacKey[] = "promptForSessionSharingMac";
    static constexpr char kScalingEnabledKey[] = "scalingEnabledKey";
    static constexpr char kInControlModeKey[] = "inControlMode";
    static constexpr char kLibraryWindowIdentifier[] = "com.brevant.window.library";
    // Menu item tags.
    static constexpr int kShowLibraryTag = 411;
    static constexpr int kShowLibraryWindowTag = 412;
    static constexpr int kScalingTag = 1401;
    static constexpr int kControlModeTag = 1402;
    static constexpr int kLocalCursorTag = 1403;
    static constexpr int kDisplaysTag = 1404;
    // The clipboard items of the session menu and of the toolbar's clipboard pop-up.
    static constexpr int kSendPasteboardTag = 1405;
    static constexpr int kReceivePasteboardTag = 1406;
    static constexpr int kDisplaysTitleTag = -2;
    static constexpr int kAllDisplaysTag = -1;
    // The shortcuts menu: tags 1 to 8, each with the user-defaults key of its key equivalent.
    static const std::array<const char*, 8>& shortcutDefaultsKeys();

    using LocalIdentity = TVOLocalIdentity;
    using Environment = TVOConnectionWindowEnvironment;

    // `view` is not owned and outlives the controller (the window owns both).
    TVOConnectionWindowController(TVOConnectionWindowView& view,
                                  std::shared_ptr<TVOScreen> screenToRestore, bool availableLocally,
                                  Environment environment = {});
    ~TVOConnectionWindowController() override;
    TVOConnectionWindowController(const TVOConnectionWindowController&) = delete;
    TVOConnectionWindowController& operator=(const TVOConnectionWindowController&) = delete;

    // The key of a session window: "<user>@<URL or identifier>", never with a password.
    static std::string windowIdentifierForScreen(const TVOScreen& screen);
    // Status texts, localised; "%@" filled with the screen's name.
    static std::string statusTextForVncState(uint64_t state, const std::string& screenName,
                                             bool promptForSessionSharing);
    static std::string statusTextForSshState(uint64_t state, const std::string& screenName);
    // The help page of a connection error, or empty.
    static std::string helpAnchorForConnectionError(TVOConnectionError error);
    // TVOStringWithFormat: "%@" (and "%1$@", "%2$@") replaced by the arguments in one pass.
    static std::string format(const std::string& format, std::initializer_list<std::string> args);

    void setDelegate(TVOConnectionWindowControllerDelegate* delegate) { delegate_ = delegate; }

    // Runs once the window exists: schedules the restoration, if any.
    void windowDidLoad();
    bool connectToScreen(const std::shared_ptr<TVOScreen>& screen, bool asGuest);
    bool reconnectToScreen(const std::shared_ptr<TVOScreen>& screen);
    // The user's close; true when a manager existed.
    bool closeConnection();
    void restoreScreen();
    void backgroundTimerFired();
    bool saveScreenshotForScreen(const std::shared_ptr<TVOScreen>& screen);
    void cleanUpUserInterface();
    void showPlaceholderViewWithStatus(const std::string& status,
                                       const std::shared_ptr<TVOScreen>& screen);
    void updateWindowInfo(const std::shared_ptr<TVOScreen>& screen);
    void updateTitleBar();
    bool isConnectingToSelf(const std::string& username) const;

    // Window events.
    bool windowShouldClose();
    void windowWillClose();
    void windowDidBecomeKey();
    void windowDidResignKey();
    void windowDidMiniaturize();
    void windowDidDeminiaturize();
    // The computer's sleep and wake, only logged.
    void willSleep();
    void didWake();

    // Toolbar and modes.
    void initToolbarSettings();
    void updateToolbar();
    void saveToolbarSettings();
    // By the item's identifier: "disconnect", "displays", or any other.
    bool validateToolbarItem(const std::string& identifier) const;
    void toggleScaling();
    void toggleCursorMode();
    void toggleControlMode();
    void toolbarDisconnect() { closeConnection(); }
    void closeCurrentConnection() { closeConnection(); }
    void showLibraryWindow();
    // The Tevalo Connect account page: managing the account when signed in, else making one.
    void createTevaloConnectAccount();
    // Menus, by tag.
    TVOMenuItemValidation validateMenuItem(int tag);

    // Sizing and full screen.
    void updateWindowSize();
    void resizeWindowToFitContent(bool keepOnScreen);
    QRectF windowWillUseStandardFrame(const QRectF& defaultFrame) const;
    // Moves `frame` so that its left and top edges are on `available`, then its right and
    // bottom edges where it fits; a frame too large keeps its left and top edges on screen.
    static QRectF keepFrameOnScreen(QRectF frame, const QRectF& available);
    bool isInFullScreenMode() const { return view_.isInFullScreenMode(); }
    void toggleFullScreen();
    void zoom();

    // Displays.
    static std::vector<TVODisplayMenuItem> menuForAttachedDisplays(
        const std::vector<velmora::VncDisplay>& displays,
        const std::optional<velmora::VncDisplay>& current);
    static QImage iconImageForDisplays(const std::vector<velmora::VncDisplay>& displays,
                                       const std::optional<velmora::VncDisplay>& current);
    static QImage flipImageVertically(const QImage& image);
    // A display menu item was chosen: `displayId` is the one the item was made for; an item
    // of an older menu whose display has gone or moved is ignored.
    void displaySelectionChanged(int tag, uint32_t displayId);
    void selectAttachedDisplayAtIndex(int index);

    // Screenshot.
    void takeScreenshot();
    void saveImageToDisk(const QImage& image);
    // The suggested file name: the window's title and the date, never with "/" or NUL.
    static std::string screenshotFileName(const std::string& windowTitle,
                                          const std::string& formattedDate);
    // Writes `image` as PNG at `path` atomically; an error text when that failed.
    static std::optional<std::string> writePngFile(const QImage& image, const std::string& path);
    int shareMode() const { return shareMode_; }
    void sharingServicePickerDidChoose() { shareMode_ = 0; }

    // Remote shortcuts and the on-disconnect action.
    void updateShortcutsMenu();
    void sendMissionControl();
    void sendApplicationWindows();
    void moveLeftASpace();
    void moveRightASpace();
    void sendSpotlight();
    void sendCtrlAltDel();
    void sendLogOut();
    void sendBackslash();
    // The action of shortcuts menu item `tag` (1 to 8).
    void performShortcutWithTag(int tag);
    // Sends the screen's action and answers how long the close must wait for it.
    Duration sendOnDisconnectActionIfNeeded();
    void sendKey(const std::string& key);
    bool onDisconnectEnterPending() const { return enterTask_.isScheduled(); }

    bool isConnected() const;
    std::shared_ptr<TVOScreen> screen() const;
    std::optional<std::string> connectionName() const;
    const std::shared_ptr<TVOConnectionManager>& connectionManager() const { return manager_; }

    bool waitUntilClosingWindow() const { return waitUntilClosingWindow_; }
    bool availableLocally() const { return availableLocally_; }
    bool connectingAsGuest() const { return connectingAsGuest_; }
    bool connectingFromURL() const { return connectingFromURL_; }
    void setConnectingFromURL(bool fromURL) { connectingFromURL_ = fromURL; }
    bool useSharedPasteboard() const { return useSharedPasteboard_; }
    const std::string& authUsername() const { return authUsername_; }
    const std::string& authPassword() const { return authPassword_; }
    // Delayed calls waiting (restore, reconnect, close, pause).
    bool restorePending() const { return restoreTask_.isScheduled(); }
    bool reconnectPending() const { return reconnectTask_.isScheduled(); }
    bool closePending() const { return closeTask_.isScheduled(); }
    bool pausePending() const { return pauseTask_.isScheduled(); }

    // TVOConnectionManagerDelegate.
    std::shared_ptr<velmora::VncRenderingDelegate> vncRenderingDelegate() override;
    bool isScreenAvailableLocally(const std::shared_ptr<TVOScreen>& screen) override;
    void connectionCompleted(const std::shared_ptr<TVOScreen>& screen) override;
    void connectionClosed(TVOConnectionManager& manager, const std::shared_ptr<TVOScreen>& screen,
                          bool disconnectedByRemoteComputer) override;
    void desktopResolutionChanged(velmora::VncSize size,
                                  const std::shared_ptr<TVOScreen>& screen) override;
    void showConnectionErrorWithTitle(const std::string& title, const std::string& message,
                                      const std::shared_ptr<TVOScreen>& screen,
                                      TVOConnectionError connectionError) override;
    void updateStatusMessageForVncState(uint64_t state,
                                        const std::shared_ptr<TVOScreen>& screen) override;
    void updateStatusMessageForSshState(uint64_t state,
                                        const std::shared_ptr<TVOScreen>& screen) override;
    void authenticationRequestedWithMessage(const std::string& message,
                                            TVOAuthenticationPromptType type, bool askUsername,
                                            bool askPassword,
                                            AuthenticationCompletion completion) override;
    void sessionSharingRequested(const std::string& username, const std::string& hostname,
                                 SessionSharingCompletion completion) override;
    void connectionProgressedTo(int64_t step, int64_t total) override;
    void displaysConfigurationChanged(const std::vector<velmora::VncDisplay>& displays,
                                      const std::optional<velmora::VncDisplay>& active,
                                      const std::shared_ptr<TVOScreen>& screen) override;

    void showUserNotification(const std::string& informativeText, const std::string& title);

    // Clipboard relay (TVOConnectionWindowControllerClipboard.cpp) ---------------------------
    // Clipboard text typed on a server without Apple's pasteboard goes out in steps of this
    // many keys, one step per pace, so a long text never blocks the window.
    static constexpr Duration kTypingPace{10};
    static constexpr size_t kTypingKeysPerStep = 32;
    // The menu and toolbar actions.
    void sendPasteboard();
    void receivePasteboard();
    void sendLocalPasteboard();
    // `typedText`: the text just typed; none reads the pasteboard.
    void showPasteboardSentNotification(const std::optional<std::string>& typedText = {});
    bool manageReceivedPasteboardContent(const TVOPasteboardContent& content);
    // The sharing picker's "Copy to Clipboard" service.
    bool copyReceivedPasteboardContent();
    // The screenshot picker's "Copy to Clipboard": through the clipboard bridge, so that its
    // poll never takes the picture for a local copy to send back to the remote computer.
    bool copyImageToPasteboard(const QImage& image);
    TVOPasteboardContentManager* pasteboardContentManager() const;
    const std::string& pcPasteboardBuffer() const;
    // Keys of clipboard text still waiting to be typed.
    size_t pendingTypedKeys() const;

    // TVOConnectionManagerPasteboardDelegate.
    void connectionManagerWillStartReceivingPasteboardFromMacWithSize(uint64_t size) override;
    void connectionManagerMacPasteboardDownloadProgess(uint64_t received,
                                                       uint64_t totalSize) override;
    void connectionManagerDidReceiveMacPasteboardContent(
        const velmora::VncPasteboardDictionary& content) override;
    void connectionManagerFailedToReceivePasteboardContent() override;
    void connectionManagerLocalPasteboardSent() override;
    void connectionManagerReceivedPasteboardFromPC(const std::string& text) override;
    // TVOPasteboardContentManagerDelegate.
    void localPasteboardContentHasChanged() override;

  private:
    struct ClipboardState;
    ClipboardState& clipboard() const;
    void setUpClipboard();
    void tearDownClipboard();
    void runOnMainQueue(std::function<void()> work);
    void typeClipboardText(const std::string& text);
    void typeNextKeys();
    void showPasteboardReceiveFailure();

    TVOScheduler& scheduler() const;
    void closeConnectionAfterDelay();
    void setStatusText(const std::string& text);
    void givePlaceholderScreen(const std::shared_ptr<TVOScreen>& screen);
    void forgetStoredCredentials(const std::shared_ptr<TVOScreen>& screen);
    void storeCredentials(const std::shared_ptr<TVOScreen>& screen,
                          TVOAuthenticationPromptType type, bool askUsername,
                          const TVOCredentialsAnswer& answer);
    void dropManager();
    void cancelPendingCalls();
    void selectRememberedDisplay(const std::shared_ptr<TVOScreen>& screen);
    std::vector<velmora::VncDisplay> attachedDisplays() const;
    std::optional<velmora::VncDisplay> activeDisplay() const;
    velmora::VncSize screenSize() const;

    TVOConnectionWindowView& view_;
    Environment environment_;
    TVOConnectionWindowControllerDelegate* delegate_ = nullptr;
    std::shared_ptr<TVOConnectionManager> manager_;
    std::shared_ptr<TVOScreen> screenToRestore_;
    bool availableLocally_ = false;
    bool waitUntilClosingWindow_ = false;
    bool connectingAsGuest_ = false;
    bool connectingFromURL_ = false;
    bool useSharedPasteboard_ = false;
    bool closed_ = false;
    bool sessionLive_ = false;  // between the manager's completion and close reports
    std::string authUsername_;
    std::string authPassword_;
    TVOScheduledTask restoreTask_;
    TVOScheduledTask reconnectTask_;
    TVOScheduledTask closeTask_;
    TVOScheduledTask pauseTask_;
    TVOScheduledTask enterTask_;
    int shareMode_ = 0;
    mutable std::shared_ptr<ClipboardState> clipboard_;
    // Answers that arrive after the controller went are dropped.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    uint64_t sleepObserver_ = 0;
    uint64_t wakeObserver_ = 0;
};
