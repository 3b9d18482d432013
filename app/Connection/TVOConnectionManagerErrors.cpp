// Failures of the session and of the SSH connection as titled, localised messages.
#include "app/Connection/TVOConnectionManager.h"
#include "app/Connection/TVOConnectionSettings.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Models/TVOScreen.h"
#include "logging/TLLog.h"
#include "velmora/session/VncError.h"
#include "velmora/session/VncTypes.h"

using namespace tvo_connection;
using platform::Error;
using platform::Value;

namespace {

std::string reasonText(const Error& error) {
    const Value* reason = error.userInfo().find(velmora::kVncErrorReasonKey);
    if (!reason || !reason->isString() || reason->asString().empty()) return "N/A";
    return reason->asString();
}

std::string underlyingText(const Error& error) {
    return error.underlyingError() ? error.underlyingError()->localizedDescription() : "N/A";
}

}  // namespace

void TVOConnectionManager::reportError(const std::string& title, const std::string& message,
                                       TVOConnectionError connectionError) {
    if (delegate_)
        delegate_->showConnectionErrorWithTitle(title, message, screen_, connectionError);
}

void TVOConnectionManager::vncClientErrorOccured(const Error& error) {
    const int64_t code = error.code();
    if (code == velmora::kVncErrorCodeCouldNotReadFromSocket ||
        code == velmora::kVncErrorCodeCouldNotWriteToSocket) {
        if (vncSessionWasLive_) return sessionLostWhileLive();
        // Before the session stood, a silent or vanished server is a failed attempt: the
        // window would otherwise wait for ever.
    }
    std::string message;
    TVOConnectionError connectionError = kTVOConnectionErrorVNCRefused;
    const std::string username = screen_ ? settingsString(*screen_, "username") : std::string();
    switch (code) {
        case velmora::kVncErrorCodeCouldNotReadFromSocket:
        case velmora::kVncErrorCodeCouldNotWriteToSocket:
            message = TVOLocalizedString("VNC_SERVER_NOT_RESPONDING");
            connectionError = kTVOConnectionErrorVNCUnavailable;
            break;
        case velmora::kVncErrorCodeAuthFailure:
            if (connectAsMacGuest_) {
                message = formatWith(TVOLocalizedString("SCREEN_SHARING_REQUEST_DENIED"),
                                     screen_ ? screen_->name().value_or("") : "");
                connectionError = kTVOConnectionErrorScreenSharingDenied;
            } else if (!username.empty() && waitingForSessionSharingAuthorization_) {
                waitingForSessionSharingAuthorization_ = false;
                message = formatWith(TVOLocalizedString("SCREEN_SHARING_REQUEST_DENIED"),
                                     vncClient_ ? vncClient_->sharedSessionUsername() : "");
                connectionError = kTVOConnectionErrorScreenSharingDenied;
            } else if (!username.empty()) {
                message =
                    formatWith(TVOLocalizedString("VNC_USER_DOESNT_HAVE_PERMISSION"), username);
                connectionError = kTVOConnectionErrorVNCPermission;
            } else {
                message = TVOLocalizedString("VNC_NO_ACCESS_OR_INCORRECT_PASSWORD");
                connectionError = kTVOConnectionErrorVNCAuthentication;
            }
            break;
        case velmora::kVncErrorCodeAuthTypeMissingCredentials:
            message = TVOLocalizedString("VNC_WRONG_USERNAME_OR_PWD");
            connectionError = kTVOConnectionErrorVNCAuthentication;
            break;
        case velmora::kVncErrorCodeStreamError:
            if (error.underlyingError())
                message = TVOLocalizedString(error.underlyingError()->localizedDescription());
            connectionError = kTVOConnectionErrorVNCUnavailable;
            break;
        default:
            message = TVOLocalizedString("VNC_REFUSED_CONNECTION");
            connectionError = kTVOConnectionErrorVNCRefused;
            break;
    }
    if (message.empty()) {
        message = TVOLocalizedString("VNC_UNKNOWN_ERROR");
        connectionError = kTVOConnectionErrorVNCUnknown;
    }
    const std::string formatted = formattedErrorMessage(message, code);
    TLLog("VNC Error (%ld): %@\nReason: %@\nNSUnderlyingErrorKey: %@", static_cast<long>(code),
          formatted.c_str(), reasonText(error).c_str(), underlyingText(error).c_str());
    reportError(TVOLocalizedString("VNC_ERROR"), formatted, connectionError);
    closeAllConnections();
}

