// Enumerations a screen keeps as integers in its settings dictionary.
#pragma once

#include <cstdint>

// "serverType"; there is no value 2.
using TVOServerType = int32_t;
inline constexpr TVOServerType kTVOServerTypeMacintosh = 1;
inline constexpr TVOServerType kTVOServerTypeLinux = 3;
inline constexpr TVOServerType kTVOServerTypeWindows = 4;

// "authType", with the RFB security type the connection manager maps it to.
using TVOAuthType = int32_t;
inline constexpr TVOAuthType kTVOAuthTypeMacUser = 1;  // user name and password, type 30
inline constexpr TVOAuthType kTVOAuthTypeVnc = 2;      // VNC password, type 2
inline constexpr TVOAuthType kTVOAuthTypeNone = 3;     // type 1
inline constexpr TVOAuthType kTVOAuthTypeGuest = 4;    // ask to share the screen, type 32

// "colorDepth".
using TVOColorDepth = int32_t;
inline constexpr TVOColorDepth kTVOColorDepthThousands = 1;
inline constexpr TVOColorDepth kTVOColorDepthMillions = 2;

// "use_middle_click_for_right_click".
using TVOTwoFingersTap = int32_t;
inline constexpr TVOTwoFingersTap kTVOTwoFingersTapRightClick = 1;
inline constexpr TVOTwoFingersTap kTVOTwoFingersTapMiddleClick = 2;

// "onDisconnectAction".
using TVOOnDisconnectAction = int32_t;
inline constexpr TVOOnDisconnectAction kTVOOnDisconnectActionNone = 0;
inline constexpr TVOOnDisconnectAction kTVOOnDisconnectActionTopLeftHotCorner = 1;
inline constexpr TVOOnDisconnectAction kTVOOnDisconnectActionTopRightHotCorner = 2;
inline constexpr TVOOnDisconnectAction kTVOOnDisconnectActionBottomLeftHotCorner = 3;
inline constexpr TVOOnDisconnectAction kTVOOnDisconnectActionBottomRightHotCorner = 4;
inline constexpr TVOOnDisconnectAction kTVOOnDisconnectActionLogOutUser = 5;
inline constexpr TVOOnDisconnectAction kTVOOnDisconnectActionCtrlAltDel = 6;
