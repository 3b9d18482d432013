// The connection manager's reports: status texts, the switch to the live view, the error
// sheet and the credentials sheet.
#include <QString>

#include "app/Cloud/TVOUrlConnection.h"
#include "app/Connection/TVOConnectionSettings.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Models/TVOScreen.h"
#include "app/Session/TVOConnectionWindowController.h"
#include "app/Stores/TVOSavedConnectionsController.h"
#include "platform/defaults/UserDefaults.h"

using namespace tvo_connection;

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

std::string screenName(const std::shared_ptr<TVOScreen>& screen) {
    return screen ? screen->name().value_or("") : std::string();
}

}  // namespace

std::string TVOConnectionWindowController::statusTextForVncState(uint64_t state,
                                                                 const std::string& name,
                                                                 bool promptForSessionSharing) {
    switch (state) {
        case 1:
        case 8:
            return format(TVOLocalizedString("STATUS_CONNECTING_TO"), {name});
        case 3:
        case 4:
        case 5:
            return TVOLocalizedString("STATUS_AUTHENTICATING");
        case 6:
            return promptForSessionSharing ? TVOLocalizedString("Screen Sharing Request")
                                           : TVOLocalizedString("STATUS_AUTHENTICATING");
        case 7:
            return TVOLocalizedString("VNC_STATUS_DOWNLOADING");
        case 9:
        case 10:
            return TVOLocalizedString("STATUS_CLOSE_CONN");
        default:
            return {};
    }
}

std::string TVOConnectionWindowController::statusTextForSshState(uint64_t state,
                                                                 const std::string& name) {
    if (state <= 3) return format(TVOLocalizedString("STATUS_SSH_CONN_TO"), {name});
    if (state <= 5) return TVOLocalizedString("STATUS_AUTHENTICATING");
    if (state == 6) return TVOLocalizedString("STATUS_AUTHENTICATED");
    return {};
}

std::string TVOConnectionWindowController::helpAnchorForConnectionError(TVOConnectionError error) {
    switch (error) {
        case 1:
        case 2:
            return "troubleshooting#ssh-ref-unsup";
        case 3:
            return "troubleshooting#ssh-auth";
        case 7:
            return "troubleshooting#unavailable";
        case 8:
            return "troubleshooting#vnc-auth-unsup";
        case 9:
        case 10:
            return "troubleshooting#vnc-auth";
        case 11:
            return "troubleshooting#vnc-refused";
        default:
            return {};
    }
}

void TVOConnectionWindowController::setStatusText(const std::string& text) {
    const std::string title = text.empty() ? TVOLocalizedString("STATUS_CONNECTING") : text;
    view_.setWindowTitle(title);
    view_.setPlaceholderStatus(title);
}

void TVOConnectionWindowController::updateStatusMessageForVncState(
    uint64_t state, const std::shared_ptr<TVOScreen>& screen) {
    const bool prompt = platform::UserDefaults::standard().boolean(kPromptForSessionSharingMacKey);
    setStatusText(statusTextForVncState(state, screenName(screen), prompt));
}

void TVOConnectionWindowController::updateStatusMessageForSshState(
    uint64_t state, const std::shared_ptr<TVOScreen>& screen) {
    setStatusText(statusTextForSshState(state, screenName(screen)));
}

void TVOConnectionWindowController::connectionProgressedTo(int64_t step, int64_t total) {
    view_.setPlaceholderProgress(static_cast<double>(step), static_cast<double>(total));
}

void TVOConnectionWindowController::desktopResolutionChanged(velmora::VncSize,
                                                             const std::shared_ptr<TVOScreen>&) {
    view_.updateDocumentView();
    updateWindowSize();
    updateToolbar();
}

