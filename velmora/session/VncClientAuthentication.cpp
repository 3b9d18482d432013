// The security exchange: the synchronous checks of authenticate(), the route (direct or
// through TLS), one method per security type, and the SecurityResult.
#include <algorithm>

#include "velmora/auth/VncAuthentication.h"
#include "velmora/session/VncClient.h"
#include "velmora/session/VncClientSupport.h"
#include "velmora/wire/VncProtocol.h"
#include "velmora/wire/VncReader.h"
#include "velmora/wire/VncText.h"
#include "velmora/wire/VncWriter.h"

namespace velmora {

namespace {

bool offers(const std::vector<uint64_t>& types, uint64_t type) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

bool has(const platform::Dictionary& credentials, const char* key) {
    return credentials.find(key) != credentials.end();
}

}  // namespace

int VncClient::authenticate(uint64_t type, const std::string& password) {
    return authenticate(type, platform::Dictionary{{kVncCredentialsPassword, password}});
}

int VncClient::authenticate(uint64_t type, const std::optional<std::string>& username,
                            const std::optional<std::string>& password) {
    platform::Dictionary credentials;
    if (username) {
        credentials[kVncCredentialsUsername] = *username;
        if (password) credentials[kVncCredentialsPassword] = *password;
    }
    return authenticate(type, credentials);
}

int VncClient::authenticate(uint64_t type, const platform::Dictionary& credentials) {
    const auto offered = supportedAuthentications();
    const bool throughTls = !offers(offered, type) && offers(offered, kVncSecurityTypeTLS);
    if (!offers(offered, type) && !throughTls) return kVncErrorCodeAuthTypeUnsupportedByServer;
    const uint64_t current = state();
    if (current != kVncStateHandshaking && current != kVncStateAwaitingAuthentication)
        return kVncErrorCodeCouldNotReadFromSocket;
    selectedAuthenticationType_ = type;
    switch (type) {
        case kVncSecurityTypeNone:
            break;
        case kVncSecurityTypeVncPassword:
            if (!has(credentials, kVncCredentialsPassword))
                return kVncErrorCodeAuthTypeMissingCredentials;
            break;
        case kVncSecurityTypeAppleDH:
        case kVncSecurityTypeAppleDHGuest:
            if (!has(credentials, kVncCredentialsUsername) ||
                !has(credentials, kVncCredentialsPassword))
                return kVncErrorCodeAuthTypeMissingCredentials;
            // Refused rather than cut: a cut name or password would fail at the server.
            if (!VncAuthenticationAppleDHCredentialFits(
                    credential(credentials, kVncCredentialsUsername)) ||
                !VncAuthenticationAppleDHCredentialFits(
                    credential(credentials, kVncCredentialsPassword)))
                return kVncErrorCodeAuthTypeMissingCredentials;
            break;
        default:
            return kVncErrorCodeAuthTypeUnsupportedByFramework;
    }
    // One exchange per session: a second call would interleave with the first on the wire.
    bool expected = false;
    if (!exchangeStarted_.compare_exchange_strong(expected, true))
        return kVncErrorCodeCouldNotReadFromSocket;
    sessionQueue_->async([self = shared_from_this(), type, throughTls, credentials] {
        self->_performAuthentication(type, throughTls, credentials);
    });
    return kVncErrorCodeNoError;
}

void VncClient::_performAuthentication(uint64_t type, bool throughTls,
                                       platform::Dictionary credentials) {
    if (!_changeState(kVncStateAuthenticating)) return;
    if (throughTls) {
        platform::Value reason;
        int status = _performTlsRoute(type, reason);
        if (status != kVncErrorCodeNoError) {
            _dispatchAsyncError(status, reason);
            return;
        }
    }
    const int32_t variant = protocol();
    // At 3.3 the server has chosen; from 3.7 on the client names its choice.
    if (variant != kVncProtocolVersion33) {
        const uint8_t chosen = static_cast<uint8_t>(type);
        if (!writeMessage({&chosen, 1})) {
            _dispatchAsyncError(kVncErrorCodeCouldNotWriteToSocket);
            return;
        }
    }
    int status;
    switch (type) {
        case kVncSecurityTypeNone:
            // 3.3 and 3.7 send no SecurityResult after None, not even inside TLS; 3.8 does,
            // inside TLS as well.
            if (variant <= kVncProtocolVersion37) {
                _enterConnectedState();
                return;
            }
            status = kVncErrorCodeNoError;
            break;
        case kVncSecurityTypeVncPassword:
            status = _performVncPasswordAuthentication(credentials);
            break;
        case kVncSecurityTypeAppleDH:
        case kVncSecurityTypeAppleDHGuest:
            status = _performAppleDHAuthentication(type, credentials);
            break;
        default:
            status = kVncErrorCodeAuthTypeUnsupportedByFramework;
            break;
    }
    if (status != kVncErrorCodeNoError) {
        _dispatchAsyncError(status);
        return;
    }
    // The SecurityResult may already be buffered.
    if (_changeState(kVncStateAwaitingSecurityResult)) _startHandlingCommands();
}

int VncClient::_performVncPasswordAuthentication(const platform::Dictionary& credentials) {
    auto r = reader();
    auto w = writer();
    if (!r || !w) return kVncErrorCodeCouldNotReadFromSocket;
    return VncAuthenticationPerformVncPassword(*r, *w,
                                               credential(credentials, kVncCredentialsPassword));
}

int VncClient::_handleAuthResult() {
    auto r = reader();
    if (!r) return kVncErrorCodeCouldNotReadFromSocket;
    uint8_t result[4];
    if (!r->readBlocking(sizeof result, result)) return kVncErrorCodeCouldNotReadFromSocket;
    if (vncReadU32(result) == 0) return kVncErrorCodeNoError;
    if (protocol() != kVncProtocolVersion38) return kVncErrorCodeAuthFailure;
    // The failure stands even when its reason cannot be read.
    uint8_t length[4];
    if (!r->readBlocking(sizeof length, length)) return kVncErrorCodeAuthFailure;
    auto text = r->readKeepingHead(vncReadU32(length), kMaxServerTextLength);
    if (!text) return kVncErrorCodeAuthFailure;
    std::lock_guard lock(propertiesMutex_);
    serverAuthenticationErrorMessage_ = VncStringFromLatin1(*text);
    return kVncErrorCodeAuthFailure;
}

}  // namespace velmora
