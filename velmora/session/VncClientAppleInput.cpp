// Apple's input extensions and curtain mode: encrypted key and mouse events (client message
// 16), scroll and gesture events (23) and the curtain (12), each sent only to a server that
// announced the matching feature.
#include <algorithm>
#include <cmath>
#include <limits>

#include "velmora/session/VncAppleInput.h"
#include "velmora/session/VncClient.h"
#include "velmora/wire/VncProtocol.h"
#include "velmora/wire/VncWriter.h"

namespace velmora {

namespace {

constexpr uint8_t kVncClientMessageAppleCurtain = 12;
constexpr uint8_t kVncClientMessageAppleEncryptedInput = 16;
constexpr uint8_t kVncClientMessageAppleScrollGesture = 23;
constexpr size_t kMaxCurtainMessageLength = 0xFFFF;
constexpr uint16_t kScrollBodyLength = 54;
constexpr uint16_t kGestureBodyLength = 12;
constexpr uint16_t kScrollGestureVersion = 1;
constexpr uint16_t kScrollKind = 11;
constexpr uint16_t kGestureStart = 1;
constexpr uint16_t kGestureContinue = 2;
constexpr uint8_t kKeyBlockMarker = 0xFF;
constexpr uint8_t kKeyBlockKind = 0x2F;
constexpr uint8_t kMouseBlockMarker = 0xFF;

// A coordinate for a u16 field: converting a negative, huge or NaN double to an integer
// type is undefined, so it is clamped first.
uint16_t clampedCoordinate(double value) {
    if (!(value > 0)) return 0;
    if (value >= 65535.0) return 65535;
    return static_cast<uint16_t>(value);
}

uint16_t saturatedDelta(int32_t delta) {
    int32_t clamped = std::clamp<int32_t>(delta, std::numeric_limits<int16_t>::min(),
                                          std::numeric_limits<int16_t>::max());
    return static_cast<uint16_t>(static_cast<int16_t>(clamped));
}

// The mask as pointer events send it: an Apple server with its extensions takes the middle
// and right buttons the other way round.
uint32_t adjustedButtons(uint32_t mask, bool appleSessionSelection, int32_t protocol) {
    if (!appleSessionSelection ||
        (protocol != kVncProtocolAppleExtras && protocol != kVncProtocolAppleSessionSelection))
        return mask;
    const uint32_t middle = mask >> 1 & 1, right = mask >> 2 & 1;
    return (mask & ~uint32_t(6)) | right << 1 | middle << 2;
}

}  // namespace

VncAppleScrollGestureInfo VncAppleScrollGestureInfoFromScrollEvent(const VncScrollEvent& event) {
    VncAppleScrollGestureInfo info;
    info.deltaAxis1 = saturatedDelta(event.deltaAxis1);
    info.deltaAxis2 = saturatedDelta(event.deltaAxis2);
    info.deltaAxis3 = saturatedDelta(event.deltaAxis3);
    info.fixedPtDeltaAxis1 = static_cast<uint32_t>(event.fixedPtDeltaAxis1);
    info.fixedPtDeltaAxis2 = static_cast<uint32_t>(event.fixedPtDeltaAxis2);
    info.fixedPtDeltaAxis3 = static_cast<uint32_t>(event.fixedPtDeltaAxis3);
    info.pointDeltaAxis1 = static_cast<uint32_t>(event.pointDeltaAxis1);
    info.pointDeltaAxis2 = static_cast<uint32_t>(event.pointDeltaAxis2);
    info.pointDeltaAxis3 = static_cast<uint32_t>(event.pointDeltaAxis3);
    info.scrollPhase = event.scrollPhase;
    info.momentumPhase = event.momentumPhase;
    info.scrollCount = event.scrollCount;
    info.flags = (event.instantMouser ? kVncAppleScrollFlagInstantMouser : 0) |
                 (event.continuous ? kVncAppleScrollFlagContinuous : 0) |
                 (event.reservedFlag ? kVncAppleScrollFlagReserved : 0);
    return info;
}

std::optional<std::array<uint8_t, 18>> createEncryptedInputMessage(
    const std::array<uint8_t, 16>& block, bool isMouse, const VncAESKey& key) {
    auto encrypted = VncAES128ECBEncrypt(key, block);
    if (!encrypted || encrypted->size() != block.size()) return std::nullopt;
    std::array<uint8_t, 18> message{};
    message[0] = kVncClientMessageAppleEncryptedInput;
    message[1] = isMouse ? 0 : 1;
    std::copy(encrypted->begin(), encrypted->end(), message.begin() + 2);
    return message;
}

// Queues ------------------------------------------------------------------------------------

void VncClient::queueAppleMessageOnSendQueue(std::vector<uint8_t> message) {
    sendQueue_->async([self = shared_from_this(), message = std::move(message)] {
        auto w = self->writer();
        // Raised here, the error closes the writer from another queue.
        if (!w || !w->writeBlockingOnCurrentThread(message))
            self->_dispatchAsyncError(kVncErrorCodeCouldNotWriteToSocket);
    });
}

void VncClient::queueEncryptedInputOnSendQueue(std::array<uint8_t, 16> block, bool isMouse) {
    sendQueue_->async([self = shared_from_this(), block, isMouse] {
        auto message = createEncryptedInputMessage(block, isMouse, self->AESKey());
        if (!message) {
            self->_dispatchAsyncError(kVncErrorCodeCryptoError);
            return;
        }
        auto w = self->writer();
        if (!w || !w->writeBlockingOnCurrentThread(*message))
            self->_dispatchAsyncError(kVncErrorCodeCouldNotWriteToSocket);
    });
}

void VncClient::writeAppleMessageOnMouseQueue(const std::vector<uint8_t>& message) {
    if (!writeMessage(message)) _dispatchAsyncError(kVncErrorCodeCouldNotWriteToSocket);
}

// Curtain -----------------------------------------------------------------------------------

bool VncClient::startCurtainModeWithMessage(const std::string& message) {
    if (!serverSupportsCurtainMode()) return false;
    // The length field has 16 bits; a longer text would go out with a wrapped length.
    if (message.size() > kMaxCurtainMessageLength) return false;
    VncMessageBuilder curtain;
    curtain.u8(kVncClientMessageAppleCurtain).zeros(3).u16(static_cast<uint16_t>(message.size()));
    curtain.text(message);
    queueAppleMessageOnSendQueue(curtain.take());
    return true;
}

void VncClient::stopCurtainMode() {
    if (!serverSupportsCurtainMode()) return;
    queueAppleMessageOnSendQueue({kVncClientMessageAppleCurtain, 0, 0, 1, 0, 0});
}

// Encrypted input ---------------------------------------------------------------------------

bool VncClient::sendAppleKeyEventX11Code(uint16_t keysym, uint16_t virtualKeyCode,
                                         bool directionDown, uint32_t timeDeltaUS) {
    if (!serverSupportsAppleInputEvents()) return false;
    VncMessageBuilder block;
    block.u8(kKeyBlockMarker).u8(directionDown ? 1 : 0).zeros(2).u16(keysym).u32(timeDeltaUS);
    block.zeros(3).u8(kKeyBlockKind).u16(virtualKeyCode);
    std::array<uint8_t, 16> bytes{};
    std::copy(block.data().begin(), block.data().end(), bytes.begin());
    queueEncryptedInputOnSendQueue(bytes, false);
    return true;
}

bool VncClient::sendAppleMouseEventX(double x, double y, uint32_t buttons, uint32_t timeDeltaUS) {
    if (!serverSupportsAppleInputEvents()) return false;
    const VncPoint position = serverPixelPositionForClientPoint({x, y});
    const uint32_t mask = adjustedButtons(buttons, useAppleSessionSelection(), protocol());
    VncMessageBuilder block;
    block.zeros(6).u32(timeDeltaUS).u8(kMouseBlockMarker).u8(static_cast<uint8_t>(mask));
    block.u16(clampedCoordinate(position.x)).u16(clampedCoordinate(position.y));
    std::array<uint8_t, 16> bytes{};
    std::copy(block.data().begin(), block.data().end(), bytes.begin());
    queueEncryptedInputOnSendQueue(bytes, true);
    return true;
}

// Scroll and gestures -----------------------------------------------------------------------

bool VncClient::sendAppleScrollEvent(const VncAppleScrollGestureInfo& info) {
    if (!serverSupportsScrollGestures()) return false;
    mouseQueue_->async([self = shared_from_this(), info] {
        const VncPoint position = self->serverPixelPositionForClientPoint(self->mousePosition());
        VncMessageBuilder scroll;
        scroll.u8(kVncClientMessageAppleScrollGesture).u8(0).u16(kScrollBodyLength);
        scroll.u16(kScrollGestureVersion).u16(kScrollKind);
        scroll.u16(info.deltaAxis2).u16(info.deltaAxis1).u16(info.deltaAxis3);
        scroll.u32(info.fixedPtDeltaAxis2).u32(info.fixedPtDeltaAxis1).u32(info.fixedPtDeltaAxis3);
        scroll.u32(info.pointDeltaAxis2).u32(info.pointDeltaAxis1).u32(info.pointDeltaAxis3);
        scroll.u32(info.scrollPhase).u32(info.momentumPhase).u32(info.scrollCount).u32(info.flags);
        scroll.u16(clampedCoordinate(position.x)).u16(clampedCoordinate(position.y));
        self->writeAppleMessageOnMouseQueue(scroll.data());
    });
    return true;
}

bool VncClient::sendGestureEventWithSubtype(uint32_t subtype, bool start) {
    if (!serverSupportsScrollGestures()) return false;
    mouseQueue_->async([self = shared_from_this(), subtype, start] {
        // Gestures go in frame-buffer pixels, without the server's scaling.
        const VncPoint position = self->pixelPositionForClientPoint(self->mousePosition());
        VncMessageBuilder gesture;
        gesture.u8(kVncClientMessageAppleScrollGesture).u8(0).u16(kGestureBodyLength);
        gesture.u16(kScrollGestureVersion).u16(start ? kGestureStart : kGestureContinue);
        gesture.u32(subtype);
        gesture.u16(clampedCoordinate(position.x)).u16(clampedCoordinate(position.y));
        self->writeAppleMessageOnMouseQueue(gesture.data());
    });
    return true;
}

bool VncClient::sendScrollEventForNSEvent(const VncScrollEvent& event) {
    return sendAppleScrollEvent(VncAppleScrollGestureInfoFromScrollEvent(event));
}

}  // namespace velmora
