// The server-message loop: one pass per burst of arriving bytes, on the session queue, with
// one handler per server message. A pass lasts as long as bytes keep arriving.
#include <cstdio>
#include <cstring>

#include "velmora/session/VncClient.h"
#include "velmora/session/VncClientDelegate.h"
#include "velmora/wire/VncLog.h"
#include "velmora/wire/VncProtocol.h"
#include "velmora/wire/VncReader.h"

namespace velmora {

namespace {

constexpr uint8_t kKeepalivePrefix[7] = {0x14, 0x00, 0x00, 0x04, 0x00, 0x01, 0x00};
constexpr uint8_t kKeepaliveClipboardAvailable = 2;
constexpr uint8_t kKeepaliveSendPasteboard = 3;
constexpr uint8_t kKeepaliveNothing = 4;
// How long a pass waits for more of the stream before it ends.
constexpr double kPassPatience = 0.010;

}  // namespace

void VncClient::_startHandlingCommands() {
    sessionQueue_->async([self = shared_from_this()] { self->runMessageLoopPass(); });
}

void VncClient::runMessageLoopPass() {
    auto r = reader();
    if (!r) return;
    // While the pass lasts the session reads the socket itself; at its end the transport
    // watches it again.
    struct Pulls {
        VncReader& reader;
        explicit Pulls(VncReader& r) : reader(r) { reader.beginConsumerPulls(); }
        ~Pulls() { reader.endConsumerPulls(); }
    } pulls(*r);
    if (r->bytesAvailableAfterPull() == 0) return;
    for (;;) {
        switch (state()) {
            case kVncStateHandshaking: {
                platform::Value reason;
                int status = _doHandshake(reason);
                if (status != kVncErrorCodeNoError)
                    _dispatchAsyncError(status, reason);
                else
                    _changeState(kVncStateAwaitingAuthentication);
                break;
            }
            case kVncStateAwaitingSecurityResult: {
                int status = _handleAuthResult();
                if (status != kVncErrorCodeNoError) {
                    _dispatchAsyncError(status, authenticationReason());
                } else {
                    _enterConnectedState();
                }
                break;
            }
            case kVncStateConnected:
                if (!handleServerMessage(*r)) return;
                break;
            default:
                // The bytes belong to the exchange that is running; its reads take them.
                return;
        }
        // A stream that pauses only briefly keeps this thread reading, instead of handing
        // the socket back to the transport and waking up again through it.
        if (r->bytesAvailableAfterPull(kPassPatience) == 0) return;
    }
}

bool VncClient::handleServerMessage(VncReader& r) {
    const uint8_t* peeked = nullptr;
    if (r.awaitBytes(1) < 1 || !(peeked = r.peekBytes(1))) {
        _changeState(kVncStateServerDisconnected);
        return false;
    }
    const uint8_t type = *peeked;
    // The Apple file-transfer handlers read their message from the type byte on; the
    // others start after it.
    auto afterType = [&r] { return r.skipBytes(1); };
    int status = kVncErrorCodeNoError;
    switch (type) {
        case kVncServerMessageFramebufferUpdate:
            afterType();
            status = _handleUpdateRect();
            break;
        case kVncServerMessageBell:
            afterType();
            status = _handleBell();
            break;
        case kVncServerMessageServerCutText:
            afterType();
            status = _handleServerCutText();
            break;
        case kVncServerMessageAppleKeepalive:
            status = _handleAppleKeepalive();
            break;
        case kVncServerMessageAppleFileUploadRequest:
            _handleAppleFileUploadRequestMessage();
            break;
        case kVncServerMessageApplePasteboard:
            afterType();
            status = _handleApplePasteboard();
            break;
        case kVncServerMessageAppleDragoutInfoResponse:
            _handleAppleDragoutInfoResponse();
            break;
        case kVncServerMessageAppleFileTransfer:
            _handleAppleFileTransferMessage();
            break;
        default: {
            char reason[32];
            snprintf(reason, sizeof reason, "Message type : %d", type);
            _dispatchAsyncError(kVncErrorCodeInvalidMessageType,
                                platform::Value(std::string(reason)));
            return false;
        }
    }
    if (status != kVncErrorCodeNoError) {
        // A handler with a reason to give has reported its error already.
        if (state() <= kVncStateReserved) _dispatchAsyncError(status);
        return false;
    }
    return true;
}

int VncClient::_handleBell() {
    callDelegate([](VncClientDelegate& delegate, VncClient& client) {
        delegate.vncClientBellSignalReceived(client);
    });
    return kVncErrorCodeNoError;
}

// Apple's notice (type 20): 8 bytes, type included.
int VncClient::_handleAppleKeepalive() {
    auto r = reader();
    uint8_t m[8];
    if (!r || !r->readBlocking(sizeof m, m)) {
        _dispatchAsyncError(kVncErrorCodeCouldNotReadFromSocket);
        return kVncErrorCodeNoError;
    }
    VncLog(7, "%p: 0x14 (keepalive) message received: %02x %02x %02x %02x  %02x %02x %02x %02x",
           static_cast<void*>(this), m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7]);
    if (std::memcmp(m, kKeepalivePrefix, sizeof kKeepalivePrefix) == 0) {
        switch (m[7]) {
            case kKeepaliveClipboardAvailable:
                callDelegate([](VncClientDelegate& delegate, VncClient& client) {
                    delegate.vncClientScreenSharingClipboardAvailable(client);
                });
                return kVncErrorCodeNoError;
            case kKeepaliveSendPasteboard:
                _sendSavedPasteboard();
                return kVncErrorCodeNoError;
            case kKeepaliveNothing:
                return kVncErrorCodeNoError;
        }
    }
    VncLog(7,
           "0x14 (keepalive) message with unexpected content received: %02x %02x %02x %02x  "
           "%02x %02x %02x %02x",
           m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7]);
    return kVncErrorCodeNoError;
}

}  // namespace velmora
