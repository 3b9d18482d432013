// Clipboard messages: plain ServerCutText, Apple's pasteboard message and its switch for
// automatic pushing.
#include "velmora/session/VncClient.h"
#include "velmora/session/VncClientDelegate.h"
#include "velmora/session/VncProtocol.h"
#include "velmora/session/VncReader.h"
#include "velmora/session/VncText.h"

namespace velmora {

namespace {

// Longest cut text kept; the rest of a longer one is read and dropped.
constexpr uint64_t kMaxCutTextLength = 32 * 1024 * 1024;

constexpr uint8_t kAutomaticPasteboardOn = 1;
constexpr uint8_t kAutomaticPasteboardOff = 2;

}  // namespace

int VncClient::_handleServerCutText() {
    auto r = reader();
    uint8_t head[7];
    if (!r || !r->readBlocking(sizeof head, head)) return kVncErrorCodeCouldNotReadFromSocket;
    auto text = r->readKeepingHead(vncReadU32(head + 3), kMaxCutTextLength);
    if (!text) return kVncErrorCodeCouldNotReadFromSocket;
    callDelegate(
        [text = VncStringFromLatin1(*text)](VncClientDelegate& delegate, VncClient& client) {
            delegate.vncClientClipboardReceived(client, text);
        });
    return kVncErrorCodeNoError;
}

// Apple's pasteboard: 15 more header bytes, the compressed size at message offset 12, then
// the compressed stream, read past here.
int VncClient::_handleApplePasteboard() {
    auto r = reader();
    uint8_t head[15];
    if (!r || !r->readBlocking(sizeof head, head)) return kVncErrorCodeCouldNotReadFromSocket;
    if (!r->discardBlocking(vncReadU32(head + 11))) return kVncErrorCodeCouldNotReadFromSocket;
    return kVncErrorCodeNoError;
}

void VncClient::configureAutomaticPasteboardEnabled(bool enabled) {
    VncMessageBuilder message;
    message.u8(kVncClientMessageAppleAutomaticPasteboard).zeros(2);
    message.u8(enabled ? kAutomaticPasteboardOn : kAutomaticPasteboardOff).zeros(4);
    auto bytes = message.take();
    sessionQueue_->async([self = shared_from_this(), bytes] { self->writeMessage(bytes); });
}

// The server asks for the data of a pasteboard announced as a preview; none has been sent.
void VncClient::_sendSavedPasteboard() {}

}  // namespace velmora
