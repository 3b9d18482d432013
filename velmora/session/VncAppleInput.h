// Values of Apple's input extensions: the scroll description of Apple's scroll message, the
// platform-neutral scroll event an application's view fills for it, and the encrypted
// input message.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "velmora/auth/VncAES.h"

namespace velmora {

// The fields of Apple's scroll message (client message 23), as the server reads them.
struct VncAppleScrollGestureInfo {
    uint16_t deltaAxis1 = 0;
    uint16_t deltaAxis2 = 0;
    uint16_t deltaAxis3 = 0;
    uint32_t fixedPtDeltaAxis1 = 0;
    uint32_t fixedPtDeltaAxis2 = 0;
    uint32_t fixedPtDeltaAxis3 = 0;
    uint32_t pointDeltaAxis1 = 0;
    uint32_t pointDeltaAxis2 = 0;
    uint32_t pointDeltaAxis3 = 0;
    uint32_t scrollPhase = 0;
    uint32_t momentumPhase = 0;
    uint32_t scrollCount = 0;
    uint32_t flags = 0;
};

// Phase of a gesture scroll (a trackpad's fingers on the pad), as Apple's server counts it.
enum VncScrollPhase : uint32_t {
    kVncScrollPhaseNone = 0,
    kVncScrollPhaseBegan = 1,
    kVncScrollPhaseChanged = 2,
    kVncScrollPhaseEnded = 4,
    kVncScrollPhaseCancelled = 8,
    kVncScrollPhaseMayBegin = 128,
};

// Phase of the momentum scroll that follows a flick.
enum VncMomentumPhase : uint32_t {
    kVncMomentumPhaseNone = 0,
    kVncMomentumPhaseBegin = 1,
    kVncMomentumPhaseContinue = 2,
    kVncMomentumPhaseEnd = 3,
};

// Flag bits of VncAppleScrollGestureInfo::flags.
inline constexpr uint32_t kVncAppleScrollFlagInstantMouser = 1u << 0;
inline constexpr uint32_t kVncAppleScrollFlagContinuous = 1u << 1;
inline constexpr uint32_t kVncAppleScrollFlagReserved = 1u << 2;

// One scroll event as the application's view receives it, free of any toolkit's event type.
// Axis 1 is vertical, axis 2 horizontal, axis 3 depth; positive deltas scroll towards the
// top and the left (the content moves down and right), as on the Mac.
struct VncScrollEvent {
    // Whole lines (a notched wheel's steps).
    int32_t deltaAxis1 = 0;
    int32_t deltaAxis2 = 0;
    int32_t deltaAxis3 = 0;
    // Lines as 16.16 fixed-point numbers.
    int32_t fixedPtDeltaAxis1 = 0;
    int32_t fixedPtDeltaAxis2 = 0;
    int32_t fixedPtDeltaAxis3 = 0;
    // Points, for precise devices.
    int32_t pointDeltaAxis1 = 0;
    int32_t pointDeltaAxis2 = 0;
    int32_t pointDeltaAxis3 = 0;
    VncScrollPhase scrollPhase = kVncScrollPhaseNone;
    VncMomentumPhase momentumPhase = kVncMomentumPhaseNone;
    uint32_t scrollCount = 0;
    // A wheel that scrolls at once, without acceleration.
    bool instantMouser = false;
    // A precise, continuous device (a trackpad) rather than a notched wheel.
    bool continuous = false;
    // A further flag of the Mac's scroll events; no other platform reports it.
    bool reservedFlag = false;
};

// The message fields of a scroll event. Line deltas beyond the 16-bit field keep their sign
// (they saturate rather than wrap).
VncAppleScrollGestureInfo VncAppleScrollGestureInfoFromScrollEvent(const VncScrollEvent& event);

// Client message 16: the type, 1 for a key event or 0 for a mouse event, and `block`
// encrypted with AES-128-ECB under `key`. Nothing when the cipher fails.
std::optional<std::array<uint8_t, 18>> createEncryptedInputMessage(
    const std::array<uint8_t, 16>& block, bool isMouse, const VncAESKey& key);

}  // namespace velmora
