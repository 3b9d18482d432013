// The security type and the credentials a session answers its server with.
#include <algorithm>

#include "app/Connection/TVOConnectionManager.h"
#include "app/Connection/TVOConnectionSettings.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Models/TVOScreen.h"
#include "logging/TLLog.h"
#include "velmora/session/VncError.h"
#include "velmora/session/VncTypes.h"

using namespace tvo_connection;
using platform::Value;

namespace {

// "authType" 4 stands for a guest attempt here, whatever the setting holds.
constexpr int64_t kGuestChoice = 4;
// VNC password authentication keys its DES challenge with at most eight characters, so
// authenticate() cuts a longer password to this length, counted in UTF-16 units.
constexpr size_t kVncPasswordLength = 8;

// The first `count` UTF-16 units of `text` (never a half of a pair or of a UTF-8 sequence).
std::string firstUtf16Units(const std::string& text, size_t count) {
    size_t units = 0;
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length of the UTF-8 sequence. Only a four-byte sequence needs a
        // surrogate pair, so it counts as two units.
        const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const size_t needed = length == 4 ? 2 : 1;
        // Stops before a character that would not fit whole. With a count of 8, seven ASCII
        // letters followed by an emoji give 7 + 2 = 9, so only the seven letters are kept.
        if (units + needed > count) break;
        units += needed;
        i += length;
    }
    // A sequence cut short at the end of the text can carry i past the size, hence the clamp.
    return text.substr(0, std::min(i, text.size()));
}

}  // namespace

// Picks credentials by "authType" and then either calls authenticate() at once or asks through
// promptForVNCCredentials(), whose completion calls authenticate() later. Without a screen or a
// client it does nothing.
void TVOConnectionManager::authenticateForVNCSession() {
    if (!screen_ || !vncClient_) return;
    const int64_t type = connectAsMacGuest_ ? kGuestChoice : settingsInteger(*screen_, "authType");
    std::optional<std::string> username = settingsString(*screen_, "username");
    std::optional<std::string> password = screen_->password();
    TLLog("VNC authentication requested");
    const bool urlScreen = tvo_connection::isURLScreen(*screen_);
    auto tempPassword = [&]() -> std::optional<std::string> {
        const Value* temp = settingsValue(*screen_, "tempPassword");
        if (!temp || !(temp->isString() || temp->isNumber())) return std::nullopt;
        return temp->stringValue();
    };

    if (type == kTVOAuthTypeMacUser) {
        // For a URL screen that names a user, the temporary password replaces the stored one even
        // when it is missing, and a missing one leads to the prompt below.
        if (urlScreen && nonEmpty(username)) password = tempPassword();
        // The SSH login is reused when the screen names no user or the same user. Its password is
        // taken only if none is known yet, both host names are equal and no SSH key is set. For
        // example, an empty user name after an SSH login as "anna" with a password, under those
        // conditions, authenticates as "anna" without a prompt.
        if ((!nonEmpty(username) && nonEmpty(usernameFromSSHSession_)) ||
            (nonEmpty(usernameFromSSHSession_) && username == usernameFromSSHSession_)) {
            username = usernameFromSSHSession_;
            if (!password && nonEmpty(passwordFromSSHSession_) && screen_->hostnamesAreEqual() &&
                !nonEmpty(screen_->sshKey()))
                password = passwordFromSSHSession_;
        }
        // Here a password that is set but empty is sent as it stands; only a missing one causes a
        // prompt. The VNC branch below differs and prompts for both.
        if (nonEmpty(username) && password) {
            authenticate(velmora::kVncSecurityTypeAppleDH, username, password);
        } else if (nonEmpty(username)) {
            promptForVNCCredentials(velmora::kVncSecurityTypeAppleDH, username, password, false,
                                    true);
        } else {
            // The user name is always asked for here, the password only if none is held. A held
            // one is passed along, and the completion falls back to it.
            promptForVNCCredentials(velmora::kVncSecurityTypeAppleDH, username, password, true,
                                    !nonEmpty(password));
        }
        return;
    }
    if (type == kTVOAuthTypeVnc) {
        if (urlScreen) password = tempPassword();
        if (nonEmpty(password))
            authenticate(velmora::kVncSecurityTypeVncPassword, username, password);
        else
            promptForVNCCredentials(velmora::kVncSecurityTypeVncPassword, username, password, false,
                                    true);
        return;
    }
    if (type == kTVOAuthTypeNone) {
        authenticate(velmora::kVncSecurityTypeNone, username, std::string());
        return;
    }
    if (type == kGuestChoice) {
        authenticate(velmora::kVncSecurityTypeAppleDHGuest, std::string(), std::string());
        return;
    }
    // Any other "authType" value is answered as no authentication, for which authenticate() drops
    // both credentials.
    authenticate(velmora::kVncSecurityTypeNone, username, password);
}

