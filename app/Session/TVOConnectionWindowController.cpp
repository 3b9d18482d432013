/*
 * Runs one session window from loading to closing, driving the window through view_ and the
 * session through manager_. A screen given at construction is connected shortly after loading, and
 * that restore, a new attempt and a reconnect after a remote close all go through connectToScreen,
 * which replaces the manager. Closing a live session goes the other way: closeConnection waits for
 * the disconnect action, ends the session and then closes the window. Delayed steps sit in task
 * members, which have to be cancelled before the controller goes, as their callbacks use it.
 */
#include "app/Session/TVOConnectionWindowController.h"

#include <pwd.h>
#include <unistd.h>

#include <QSysInfo>
#include <algorithm>
#include <cctype>

#include "app/Cloud/TVOUrlConnection.h"
#include "app/Connection/TVOConnectionSettings.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Models/TVOScreen.h"
#include "app/Shell/TVOInterfaceMACAddress.h"
#include "app/Utilities/TVOApplicationNotifications.h"
#include "app/Utilities/TVOStringCase.h"
#include "logging/TLLog.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/notifications/NotificationCenter.h"

using namespace tvo_connection;

TVOConnectionWindowController::LocalIdentity
TVOConnectionWindowController::LocalIdentity::current() {
    TVOLocalIdentity identity;
    // The user database may have no entry for this user id, and the login name then stays empty.
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_name)
        identity.loginName = entry->pw_name;
    identity.hostName = QSysInfo::machineHostName().toStdString();
    identity.en0 = interfaceMACAddress("en0");
    identity.en1 = interfaceMACAddress("en1");
    return identity;
}

// Compares names without regard to case or a closing dot. "Studio.local." is lowered and shortened
// to "studio.local" and so matches a machine of that name, and "studio." matches "studio".
bool TVOLocalIdentity::isNamedBy(const std::string& host) const {
    auto normalised = [](std::string name) {
        name = TVOASCIILowercased(name);
        if (const size_t at = name.find(".local."); at != std::string::npos)
            name.replace(at, 7, ".local");
        return name;
    };
    const std::string wanted = normalised(host);
    const std::string localName = normalised(hostName);
    // A machine that calls itself "localhost" matches no name here, since that name says nothing
    // about which computer is meant.
    return (wanted == localName || wanted == localName + ".") && localName != "localhost";
}

// Only stores the screen; connecting waits for windowDidLoad. Both observers capture this
// controller, so the destructor has to remove them.
TVOConnectionWindowController::TVOConnectionWindowController(TVOConnectionWindowView& view,
                                                             std::shared_ptr<TVOScreen> screen,
                                                             bool availableLocally,
                                                             Environment environment)
    : view_(view),
      environment_(std::move(environment)),
      screenToRestore_(std::move(screen)),
      availableLocally_(availableLocally) {
    auto& center = platform::NotificationCenter::defaultCenter();
    sleepObserver_ = center.addObserver(NSWorkspaceWillSleepNotification, nullptr,
                                        [this](const platform::Notification&) { willSleep(); });
    wakeObserver_ = center.addObserver(NSWorkspaceDidWakeNotification, nullptr,
                                       [this](const platform::Notification&) { didWake(); });
}

TVOConnectionWindowController::~TVOConnectionWindowController() {
    platform::NotificationCenter::defaultCenter().removeObserver(sleepObserver_);
    platform::NotificationCenter::defaultCenter().removeObserver(wakeObserver_);
    *alive_ = false;
    cancelPendingCalls();
    dropManager();
}

TVOScheduler& TVOConnectionWindowController::scheduler() const {
    return environment_.scheduler ? *environment_.scheduler : TVOScheduler::standard();
}

std::string TVOConnectionWindowController::format(const std::string& format,
                                                  std::initializer_list<std::string> args) {
    return TVOStringWithFormat(format, args);
}

// Builds a name from the address the screen was opened with, less its password, or else from its
// unique identifier. A user name goes in front: "guest" and "42" give "guest@42", while a missing
// or empty user name gives just "42".
std::string TVOConnectionWindowController::windowIdentifierForScreen(const TVOScreen& screen) {
    std::string value;
    if (const platform::Value* url = settingsValue(screen, "createdFromURLSchemeKey");
        url && url->isString())
        value = TVOUrlConnection::urlWithoutPassword(url->stringValue());
    else
        value = screen.uniqueIdentifier().value_or("");
    const platform::Value* username = settingsValue(screen, "username");
    if (username && username->isString() && !username->stringValue().empty())
        return username->stringValue() + "@" + value;
    return value;
}