void TVOConnectionWindowController::connectionCompleted(const std::shared_ptr<TVOScreen>& screen) {
    sessionLive_ = true;
    platform::UserDefaults& defaults = platform::UserDefaults::standard();
    useSharedPasteboard_ = defaults.boolean(kUseSharedClipboardMacKey);
    if (defaults.boolean(kSuspendWhenMinimizedKey) && view_.isMiniaturized() && manager_)
        manager_->pause();
    view_.setConnectionViewTakesEvents(true);
    selectRememberedDisplay(screen);
    updateWindowSize();
    updateToolbar();
    updateTitleBar();
    view_.fadeOutPlaceholder();
    const bool secure = manager_ && manager_->isConnectionSecure();
    showUserNotification(format(TVOLocalizedString(secure ? "NOTIF_SECURELY_CONNECTED_FORMAT"
                                                          : "NOTIF_CONNECTED_FORMAT"),
                                {screenName(screen)}),
                         TVOLocalizedString("STATUS_CONNECTED"));
    updateWindowInfo(screen);
    view_.showConnectionView(screen);
    if (delegate_) delegate_->connectionChangedState(*this, 1);
    view_.showAndMakeKey();
}

void TVOConnectionWindowController::showUserNotification(const std::string& informativeText,
                                                         const std::string& title) {
    view_.deliverNotification(title, informativeText);
}

void TVOConnectionWindowController::showConnectionErrorWithTitle(
    const std::string& title, const std::string& message, const std::shared_ptr<TVOScreen>& screen,
    TVOConnectionError connectionError) {
    TVOAlertSpec alertSpec;
    alertSpec.style = TVOAlertSpec::Style::Warning;
    alertSpec.messageText = q(title);
    std::string informative = TVOLocalizedString(message);
    const std::string anchor = helpAnchorForConnectionError(connectionError);
    if (!anchor.empty())
        informative += "\n\n" + TVOLocalizedString("STR_APPEND_HELP_BUTTON_MORE_INFO");
    alertSpec.informativeText = q(informative);
    alertSpec.buttons = {q(TVOLocalizedString("STR_RETRY")), q(TVOLocalizedString("STR_CANCEL"))};

    waitUntilClosingWindow_ = true;
    closeConnection();

    // A wrong password must not be offered again; a network failure keeps what was saved.
    if (screen && (connectionError == kTVOConnectionErrorVNCAuthentication ||
                   connectionError == kTVOConnectionErrorVNCPermission))
        forgetStoredCredentials(screen);

    if (!connectingFromURL_ && !connectingAsGuest_)
        alertSpec.buttons << q(TVOLocalizedString("STR_SETTINGS"));

    std::weak_ptr<bool> alive = alive_;
    view_.showAlert(alertSpec, anchor, [this, alive, screen](int code) {
        if (!alive.lock() || !*alive.lock() || closed_) return;
        if (code == kAlertFirstButtonReturn) {
            waitUntilClosingWindow_ = false;
            connectToScreen(screen, connectingAsGuest_);
            return;
        }
        if (code == kAlertFirstButtonReturn + 2 && environment_.showSettingsForScreen)
            environment_.showSettingsForScreen(screen);
        view_.closeWindow();
    });
}

void TVOConnectionWindowController::forgetStoredCredentials(
    const std::shared_ptr<TVOScreen>& screen) {
    std::string url = settingsString(*screen, "createdFromURLSchemeKey");
    if (url.empty()) url = settingsString(*screen, "hostname");
    if (url.empty()) return;
    const std::string username = TVOUrlConnection::usernameForUrl(url);
    // The keyring item is found by URL and user name: delete it while the name is known.
    const std::optional<std::string> password = TVOUrlConnection::passwordForUrl(url, username);
    if (password) {
        TVOUrlConnection::setPassword(std::nullopt, url, username);
        screen->settings()["tempPassword"] = std::string();
        screen->setPassword(std::nullopt);
    }
    if (!username.empty()) {
        screen->settings()["username"] = std::string();
        TVOUrlConnection::setUsername(std::nullopt, url);
    }
}