void TVOConnectionManager::promptForVNCCredentials(uint64_t rfbType,
                                                   const std::optional<std::string>& username,
                                                   const std::optional<std::string>& password,
                                                   bool askUsername, bool askPassword) {
    std::string message = TVOLocalizedString("SS_AUTH_MESSAGE_FULL");
    // The full message stays when the user name is asked for too. A password-only prompt takes its
    // text from the screen's setting, not from rfbType.
    if (!askUsername) {
        const int64_t setting = settingsInteger(*screen_, "authType");
        if (setting == kTVOAuthTypeMacUser)
            message = formatWith(TVOLocalizedString("SS_AUTH_MESSAGE_PWD"), username.value_or(""));
        else if (setting == kTVOAuthTypeVnc)
            message = TVOLocalizedString("VNC_AUTH_MESSAGE_PWD");
    }
    if (!delegate_) return;
    delegate_->authenticationRequestedWithMessage(
        message, kTVOAuthenticationPromptVnc, askUsername, askPassword,
        [weak = weak_from_this(), weakClient = std::weak_ptr<TVOVncConnection>(vncClient_), rfbType,
         username, password](const std::optional<std::string>& typedUser,
                             const std::optional<std::string>& typedPassword, bool cancelled) {
            auto manager = weak.lock();
            auto client = weakClient.lock();
            if (!manager || !client || manager->vncClient_ != client) return;
            if (cancelled) {
                manager->closeAllConnections();
                return;
            }
            // A missing text falls back to the value known before the prompt, whereas an empty
            // typed text counts as an answer and replaces it.
            manager->authenticate(rfbType, typedUser ? typedUser : username,
                                  typedPassword ? typedPassword : password);
        });
}

int64_t TVOConnectionManager::authenticate(uint64_t type,
                                           const std::optional<std::string>& username,
                                           const std::optional<std::string>& password) {
    // With no client left, the caller gets the already-closed code and the delegate hears nothing.
    if (!vncClient_) return velmora::kVncErrorCodeAlreadyClosed;
    // A refused type closes first, and the delegate may let go of the manager on the close.
    const auto keepAlive = weak_from_this().lock();
    int64_t status = 0;
    switch (type) {
        case velmora::kVncSecurityTypeNone:
            status = vncClient_->authenticate(type, std::nullopt, std::string());
            break;
        case velmora::kVncSecurityTypeVncPassword:
            status = vncClient_->authenticate(
                type, std::nullopt, firstUtf16Units(password.value_or(""), kVncPasswordLength));
            break;
        case velmora::kVncSecurityTypeAppleDH:
            status = vncClient_->authenticate(type, username.value_or(""), password.value_or(""));
            break;
        case velmora::kVncSecurityTypeAppleDHGuest:
            status = vncClient_->authenticate(type, std::string(), std::string());
            break;
        default:
            break;
    }
    TLLog("Authenticating  (%d). Username: %@", static_cast<int>(type),
          username.value_or("(null)").c_str());
    // A nonzero status means the client refused the request. The connections are closed first,
    // then the failure is reported.
    if (status != 0) {
        closeAllConnections();
        const std::optional<std::string> name =
            TVOScreen::authTypeFromValue(settingsInteger(*screen_, "authType"));
        // Tested only now because the close above can call out to the owner, which may clear the
        // delegate.
        if (delegate_)
            delegate_->showConnectionErrorWithTitle(
                TVOLocalizedString("VNC_ERROR"),
                formatWith(TVOLocalizedString("VNC_AUTH_PROTOCOL_NOT_SUPPORTED_FMT"),
                           name.value_or("(null)")),
                screen_, kTVOConnectionErrorVNCAuthNotSupported);
    }
    return status;
}
