// The SSH tunnel road: the SSH connection, its login with a key or a password (asking the
// delegate for what is missing), and the VNC session over the tunnel.
#include <unistd.h>

#include "app/Connection/TVOConnectionManager.h"
#include "app/Connection/TVOConnectionSettings.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Models/TVOScreen.h"
#include "logging/TLLog.h"

using namespace tvo_connection;
using platform::Value;

namespace {

constexpr int64_t kDefaultSSHPort = 22;
constexpr int64_t kDefaultVNCPort = 5900;

std::string osVersionOf(const TVOScreen& screen) {
    const Value mapping = screen.remoteHotKeysMapping();
    if (mapping.isDictionary())
        if (const Value* version = mapping.find("osversion"))
            if (version->isString() || version->isNumber()) return version->stringValue();
    return "N/A";
}

}  // namespace

bool TVOConnectionManager::isConnectionSecure() const {
    return sshClient_ && sshClient_->state() < kSSHClientStateClosed;
}

bool TVOConnectionManager::startSSHSession(const std::shared_ptr<TVOScreen>& screen) {
    sshClient_ = factory_->makeSSHClient();
    sshClient_->setDelegate(std::static_pointer_cast<SSHClientDelegate>(shared_from_this()));
    connectionIsRemote_ = false;
    const bool candidateRemote = tvo_connection::isURLScreen(*screen) ||
                                 (!isScreenAvailableLocally() && factory_->signedIn());
    std::string host;
    int64_t port = kDefaultSSHPort;
    if (candidateRemote) {
        host = settingsString(*screen, "remoteHostname");
        if (settingsInteger(*screen, "remotePort") > 0) {
            port = settingsInteger(*screen, "remotePort");
            connectionIsRemote_ = true;
        } else if (settingsInteger(*screen, "sshPort") > 0) {
            port = settingsInteger(*screen, "sshPort");
        }
    } else if (settingsInteger(*screen, "sshPort") > 0) {
        port = settingsInteger(*screen, "sshPort");
    }
    if (host.empty()) {
        host = settingsString(*screen, "sshHost");
        if (host.empty()) host = settingsString(*screen, "hostname");
    }
    if (tvo_connection::isURLScreen(*screen)) {
        host = settingsString(*screen, "sshHost");
        port = settingsInteger(*screen, "sshPort");
    }
    TLLog("Starting SSH Session %@:%@ (%@):\n%@\nOS version:%@", host.c_str(),
          std::to_string(port).c_str(), candidateRemote ? "Remote" : "Local",
          maskedSettingsDescription(screen->settings()).c_str(), osVersionOf(*screen).c_str());
    const std::optional<uint16_t> validated = validPort(port > 0 ? port : kDefaultSSHPort);
    if (!validated) {
        // Cut to 16 bits it would name some other port.
        TLLog("Refusing SSH port %ld: not in 1-65535", static_cast<long>(port));
        sshClient_->setDelegate({});
        sshClient_.reset();
        return false;
    }
    platform::Data mac;
    if (const Value* value = settingsValue(*screen, "lastMacAddress"); value && value->isData())
        mac = value->asData();
    sshClient_->connectToHost(host, *validated, mac);
    return true;
}

void TVOConnectionManager::sshClientChangedFromState(SSHClient& client, uint64_t oldState,
                                                     uint64_t newState) {
    if (&client != sshClient_.get()) return;  // an earlier attempt's client
    if (delegate_) delegate_->updateStatusMessageForSshState(newState, screen_);
    TLLog("SSH States: Old: %d New: %d", static_cast<int>(oldState), static_cast<int>(newState));
    switch (newState) {
        case kSSHClientStateWaitingForUsername:
        case kSSHClientStateWaitingForAuthentication:
            authenticateForSSHSession();
            break;
        case kSSHClientStateClosed: {
            TLLog("SSH Connection disc by remote: kSSHClientStateClosed");
            // A close this side asked for is no disconnection by the remote computer, even
            // from an authenticated connection.
            const bool remote =
                oldState > kSSHClientStateWaitingForAuthentication && !closingLocally_;
            if (delegate_) delegate_->connectionClosed(*this, screen_, remote);
            break;
        }
        case kSSHClientStateFailed: {
            if (oldState == kSSHClientStateFailed) break;
            const std::optional<platform::Error> error = sshClient_->lastError();
            handleSSHError(error.value_or(platform::Error(kSSHErrorDomain, 0)));
            closeAllConnections();
            TLLog("SSH Connection Error: %@", error ? error->description().c_str() : "(none)");
            break;
        }
        default:
            break;
    }
}