void TVOConnectionWindowController::windowDidLoad() {
    setUpClipboard();
    authUsername_.clear();
    authPassword_.clear();
    if (!screenToRestore_) return;
    givePlaceholderScreen(screenToRestore_);
    // The placeholder is already up by now, so the window has something to show during the delay.
    restoreTask_ = scheduler().after(kRestoreDelay, [this] { restoreScreen(); });
}

void TVOConnectionWindowController::restoreScreen() {
    restoreTask_.cancel();
    if (!screenToRestore_) return;
    // Moving the screen out makes the restore happen once; a second call finds nothing and
    // returns.
    auto screen = std::move(screenToRestore_);
    screenToRestore_.reset();
    connectToScreen(screen, connectingAsGuest_);
}

void TVOConnectionWindowController::givePlaceholderScreen(
    const std::shared_ptr<TVOScreen>& screen) {
    std::optional<QImage> shot;
    if (screen->hasScreenshot()) shot = screen->screenshot();
    view_.setPlaceholderScreenshot(shot,
                                   static_cast<uint32_t>(settingsInteger(*screen, "serverType")));
}

// Refuses a closed window or a missing screen. Otherwise it drops a waiting reconnect and the old
// manager first, so that only one attempt reports to this controller. The guest choice is kept for
// reconnectToScreen.
bool TVOConnectionWindowController::connectToScreen(const std::shared_ptr<TVOScreen>& screen,
                                                    bool asGuest) {
    if (closed_ || !screen) return false;
    reconnectTask_.cancel();
    connectingAsGuest_ = asGuest;
    view_.setWindowIdentifier(windowIdentifierForScreen(*screen));
    givePlaceholderScreen(screen);
    dropManager();
    manager_ = TVOConnectionManager::create(this, environment_.connectionFactory
                                                      ? environment_.connectionFactory
                                                      : TVOConnectionFactory::standard());
    manager_->setPasteboardDelegate(this);
    // An attempt that can't even start takes the normal closing path, so false here means the
    // window is on its way to being closed.
    if (!manager_->initiateConnection(screen, asGuest)) {
        closeConnection();
        return false;
    }
    return true;
}

bool TVOConnectionWindowController::reconnectToScreen(const std::shared_ptr<TVOScreen>& screen) {
    return connectToScreen(screen, connectingAsGuest_);
}

void TVOConnectionWindowController::dropManager() {
    sessionLive_ = false;
    if (!manager_) return;
    // Another owner may still hold the manager after the reset, as windowWillClose does. With its
    // delegates cleared it can't call back into this controller.
    manager_->setDelegate(nullptr);
    manager_->setPasteboardDelegate(nullptr);
    manager_.reset();
}

void TVOConnectionWindowController::cancelPendingCalls() {
    restoreTask_.cancel();
    reconnectTask_.cancel();
    closeTask_.cancel();
    pauseTask_.cancel();
    enterTask_.cancel();
}

bool TVOConnectionWindowController::isConnected() const {
    // A session the manager has reported closed is over, whatever the screen still says.
    return manager_ && sessionLive_ && manager_->isConnected();
}

std::shared_ptr<TVOScreen> TVOConnectionWindowController::screen() const {
    return manager_ ? manager_->screen() : nullptr;
}

std::optional<std::string> TVOConnectionWindowController::connectionName() const {
    if (!isConnected() || !screen()) return std::nullopt;
    return screen()->name();
}

// Returns false when there was no manager and the window was closed at once, and true when the
// closing is only scheduled.
bool TVOConnectionWindowController::closeConnection() {
    view_.enableUserInteractions(false);
    if (!manager_) {
        view_.closeWindow();
        return false;
    }
    // The on-disconnect action needs a second to arrive before the session ends.
    const Duration delay = sendOnDisconnectActionIfNeeded();
    // Bound to this manager: a new attempt in between must not be closed by it.
    std::weak_ptr<TVOConnectionManager> scheduledFor = manager_;
    closeTask_ = scheduler().after(delay, [this, scheduledFor] {
        // Both tests are needed: once the old manager is gone its weak pointer yields null, which
        // would equal an empty manager_.
        if (scheduledFor.lock() == manager_ && manager_) closeConnectionAfterDelay();
    });
    return true;
}

// An attached sheet keeps the window open whatever the result. The branches differ in the cleanup:
// with result 11 the connection view is removed even under a sheet, otherwise it stays until the
// sheet is gone.
void TVOConnectionWindowController::closeConnectionAfterDelay() {
    const int64_t result = manager_->closeConnection();
    if (result == 11) {
        cleanUpUserInterface();
        if (view_.hasAttachedSheet()) return;
        waitUntilClosingWindow_ = false;
        view_.closeWindow();
        return;
    }
    if (view_.hasAttachedSheet()) return;
    waitUntilClosingWindow_ = false;
    cleanUpUserInterface();
    view_.closeWindow();
}

