// Pointer and key input: PointerEvent through the mouse queue, KeyEvent through the send
// queue, and characters expanded into keysyms through the keyboard tables.
#include <cmath>
#include <optional>
#include <utility>

#include "velmora/input/VncKeyboardMapping.h"
#include "velmora/render/VncRenderingDelegate.h"
#include "velmora/session/VncClient.h"
#include "velmora/session/VncClientDelegate.h"
#include "velmora/wire/VncLog.h"
#include "velmora/wire/VncPacketLogger.h"
#include "velmora/wire/VncProtocol.h"
#include "velmora/wire/VncWriter.h"

namespace velmora {

namespace {

constexpr uint32_t kMiddleButton = 1u << 1;
constexpr uint32_t kRightButton = 1u << 2;
constexpr int64_t kMaxKeysym = 0xFFFFFFFF;

bool isCurrentPosition(VncPoint point) {
    return point.x == kVncMousePointerCurrentPosition.x &&
           point.y == kVncMousePointerCurrentPosition.y;
}

// A wire coordinate: the scaled pixel, truncated and kept inside what 16 bits hold.
uint16_t wireCoordinate(double pixel, double scaling) {
    double value = std::trunc(pixel / scaling);
    if (!(value > 0)) return 0;
    return value >= 65535 ? uint16_t(65535) : static_cast<uint16_t>(value);
}

}  // namespace

// Pointer -----------------------------------------------------------------------------------

int VncClient::moveMousePointerTo(VncPoint point) {
    const VncPoint pixel = pixelPositionForClientPoint(point);
    mouseQueue_->async([self = shared_from_this(), point, pixel] {
        self->onMouseQueueMoveMousePointerToPt(point, pixel, self->downMouseButtons());
    });
    return kVncErrorCodeNoError;
}

int VncClient::moveMousePointerTo(VncPoint point, int32_t buttons) {
    const VncPoint pixel = pixelPositionForClientPoint(point);
    mouseQueue_->async([self = shared_from_this(), point, pixel, buttons] {
        self->onMouseQueueMoveMousePointerToPt(point, pixel, buttons);
    });
    return kVncErrorCodeNoError;
}

int VncClient::mouseClickWithButtons(int32_t buttons) {
    mouseQueue_->async([self = shared_from_this(), buttons] {
        const int32_t held = self->downMouseButtons();
        self->onMouseQueueMoveMousePointerToPt(kVncMousePointerCurrentPosition, {}, held | buttons);
        self->onMouseQueueMoveMousePointerToPt(kVncMousePointerCurrentPosition, {}, held);
    });
    return kVncErrorCodeNoError;
}

int VncClient::setMouseButtons(int32_t buttons) {
    mouseQueue_->async([self = shared_from_this(), buttons] {
        self->onMouseQueueMoveMousePointerToPt(kVncMousePointerCurrentPosition, {}, buttons);
    });
    return kVncErrorCodeNoError;
}

VncPoint VncClient::mousePosition() const {
    std::lock_guard lock(inputMutex_);
    return mousePosition_;
}

int32_t VncClient::downMouseButtons() const {
    std::lock_guard lock(inputMutex_);
    return downMouseButtons_;
}

uint32_t VncClient::adjustedMouseButtonBitField(uint32_t buttons) const {
    const int32_t variant = protocol();
    if (!useAppleSessionSelection() ||
        (variant != kVncProtocolAppleExtras && variant != kVncProtocolAppleSessionSelection))
        return buttons;
    uint32_t swapped = buttons & ~(kMiddleButton | kRightButton);
    if (buttons & kMiddleButton) swapped |= kRightButton;
    if (buttons & kRightButton) swapped |= kMiddleButton;
    return swapped;
}

VncPoint VncClient::clampedPixelPosition(VncPoint pixel) const {
    const VncSize size = screenSize();
    // NaN fails every comparison: it lands on 0 like a negative coordinate.
    pixel.x = pixel.x > 0 ? std::min(pixel.x, size.width) : 0;
    pixel.y = pixel.y > 0 ? std::min(pixel.y, size.height) : 0;
    return pixel;
}

void VncClient::onMouseQueueMoveMousePointerToPt(VncPoint point, VncPoint pixel, int32_t buttons) {
    if (isCurrentPosition(point)) {
        point = mousePosition();
        pixel = pixelPositionForClientPoint(point);
    } else {
        pixel = clampedPixelPosition(pixel);
    }
    VncPoint previous;
    {
        std::lock_guard lock(inputMutex_);
        previous = mousePosition_;
        if (point.x == previous.x && point.y == previous.y && buttons == downMouseButtons_) return;
    }
    double scaling = desktopScaling();
    if (!(scaling > 0) || !std::isfinite(scaling)) scaling = 1.0;
    VncMessageBuilder message;
    message.u8(kVncClientMessagePointerEvent)
        .u8(static_cast<uint8_t>(adjustedMouseButtonBitField(static_cast<uint32_t>(buttons))))
        .u16(wireCoordinate(pixel.x, scaling))
        .u16(wireCoordinate(pixel.y, scaling));
    if (!writeMessage(message.data())) _dispatchAsyncError(kVncErrorCodeCouldNotWriteToSocket);

    const bool moved = point.x != previous.x || point.y != previous.y;
    {
        std::lock_guard lock(inputMutex_);
        downMouseButtons_ = buttons;
        if (moved) mousePosition_ = point;
    }
    if (!moved) return;
    if (auto renderer = renderingDelegate())
        platform::DispatchQueue::main()->async(
            [renderer, point] { renderer->cursorPositionChanged(point); });
    callDelegate([point](VncClientDelegate& delegate, VncClient& client) {
        delegate.vncClientCursorPositionChanged(client, point);
    });
}

// Keys --------------------------------------------------------------------------------------

int VncClient::sendKeyDown(int64_t keysym) {
    return sendKeyEvent(keysym, true);
}

int VncClient::sendKeyUp(int64_t keysym) {
    return sendKeyEvent(keysym, false);
}

int VncClient::sendKeyEvent(int64_t keysym, bool down) {
    VncMessageBuilder message;
    message.u8(kVncClientMessageKeyEvent).u8(down ? 1 : 0).u16(0);
    message.u32(static_cast<uint32_t>(keysym));
    auto w = writer();
    if (!w) {
        sendQueue_->async([self = shared_from_this()] {
            self->_dispatchAsyncError(kVncErrorCodeCouldNotWriteToSocket);
        });
        return kVncErrorCodeNoError;
    }
    // Leaves at once, from this thread, when nothing else waits to be sent: a key must not
    // wait for a thread to wake while a large update decodes.
    std::vector<uint8_t> bytes = message.take();
    std::vector<uint8_t> logged = bytes;
    w->writeNowOrQueue(std::move(bytes),
                       [self = shared_from_this(), w, logged = std::move(logged)](bool written) {
                           if (!written) {
                               self->_dispatchAsyncError(kVncErrorCodeCouldNotWriteToSocket);
                               return;
                           }
                           if (auto logger = w->log()) logger->logSentBytes(logged);
                       });
    return kVncErrorCodeNoError;
}

namespace {

// The key names a sequence may hold besides text; the keyboard tables map characters only.
std::optional<int64_t> keysymForKeyName(const std::string& name) {
    static const std::pair<const char*, int64_t> kNames[] = {
        {"mod_ctrl", 0xFFE3}, {"mod_super", 0xFFEB}, {"mod_shift", 0xFFE1}, {"XK_Left", 0xFF51},
        {"XK_Right", 0xFF53}, {"XK_Up", 0xFF52},     {"XK_Down", 0xFF54},   {"XK_space", 0x20},
        {"tab", 0xFF09},      {"enter", 0xFF0D},
    };
    for (const auto& [keyName, keysym] : kNames)
        if (name == keyName) return keysym;
    return std::nullopt;
}

}  // namespace

std::string VncClient::keyboardPlatform() const {
    const int64_t minor = rfbMinorVersion();
    return minor == 888 || minor == 889 ? kVncKeyboardMappingPlatformMac
                                        : kVncKeyboardMappingPlatformWindows;
}

int VncClient::sendKeyString(const std::string& character, const std::string& keyboardLocale) {
    return sendKeySequence(platform::Array{platform::Value(character)}, keyboardLocale);
}

int VncClient::sendKeySequence(const platform::Array& sequence, const std::string& keyboardLocale) {
    int presses = 0, steps = 0;
    sendKeySequence(sequence, keyboardLocale, keyboardPlatform(), 0, presses, steps);
    return kVncErrorCodeNoError;
}

void VncClient::sendKeySequence(const platform::Array& sequence, const std::string& keyboardLocale,
                                const std::string& platform, int depth, int& presses, int& steps) {
    if (depth >= kMaxKeySequenceDepth) {
        VncLog(4, "Key sequence nested deeper than %d levels: not typed", kMaxKeySequenceDepth);
        return;
    }
    std::vector<int64_t> pressed;
    auto press = [&](int64_t keysym) {
        if (keysym < 0 || keysym > kMaxKeysym || presses >= kMaxKeySequencePresses) return;
        ++presses;
        sendKeyDown(keysym);
        pressed.push_back(keysym);
    };
    for (const platform::Value& element : sequence) {
        if (++steps > kMaxKeySequenceSteps) {
            if (steps == kMaxKeySequenceSteps + 1)
                VncLog(4, "Key sequence longer than %d steps: the rest is not typed",
                       kMaxKeySequenceSteps);
            break;
        }
        if (element.isInteger()) {
            press(element.integerValue());
        } else if (element.isArray()) {
            sendKeySequence(element.asArray(), keyboardLocale, platform, depth + 1, presses, steps);
        } else if (element.isString()) {
            if (auto named = keysymForKeyName(element.asString())) {
                press(*named);
                continue;
            }
            platform::Array keys = keyboardMapping_->keySequenceForCharacter(
                element.asString(), keyboardLocale, platform);
            if (keys.size() == 1 && keys.front().isInteger())
                press(keys.front().integerValue());
            else if (!keys.empty())
                sendKeySequence(keys, keyboardLocale, platform, depth + 1, presses, steps);
        }
    }
    for (auto keysym = pressed.rbegin(); keysym != pressed.rend(); ++keysym) sendKeyUp(*keysym);
}

}  // namespace velmora