void TVOConnectionManager::authenticateForSSHSession() {
    if (!screen_ || !sshClient_) return;
    if (const std::optional<std::string> key = screen_->sshKey(); nonEmpty(key))
        return authenticateForSSHSessionWithKey(*key);
    TLLog("SSH authentication requested");
    std::string user = settingsString(*screen_, "sshUsername");
    if (user.empty()) user = settingsString(*screen_, "username");
    const uint64_t state = sshClient_->state();
    if (!user.empty() && state == kSSHClientStateWaitingForUsername) {
        usernameFromSSHSession_ = user;
        sshClient_->loginWithUsername(user);
        return;
    }
    std::optional<std::string> password = screen_->sshPassword();
    if (!nonEmpty(password) && screen_->hostnamesAreEqual() && screen_->usernamesAreEqual())
        password = screen_->password();
    if (tvo_connection::isURLScreen(*screen_)) {
        const Value* temp = settingsValue(*screen_, "tempPassword");
        password = temp && temp->isString() ? std::optional(temp->asString()) : std::nullopt;
    }
    if (!nonEmpty(password) && user == settingsString(*screen_, "username") &&
        screen_->hostnamesAreEqual())
        password = screen_->password();
    if (!nonEmpty(password) && nonEmpty(passwordFromSSHSession_))
        password = passwordFromSSHSession_;
    if (nonEmpty(password) && state == kSSHClientStateWaitingForAuthentication) {
        passwordFromSSHSession_ = password;
        sshClient_->authenticateWithPassword(*password);
        return;
    }
    const std::string message = !user.empty() && !nonEmpty(password)
                                    ? formatWith(TVOLocalizedString("SSH_AUTH_MESSAGE_PWD"), user)
                                    : TVOLocalizedString("SSH_AUTH_MESSAGE_FULL");
    if (!delegate_) return;
    delegate_->authenticationRequestedWithMessage(
        message, kTVOAuthenticationPromptSsh, user.empty(), !nonEmpty(password),
        [weak = weak_from_this(), weakClient = std::weak_ptr<SSHClient>(sshClient_)](
            const std::optional<std::string>& username, const std::optional<std::string>& typed,
            bool cancelled) {
            auto manager = weak.lock();
            auto client = weakClient.lock();
            if (!manager || !client || manager->sshClient_ != client) return;
            if (cancelled) {
                manager->closeAllConnections();
                return;
            }
            if (nonEmpty(username)) manager->usernameFromSSHSession_ = username;
            manager->passwordFromSSHSession_ = typed;
            if (client->state() == kSSHClientStateWaitingForAuthentication) {
                if (typed) client->authenticateWithPassword(*typed);
            } else if (manager->usernameFromSSHSession_) {
                client->loginWithUsername(*manager->usernameFromSSHSession_);
            }
        });
}

void TVOConnectionManager::authenticateForSSHSessionWithKey(const std::string& key) {
    std::string user = settingsString(*screen_, "sshUsername");
    if (user.empty()) user = settingsString(*screen_, "username");
    // A user name typed at the key prompt stays when the settings name none.
    if (!user.empty()) usernameFromSSHSession_ = user;
    TLLog("SSH with Key authentication requested");
    const uint64_t state = sshClient_->state();
    const bool plainKey = SSHKeyValidation::isPrivateKeyValidWithoutPassphrase(key);
    if (state == kSSHClientStateWaitingForUsername) {
        passwordFromSSHKey_ = screen_->sshPassword();
        if (!user.empty() &&
            (plainKey || (nonEmpty(passwordFromSSHKey_) &&
                          SSHKeyValidation::isPrivateKeyValid(key, *passwordFromSSHKey_)))) {
            sshClient_->loginWithUsername(user);
            return;
        }
        const bool askUsername = user.empty();
        const bool askPassword = !plainKey;
        const std::string message = askUsername && askPassword
                                        ? TVOLocalizedString("SSH_KEY_AUTH_FULL")
                                    : askUsername ? TVOLocalizedString("SSH_KEY_AUTH_USERNAME")
                                                  : TVOLocalizedString("SSH_KEY_AUTH_PWD");
        if (!delegate_) return;
        delegate_->authenticationRequestedWithMessage(
            message, kTVOAuthenticationPromptSsh, askUsername, askPassword,
            [weak = weak_from_this(), weakClient = std::weak_ptr<SSHClient>(sshClient_), key,
             askUsername, plainKey](const std::optional<std::string>& username,
                                    const std::optional<std::string>& passphrase, bool cancelled) {
                auto manager = weak.lock();
                auto client = weakClient.lock();
                if (!manager || !client || manager->sshClient_ != client) return;
                if (cancelled) {
                    manager->closeAllConnections();
                    return;
                }
                if (askUsername) manager->usernameFromSSHSession_ = username;
                manager->passwordFromSSHKey_ =
                    nonEmpty(passphrase) ? passphrase : manager->screen_->sshPassword();
                if (nonEmpty(manager->passwordFromSSHKey_) && !plainKey &&
                    !SSHKeyValidation::isPrivateKeyValid(key, *manager->passwordFromSSHKey_)) {
                    if (manager->delegate_)
                        manager->delegate_->showConnectionErrorWithTitle(
                            TVOLocalizedString("SSH_ERROR"),
                            TVOLocalizedString("SSH_COULD_NOT_AUTHENTICATE"), manager->screen_,
                            kTVOConnectionErrorSSHAuthentication);
                    return;
                }
                if (nonEmpty(manager->usernameFromSSHSession_))
                    client->loginWithUsername(*manager->usernameFromSSHSession_);
            });
        return;
    }
    if (state >= kSSHClientStateWaitingForAuthentication) {
        if (plainKey)
            sshClient_->authenticateWithKey(key);
        else
            sshClient_->authenticateWithKey(key, passwordFromSSHKey_.value_or(""));
    }
}