// Holds the window open while a session is live and starts closeConnection, which closes the
// window itself when it is done.
bool TVOConnectionWindowController::windowShouldClose() {
    if (!isConnected()) return true;
    closeConnection();
    return false;
}

void TVOConnectionWindowController::windowWillClose() {
    if (closed_) return;
    // Set before anything is torn down, so a connectToScreen call set off along the way is
    // refused.
    closed_ = true;
    cancelPendingCalls();
    tearDownClipboard();
    // Any attempt still under way ends with the window: a late completion must not bring a
    // closed window's session back.
    if (manager_) {
        // The local pointer keeps the manager alive through dropManager, so its session can still
        // be closed after the delegates are cleared.
        auto manager = manager_;
        dropManager();
        manager->closeConnection();
    }
    view_.connectionViewWindowWillClose();
    cleanUpUserInterface();
    if (delegate_) delegate_->windowWillClose(*this);
}

void TVOConnectionWindowController::cleanUpUserInterface() {
    // The picture has to be saved before the view that shows it is removed.
    if (auto current = screen()) saveScreenshotForScreen(current);
    view_.removeConnectionView();
    view_.setConnectionViewTakesEvents(false);
}

// With capturing switched off, the stored screenshot is deleted and this counts as success. When
// no picture can be had the result is false and the old screenshot stays.
bool TVOConnectionWindowController::saveScreenshotForScreen(
    const std::shared_ptr<TVOScreen>& screen) {
    if (!screen) return false;
    if (!settingsBool(*screen, "captureScreenshot")) {
        screen->setScreenshot(std::nullopt);
        return true;
    }
    const std::optional<QImage> image = view_.connectionViewScreenImage();
    if (!image || image->isNull()) return false;
    // A deep copy, so the stored screenshot shares no pixel memory with the view.
    screen->setScreenshot(image->copy());
    return true;
}

void TVOConnectionWindowController::showPlaceholderViewWithStatus(
    const std::string& status, const std::shared_ptr<TVOScreen>& screen) {
    if (screen) givePlaceholderScreen(screen);
    view_.removeConnectionView();
    view_.setPlaceholderAlpha(1.0);
    view_.setPlaceholderStatus(status);
    view_.setWindowTitle(status);
}

void TVOConnectionWindowController::updateWindowInfo(const std::shared_ptr<TVOScreen>& screen) {
    if (screen) view_.setWindowTitle(screen->name().value_or(""));
}

void TVOConnectionWindowController::updateTitleBar() {
    if (manager_ && manager_->isConnectionSecure() && manager_->screen())
        view_.setSecureTitle(settingsString(*manager_->screen(), "WindowTitle"));
    else
        view_.setSecureTitle(std::nullopt);
}

std::shared_ptr<velmora::VncRenderingDelegate>
TVOConnectionWindowController::vncRenderingDelegate() {
    if (!manager_) return nullptr;
    // Has to be asked before makeConnectionView, after which a view exists either way. A repeated
    // request for the renderer therefore doesn't run initToolbarSettings again.
    const bool madeNow = !view_.hasConnectionView();
    auto renderer = view_.makeConnectionView(*manager_);
    if (madeNow) initToolbarSettings();
    return renderer;
}

bool TVOConnectionWindowController::isScreenAvailableLocally(
    const std::shared_ptr<TVOScreen>& screen) {
    return environment_.screenAvailableLocally && environment_.screenAvailableLocally(screen);
}