void TVOConnectionWindowController::authenticationRequestedWithMessage(
    const std::string& message, TVOAuthenticationPromptType type, bool askUsername,
    bool askPassword, AuthenticationCompletion completion) {
    const auto current = screen();
    TVOCredentialsRequest request;
    request.details = message;
    request.requiresUsername = askUsername;
    if (current && current->isMacintosh() && type == kTVOAuthenticationPromptVnc)
        request.requiresUsername = settingsString(*current, "username").empty() || askUsername;
    request.requiresPassword = askPassword;
    view_.setPlaceholderProgress(-1, -1);

    std::weak_ptr<bool> alive = alive_;
    view_.showCredentialsSheet(request, [this, alive, current, type, request,
                                         completion](const TVOCredentialsAnswer& answer) {
        if (!alive.lock() || !*alive.lock()) return;
        authUsername_ = answer.username;
        authPassword_ = answer.password;
        if (isConnectingToSelf(authUsername_)) {
            TVOAlertSpec alertSpec;
            alertSpec.style = TVOAlertSpec::Style::Critical;
            alertSpec.messageText = q(TVOLocalizedString("IM_SORRY_DAVE"));
            alertSpec.informativeText = q(TVOLocalizedString("CANNOT_CONNECT_TO_SELF_W_SAME_USR"));
            alertSpec.buttons = {q(TVOLocalizedString("STR_OK"))};
            view_.showAlert(alertSpec, {},
                            [completion](int) { completion(std::nullopt, std::nullopt, true); });
            return;
        }
        const bool accepted = answer.returnCode == SheetCode::Ok;
        if (accepted && answer.saveCredentials && current)
            storeCredentials(current, type, request.requiresUsername, answer);
        if (environment_.saveSavedConnections)
            environment_.saveSavedConnections();
        else if (auto saved = TVOSavedConnectionsController::sharedInstance())
            saved->save();
        std::optional<std::string> username;
        if (request.requiresUsername) username = answer.username;
        completion(username, answer.password, !accepted);
        if (!accepted && !closed_) view_.closeWindow();
    });
}

void TVOConnectionWindowController::storeCredentials(const std::shared_ptr<TVOScreen>& screen,
                                                     TVOAuthenticationPromptType type,
                                                     bool askUsername,
                                                     const TVOCredentialsAnswer& answer) {
    const std::string username = askUsername ? answer.username : std::string();
    if (isURLScreen(*screen)) {
        const std::string url = settingsString(*screen, "createdFromURLSchemeKey");
        TVOUrlConnection::setUsername(username, url);
        TVOUrlConnection::setPassword(answer.password, url, username);
        return;
    }
    if (type == kTVOAuthenticationPromptSsh) {
        if (askUsername) screen->settings()["sshUsername"] = answer.username;
        screen->setSshPassword(answer.password);
        return;
    }
    if (askUsername) screen->settings()["username"] = answer.username;
    screen->setPassword(answer.password);
    const std::string host = settingsString(*screen, "hostname");
    TVOUrlConnection::setUsername(username, host);
    TVOUrlConnection::setPassword(answer.password, host, username);
}

void TVOConnectionWindowController::sessionSharingRequested(const std::string& username,
                                                            const std::string& hostname,
                                                            SessionSharingCompletion completion) {
    if (!platform::UserDefaults::standard().boolean(kPromptForSessionSharingMacKey)) {
        completion(false, false);
        return;
    }
    TVOAlertSpec alertSpec;
    alertSpec.style = TVOAlertSpec::Style::Informational;
    alertSpec.messageText = q(TVOLocalizedString("Screen Sharing"));
    alertSpec.informativeText =
        q(format(TVOLocalizedString("ASK_PERMISSION_TO_SHARE_DISPLAY"), {username, hostname}));
    alertSpec.buttons = {q(TVOLocalizedString("LOG_IN_AS_YOURSELF")),
                         q(TVOLocalizedString("ASK_SHARING_PERMISSION")),
                         q(TVOLocalizedString("STR_CANCEL"))};
    view_.setPlaceholderProgress(-1, -1);
    std::weak_ptr<bool> alive = alive_;
    view_.showAlert(alertSpec, {}, [this, alive, completion](int code) {
        if (code == kAlertFirstButtonReturn) return completion(false, false);
        if (code == kAlertFirstButtonReturn + 1) return completion(true, false);
        completion(false, true);
        if (alive.lock() && *alive.lock() && !closed_) closeConnection();
    });
}