// A live session whose connection broke: the server is gone as if it had closed the
// session, so the window's reconnect logic runs.
void TVOConnectionManager::sessionLostWhileLive() {
    TLLog("Vnc Connection disc by remote: YES - connection lost");
    if (vncClient_) vncClient_->setRenderingDelegate({});
    const bool hadSSH = sshClient_ != nullptr;
    closeSshConnection();
    if (!hadSSH && delegate_) delegate_->connectionClosed(*this, screen_, true);
}

void TVOConnectionManager::handleSSHError(const Error& error) {
    const int64_t code = error.code();
    std::string message;
    TVOConnectionError connectionError = kTVOConnectionErrorSSHNotSupported;
    switch (code) {
        case kSSHErrorConnectionRefused:
            message = error.underlyingError()
                          ? TVOLocalizedString(error.underlyingError()->localizedDescription())
                          : TVOLocalizedString("SSH_REFUSED_CONNECTION");
            connectionError = kTVOConnectionErrorSSHRefused;
            break;
        case kSSHErrorAuthenticationFailed:
            message = TVOLocalizedString("SSH_COULD_NOT_AUTHENTICATE");
            connectionError = kTVOConnectionErrorSSHAuthentication;
            break;
        case kSSHErrorConnectionClosed:
            message = TVOLocalizedString("SSH_CLOSED_CONNECTION");
            connectionError = kTVOConnectionErrorSSHClosed;
            break;
        case kSSHErrorServerClosedConnection:
            message = TVOLocalizedString("SSH_SERVER_CLOSED_CONNECTION");
            connectionError = kTVOConnectionErrorSSHServerClosed;
            break;
        case kSSHErrorHostKeyMismatch: {
            // Name the mismatch: which server, what it shows now, where the old key is kept.
            const Value* host = error.userInfo().find(kSSHErrorHostKey);
            const Value* fingerprint = error.userInfo().find(kSSHErrorFingerprintKey);
            const Value* file = error.userInfo().find(kSSHErrorKnownHostsFileKey);
            message = TVOLocalizedString("SSH_HOST_KEY_CHANGED");
            message = formatWith(message, host && host->isString() ? host->asString() : "");
            message = formatWith(
                message, fingerprint && fingerprint->isString() ? fingerprint->asString() : "");
            message = formatWith(message, file && file->isString() ? file->asString() : "");
            break;
        }
        case kSSHErrorTunnelFailed:
            message = TVOLocalizedString("SSH_TUNNEL_FAILED");
            if (const std::string detail = error.localizedFailureReason(); !detail.empty())
                message += " " + detail;
            else if (const Value* description =
                         error.userInfo().find(platform::NSLocalizedDescriptionKey);
                     description && description->isString())
                message += " " + description->asString();
            break;
        default:
            message = TVOLocalizedString("SSH_NOT_SUPPORTED");
            break;
    }
    if (message.empty()) {
        message = TVOLocalizedString("SSH_UNKNOWN_ERROR");
        connectionError = kTVOConnectionErrorSSHUnknown;
    }
    const std::string formatted = formattedErrorMessage(message, code);
    TLLog("SSH Error (%ld): %@\nReason: %@\nNSUnderlyingErrorKey: %@", static_cast<long>(code),
          formatted.c_str(), reasonText(error).c_str(), underlyingText(error).c_str());
    reportError(TVOLocalizedString("SSH_ERROR"), formatted, connectionError);
}