// Cleans up first and then takes one of three ways: an alert that closes the window, a delayed
// reconnect after a remote close, or closing right away. With waitUntilClosingWindow_ set, none of
// them is taken and the flag is used up.
void TVOConnectionWindowController::connectionClosed(TVOConnectionManager& manager,
                                                     const std::shared_ptr<TVOScreen>& screen,
                                                     bool disconnectedByRemoteComputer) {
    manager.setDelegate(nullptr);
    // Cleared before updateToolbar, so that isConnected() already answers false there.
    sessionLive_ = false;
    cleanUpUserInterface();
    // Only "disconnect" stays enabled.
    updateToolbar();
    if (delegate_) delegate_->connectionChangedState(*this, 0);
    // With an error sheet up the sheet's buttons decide, not the remote close.
    if (disconnectedByRemoteComputer && !waitUntilClosingWindow_) {
        if (screen && settingsString(*screen, "createdFromURLSchemeKey").find("quendal") !=
                          std::string::npos) {
            TVOAlertSpec alertSpec;
            alertSpec.messageText = TVOLocalizedQString("NOTIF_CONNECTION_CLOSED_FORMAT",
                                                        {screen->name().value_or("")});
            alertSpec.informativeText = TVOLocalizedQString("The user has closed the connection.");
            alertSpec.buttons = {TVOLocalizedQString("STR_OK")};
            // The alert can outlast the controller, so its callback tests the flag before it uses
            // this.
            std::weak_ptr<bool> alive = alive_;
            view_.showAlert(alertSpec, {}, [this, alive](int) {
                if (alive.lock() && *alive.lock()) view_.closeWindow();
            });
            return;
        }
        showPlaceholderViewWithStatus(TVOLocalizedString("RECONNECTING"), screen);
        // The callback holds the screen by value, which keeps it alive through the delay.
        reconnectTask_ = scheduler().after(kReconnectDelay, [this, screen] {
            reconnectTask_.cancel();
            reconnectToScreen(screen);
        });
        return;
    }
    if (!waitUntilClosingWindow_) view_.closeWindow();
    waitUntilClosingWindow_ = false;
}

// Saves a screenshot while the session is still live, then starts the pause timer. Only control
// mode is paused this way; a window that merely observes keeps its picture running in the
// background.
void TVOConnectionWindowController::windowDidResignKey() {
    view_.setConnectionMenuTrapping(false);
    if (isConnected()) {
        saveScreenshotForScreen(screen());
        view_.connectionViewDidResignKey();
        pauseTask_.cancel();
        if (view_.connectionViewInControlMode())
            pauseTask_ = scheduler().after(kPauseDelay, [this] { backgroundTimerFired(); });
    }
    view_.setConnectionViewTakesEvents(false);
}

void TVOConnectionWindowController::backgroundTimerFired() {
    pauseTask_.cancel();
    // The session may have ended while the timer was running.
    if (!isConnected()) return;
    manager_->pause();
    view_.pauseConnectionView();
}

// The menu is installed first, because shortcuts can be set only on a menu that exists. The pause
// timer is stopped before the session resumes, or it could pause a window that is in use again.
void TVOConnectionWindowController::windowDidBecomeKey() {
    view_.installConnectionMenu();
    view_.setConnectionMenuTrapping(true);
    updateShortcutsMenu();
    pauseTask_.cancel();
    if (isConnected()) {
        manager_->resume();
        view_.resumeConnectionView();
        view_.connectionViewDidBecomeKey();
        view_.setConnectionViewTakesEvents(true);
    } else {
        view_.setConnectionViewTakesEvents(false);
    }
    updateToolbar();
    if (delegate_) delegate_->windowDidBecomeKey(*this);
}

void TVOConnectionWindowController::windowDidMiniaturize() {
    if (manager_ && platform::UserDefaults::standard().boolean(kSuspendWhenMinimizedKey))
        manager_->pause();
}

void TVOConnectionWindowController::windowDidDeminiaturize() {
    // Resumes without asking the setting again, so switching it off while the window is minimised
    // can't leave the session paused.
    if (manager_) manager_->resume();
}

void TVOConnectionWindowController::willSleep() {
    TLLog("Computer will sleep...");
}

void TVOConnectionWindowController::didWake() {
    TLLog("Computer did wake...");
}

// The user name must equal the local login, ignoring case, and the computer must match by hardware
// address or by host name. A different or missing address doesn't settle it; the host name is
// still tried. Without a current screen the answer is false.
bool TVOConnectionWindowController::isConnectingToSelf(const std::string& username) const {
    const LocalIdentity local =
        environment_.localIdentity ? environment_.localIdentity() : LocalIdentity::current();
    const auto current = screen();
    if (!current) return false;
    const std::string login = TVOASCIILowercased(local.loginName);
    const std::string user = TVOASCIILowercased(username);
    if (const platform::Value* mac = settingsValue(*current, "lastMacAddress");
        mac && mac->isData()) {
        const auto& bytes = mac->asData();
        // The second interface is used only when the first has no address; the two are not both
        // tried.
        const auto ours = local.en0 ? local.en0 : local.en1;
        // The sizes are compared first because std::equal reads as many bytes from our address as
        // the stored one has.
        if (ours && bytes.size() == ours->size() &&
            std::equal(bytes.begin(), bytes.end(), ours->begin()) && user == login)
            return true;
    }
    return user == login && local.isNamedBy(settingsString(*current, "hostname"));
}