void TVOConnectionManager::sshClientAuthenticationResult(SSHClient& client, bool success,
                                                         const SSHCredential&) {
    if (&client != sshClient_.get()) return;
    if (success) return startSecureVncSession();
    closingLocally_ = true;
    sshClient_->close();
    handleSSHError(platform::Error(kSSHErrorDomain, kSSHErrorAuthenticationFailed));
}

void TVOConnectionManager::startSecureVncSession() {
    const int64_t configured = settingsInteger(*screen_, "port");
    const int64_t port = configured >= 1 ? configured : kDefaultVNCPort;
    const std::string host = settingsString(*screen_, "hostname");
    const std::optional<uint16_t> validated = validPort(port);
    if (!validated) {
        tunnelReady(
            -1, platform::Error(kSSHErrorDomain, kSSHErrorTunnelFailed,
                                Value(platform::Dictionary{{platform::NSLocalizedDescriptionKey,
                                                            "The VNC port " + std::to_string(port) +
                                                                " is not in 1-65535."}})));
        return;
    }
    sshClient_->createTunnel(
        host, *validated,
        [weak = weak_from_this(), weakClient = std::weak_ptr<SSHClient>(sshClient_), host, port](
            int fd, const std::optional<platform::Error>& error) {
            auto manager = weak.lock();
            auto client = weakClient.lock();
            if (!manager || !client || manager->sshClient_ != client) {
                if (fd >= 0) ::close(fd);
                return;
            }
            if (fd >= 0)
                TLLog("Starting VNC session via SSH: %@:port: %ld)", host.c_str(),
                      static_cast<long>(port));
            manager->tunnelReady(fd, error);
        });
}

void TVOConnectionManager::tunnelReady(int fd, const std::optional<platform::Error>& error) {
    if (fd >= 0) {
        setupVNCSession();
        if (vncClient_->connectWithDescriptor(fd) == 0) return;
        ::close(fd);
    }
    // The tunnel could not carry a session: say so rather than leave the window waiting.
    handleSSHError(error.value_or(platform::Error(kSSHErrorDomain, kSSHErrorTunnelFailed)));
    closeAllConnections();
}

void TVOConnectionManager::sshClientTunnelClosed(SSHClient& client, const SSHTunnel&,
                                                 const std::optional<platform::Error>&) {
    if (&client != sshClient_.get()) return;
    sshClient_->close();
    if (vncClient_) vncClient_->close();
}

void TVOConnectionManager::sshClientTunnelConnectionClosed(
    SSHClient& client, const SSHTunnel& tunnel, const std::optional<platform::Error>& reason) {
    sshClientTunnelClosed(client, tunnel, reason);
}

void TVOConnectionManager::sshClientReceivedMacAddress(SSHClient& client,
                                                       const velmora::WolMacAddress& mac) {
    if (&client != sshClient_.get() || !screen_) return;
    screen_->settings()["lastMacAddress"] = platform::Data(mac.begin(), mac.end());
}
