// The library's exported constants: session states, protocol variants, security types,
// encodings, colour modes and the keys of the credentials and option dictionaries.
#pragma once

#include <cstdint>

namespace velmora {

// Session states (VncClient::state()). States up to 8 are open; 9, 10 and 11 end a session.
enum VncState : uint64_t {
    kVncStateIdle = 0,
    kVncStateConnecting = 1,
    kVncStateHandshaking = 2,
    kVncStateAwaitingAuthentication = 3,
    kVncStateAuthenticating = 4,
    kVncStateAwaitingSecurityResult = 5,
    kVncStateSelectingSession = 6,
    kVncStateConnected = 7,
    kVncStateReserved = 8,
    kVncStateClosed = 9,
    kVncStateServerDisconnected = 10,
    kVncStateError = 11,
};

// The protocol variant a session follows, chosen from the server's version.
enum VncProtocol : int32_t {
    kVncProtocolVersion33 = 0,
    kVncProtocolVersion37 = 1,
    kVncProtocolVersion38 = 2,
    kVncProtocolAppleExtras = 3,
    kVncProtocolAppleSessionSelection = 4,
};

enum VncSecurityType : uint64_t {
    kVncSecurityTypeNone = 1,
    kVncSecurityTypeVncPassword = 2,
    kVncSecurityTypeTLS = 18,
    kVncSecurityTypeAppleDH = 30,
    kVncSecurityTypeAppleDHGuest = 32,
};

// Encoding numbers as SetEncodings carries them (signed 32-bit).
enum VncEncoding : int32_t {
    kVncEncodingRaw = 0,
    kVncEncodingCopyRect = 1,
    kVncEncodingZlib = 6,
    kVncEncodingTight = 7,
    kVncEncodingZRLE = 16,
    kVncEncodingAppleAdaptiveDCT = 1011,
    kVncPseudoEncodingCursorPosition = 1100,
    kVncPseudoEncodingAppleDisplayInfo = 1101,
    kVncPseudoEncodingAppleCursor = 1104,
    kVncPseudoEncodingAppleDisplayInfo2 = 1105,
    kVncPseudoEncodingDesktopSize = -223,
    kVncPseudoEncodingLastRect = -224,
    kVncPseudoEncodingCursor = -239,
    kVncPseudoEncodingTightQualityLevel0 = -32,
    kVncPseudoEncodingTightQualityLevel9 = -23,
};

inline constexpr char kVncColorModeMillionsOfColor[] = "VncColorModeMillionsOfColor";
inline constexpr char kVncColorModeThousandsOfColor[] = "VncColorModeThousandsOfColor";
inline constexpr char kVncColorModeHundredsOfColor[] = "VncColorModeHundredsOfColor";

inline constexpr char kVncCredentialsUsername[] = "VncCredentialsUsername";
inline constexpr char kVncCredentialsPassword[] = "VncCredentialsPassword";

inline constexpr char kVncOptionColorMode[] = "VncOptionColorMode";
inline constexpr char kVncOptionPreferedEncodings[] = "VncOptionPreferedEncodings";
inline constexpr char kVncOptionUseScreenSharingExtras[] = "VncOptionUseScreenSharingExtras";

inline constexpr uint16_t kVncDefaultTcpPort = 5900;

// Apple feature bits of ServerInit (bit 0 is the least significant bit).
inline constexpr int kVncAppleServerFeatureClientVersion = 30;
inline constexpr int kVncAppleServerFeaturePasteboard = 32;
inline constexpr int kVncAppleServerFeatureScrollGestures = 40;
inline constexpr int kVncAppleServerFeatureClipboardIntegration = 42;
inline constexpr int kVncAppleServerFeatureInputEvents = 47;
inline constexpr int kVncAppleServerFeatureCurtainMode = 51;

}  // namespace velmora
