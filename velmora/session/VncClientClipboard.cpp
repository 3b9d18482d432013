// Clipboard messages: plain ServerCutText in, Apple's pasteboard both ways, the request for
// the server's pasteboard and the switch for automatic pushing. Plain cut text is never
// sent: local content reaches only servers that take Apple pasteboards.
#include <algorithm>
#include <chrono>

#include "velmora/clipboard/VncLocalPasteboard.h"
#include "velmora/clipboard/VncPasteboardStream.h"
#include "velmora/clipboard/VncTempFile.h"
#include "velmora/session/VncClient.h"
#include "velmora/session/VncClientDelegate.h"
#include "velmora/wire/VncLog.h"
#include "velmora/wire/VncProtocol.h"
#include "velmora/wire/VncReader.h"
#include "velmora/wire/VncText.h"
#include "velmora/zlib/VncZlibInputStream.h"

namespace velmora {

namespace {

constexpr uint8_t kAutomaticPasteboardOn = 1;
constexpr uint8_t kAutomaticPasteboardOff = 2;
constexpr uint64_t kPasteboardChunkSize = 32768;
constexpr size_t kPasteboardHeaderRest = 15;

// Seconds since 2001-01-01 00:00 UTC, cut to 32 bits.
uint32_t secondsSinceReferenceDate() {
    using namespace std::chrono;
    const int64_t unixSeconds =
        duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    return static_cast<uint32_t>(unixSeconds - 978307200);
}

}  // namespace

// Receiving ---------------------------------------------------------------------------------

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

// The compressed stream is read in pieces and inflated piece by piece into a spill file, so
// neither the claimed compressed size nor the inflated size ever sits in memory. Inflated
// output past kMaxPasteboardSize (a zlib bomb), a damaged stream or a file that cannot be
// written still reads the whole message, and delivers an empty pasteboard.
int VncClient::_handleApplePasteboard() {
    auto r = reader();
    uint8_t head[kPasteboardHeaderRest];
    if (!r || !r->readBlocking(sizeof head, head)) return kVncErrorCodeCouldNotReadFromSocket;
    const uint32_t compressedSize = vncReadU32(head + 11);
    callDelegate([compressedSize](VncClientDelegate& delegate, VncClient& client) {
        delegate.vncClientScreenSharingClipboardWillStartDownloadingSize(client, compressedSize);
    });

    auto file = VncTempFile::create();
    VncZlibInputStream inflater;
    bool intact = file && inflater.isValid();
    if (!file) VncLog(4, "No spill file for a received pasteboard");
    uint64_t inflated = 0;
    auto spill = [&](std::span<const uint8_t> piece) {
        inflated += piece.size();
        return file->writeBytes(piece.data(), piece.size());
    };
    std::vector<uint8_t> chunk(std::min<uint64_t>(compressedSize, kPasteboardChunkSize));
    uint64_t received = 0;
    while (received < compressedSize) {
        const uint64_t piece = std::min<uint64_t>(kPasteboardChunkSize, compressedSize - received);
        if (!r->readBlocking(piece, chunk.data())) return kVncErrorCodeCouldNotReadFromSocket;
        received += piece;
        callDelegate([received = uint32_t(received), compressedSize](VncClientDelegate& delegate,
                                                                     VncClient& client) {
            delegate.vncClientScreenSharingClipboardDownloadProgess(client, received,
                                                                    compressedSize);
        });
        if (intact && !inflater.inflateIntoSink({chunk.data(), size_t(piece)}, spill,
                                                kMaxPasteboardSize - inflated)) {
            VncLog(4,
                   "Received pasteboard dropped: damaged, larger than %llu bytes inflated, "
                   "or not written",
                   static_cast<unsigned long long>(kMaxPasteboardSize));
            intact = false;
        }
    }

    VncPasteboardDictionary pasteboard;
    if (intact && file->mapForReading()) pasteboard = VncPasteboardStreamParse(file->mappedData());
    callDelegate(
        [pasteboard = std::move(pasteboard)](VncClientDelegate& delegate, VncClient& client) {
            delegate.vncClientScreenSharingClipboardReceived(client, pasteboard);
        });
    return kVncErrorCodeNoError;
}

// Sending -----------------------------------------------------------------------------------

std::optional<std::vector<uint8_t>> VncClient::encodeAndCompressPasteboard(
    const VncPasteboardDictionary& pasteboard, uint64_t& outputUncompressedSize, bool blank) {
    return VncPasteboardStreamEncode(pasteboard, outputUncompressedSize, blank);
}

// The pasteboard is saved before its preview is queued: the server may ask for the data as
// soon as the preview reaches it, and the request must find the pasteboard it previewed.
bool VncClient::sendPasteboard(const VncPasteboardDictionary& pasteboard) {
    const bool preview = automaticPasteboardEnabled();
    if (!preview) return sendPasteboard(pasteboard, false);
    if (!serverCanReceivePasteboard()) return false;
    auto message = pasteboardMessage(pasteboard, true);
    if (!message) return false;
    std::lock_guard lock(savedPasteboardMutex_);
    savedPasteboard_ = pasteboard;
    queuePasteboardMessage(std::move(*message));
    return true;
}

bool VncClient::sendPasteboard(const VncPasteboardDictionary& pasteboard, bool preview) {
    if (!serverCanReceivePasteboard()) return false;
    auto message = pasteboardMessage(pasteboard, preview);
    if (!message) return false;
    queuePasteboardMessage(std::move(*message));
    return true;
}

// Header and stream go out in one write: a key or pointer event from another queue could
// otherwise land between them.
std::optional<std::vector<uint8_t>> VncClient::pasteboardMessage(
    const VncPasteboardDictionary& pasteboard, bool preview) {
    uint64_t uncompressedSize = 0;
    auto compressed = encodeAndCompressPasteboard(pasteboard, uncompressedSize, preview);
    if (!compressed) return std::nullopt;
    VncMessageBuilder header;
    header.u8(kVncClientMessageApplePasteboard).u8(0).u8(preview ? 1 : 0).u8(0).u32(0);
    header.u32(static_cast<uint32_t>(uncompressedSize));
    header.u32(static_cast<uint32_t>(compressed->size()));
    std::vector<uint8_t> message = header.take();
    message.insert(message.end(), compressed->begin(), compressed->end());
    return message;
}

void VncClient::queuePasteboardMessage(std::vector<uint8_t> message) {
    sessionQueue_->async([self = shared_from_this(), message = std::move(message)] {
        if (!self->writeMessage(message))
            self->_dispatchAsyncError(kVncErrorCodeCouldNotWriteToSocket);
    });
}

bool VncClient::sendNSPasteboard(const VncLocalPasteboard& pasteboard) {
    if (!serverCanReceivePasteboard()) return false;
    return sendPasteboard(VncPasteboardFromLocalPasteboard(pasteboard));
}

// The server asks for the data of the pasteboard announced as a preview.
void VncClient::_sendSavedPasteboard() {
    std::optional<VncPasteboardDictionary> saved;
    {
        std::lock_guard lock(savedPasteboardMutex_);
        saved.swap(savedPasteboard_);
    }
    if (saved) sendPasteboard(*saved, false);
}

int VncClient::requestPasteboardContent() {
    const uint32_t now = secondsSinceReferenceDate();
    VncMessageBuilder message;
    message.u8(kVncClientMessageAppleRequestPasteboard).zeros(3);
    // The only little-endian field of the protocol.
    message.u8(uint8_t(now)).u8(uint8_t(now >> 8)).u8(uint8_t(now >> 16)).u8(uint8_t(now >> 24));
    sessionQueue_->async([self = shared_from_this(), bytes = message.take()] {
        if (!self->writeMessage(bytes))
            self->_dispatchAsyncError(kVncErrorCodeCouldNotWriteToSocket);
    });
    return kVncErrorCodeNoError;
}

void VncClient::configureAutomaticPasteboardEnabled(bool enabled) {
    VncMessageBuilder message;
    message.u8(kVncClientMessageAppleAutomaticPasteboard).zeros(2);
    message.u8(enabled ? kAutomaticPasteboardOn : kAutomaticPasteboardOff).zeros(4);
    sessionQueue_->async([self = shared_from_this(), bytes = message.take()] {
        if (!self->writeMessage(bytes))
            self->_dispatchAsyncError(kVncErrorCodeCouldNotWriteToSocket);
    });
}

}  // namespace velmora
