#include "app/Session/TVOKeyCodeTable.h"

#include <array>

#include "app/Session/TVOMacKeyCodes.h"

using namespace tvokeys;

namespace {

struct EvdevKey {
    int evdev;
    int macKeyCode;
};

// Linux input event codes (linux/input-event-codes.h) to the key at the same place on a
// Mac keyboard. Keys a Mac lacks take the Mac's stand-ins: Insert is Help, Num Lock is the
// keypad's Clear, Print/Scroll Lock/Pause are F13-F15.
constexpr std::array kEvdevKeys{
    EvdevKey{1, kVK_Escape},
    EvdevKey{2, kVK_ANSI_1},
    EvdevKey{3, kVK_ANSI_2},
    EvdevKey{4, kVK_ANSI_3},
    EvdevKey{5, kVK_ANSI_4},
    EvdevKey{6, kVK_ANSI_5},
    EvdevKey{7, kVK_ANSI_6},
    EvdevKey{8, kVK_ANSI_7},
    EvdevKey{9, kVK_ANSI_8},
    EvdevKey{10, kVK_ANSI_9},
    EvdevKey{11, kVK_ANSI_0},
    EvdevKey{12, kVK_ANSI_Minus},
    EvdevKey{13, kVK_ANSI_Equal},
    EvdevKey{14, kVK_Delete},
    EvdevKey{15, kVK_Tab},
    EvdevKey{16, kVK_ANSI_Q},
    EvdevKey{17, kVK_ANSI_W},
    EvdevKey{18, kVK_ANSI_E},
    EvdevKey{19, kVK_ANSI_R},
    EvdevKey{20, kVK_ANSI_T},
    EvdevKey{21, kVK_ANSI_Y},
    EvdevKey{22, kVK_ANSI_U},
    EvdevKey{23, kVK_ANSI_I},
    EvdevKey{24, kVK_ANSI_O},
    EvdevKey{25, kVK_ANSI_P},
    EvdevKey{26, kVK_ANSI_LeftBracket},
    EvdevKey{27, kVK_ANSI_RightBracket},
    EvdevKey{28, kVK_Return},
    EvdevKey{29, kVK_Control},
    EvdevKey{30, kVK_ANSI_A},
    EvdevKey{31, kVK_ANSI_S},
    EvdevKey{32, kVK_ANSI_D},
    EvdevKey{33, kVK_ANSI_F},
    EvdevKey{34, kVK_ANSI_G},
    EvdevKey{35, kVK_ANSI_H},
    EvdevKey{36, kVK_ANSI_J},
    EvdevKey{37, kVK_ANSI_K},
    EvdevKey{38, kVK_ANSI_L},
    EvdevKey{39, kVK_ANSI_Semicolon},
    EvdevKey{40, kVK_ANSI_Quote},
    EvdevKey{41, kVK_ANSI_Grave},
    EvdevKey{42, kVK_Shift},
    EvdevKey{43, kVK_ANSI_Backslash},
    EvdevKey{44, kVK_ANSI_Z},
    EvdevKey{45, kVK_ANSI_X},
    EvdevKey{46, kVK_ANSI_C},
    EvdevKey{47, kVK_ANSI_V},
    EvdevKey{48, kVK_ANSI_B},
    EvdevKey{49, kVK_ANSI_N},
    EvdevKey{50, kVK_ANSI_M},
    EvdevKey{51, kVK_ANSI_Comma},
    EvdevKey{52, kVK_ANSI_Period},
    EvdevKey{53, kVK_ANSI_Slash},
    EvdevKey{54, kVK_RightShift},
    EvdevKey{55, kVK_ANSI_KeypadMultiply},
    EvdevKey{56, kVK_Option},
    EvdevKey{57, kVK_Space},
    EvdevKey{58, kVK_CapsLock},
    EvdevKey{59, kVK_F1},
    EvdevKey{60, kVK_F2},
    EvdevKey{61, kVK_F3},
    EvdevKey{62, kVK_F4},
    EvdevKey{63, kVK_F5},
    EvdevKey{64, kVK_F6},
    EvdevKey{65, kVK_F7},
    EvdevKey{66, kVK_F8},
    EvdevKey{67, kVK_F9},
    EvdevKey{68, kVK_F10},
    EvdevKey{69, kVK_ANSI_KeypadClear},
    EvdevKey{70, kVK_F14},
    EvdevKey{71, kVK_ANSI_Keypad7},
    EvdevKey{72, kVK_ANSI_Keypad8},
    EvdevKey{73, kVK_ANSI_Keypad9},
    EvdevKey{74, kVK_ANSI_KeypadMinus},
    EvdevKey{75, kVK_ANSI_Keypad4},
    EvdevKey{76, kVK_ANSI_Keypad5},
    EvdevKey{77, kVK_ANSI_Keypad6},
    EvdevKey{78, kVK_ANSI_KeypadPlus},
    EvdevKey{79, kVK_ANSI_Keypad1},
    EvdevKey{80, kVK_ANSI_Keypad2},
    EvdevKey{81, kVK_ANSI_Keypad3},
    EvdevKey{82, kVK_ANSI_Keypad0},
    EvdevKey{83, kVK_ANSI_KeypadDecimal},
    EvdevKey{86, kVK_ISO_Section},
    EvdevKey{87, kVK_F11},
    EvdevKey{88, kVK_F12},
    EvdevKey{89, kVK_JIS_Underscore},
    EvdevKey{92, kVK_JIS_Kana},
    EvdevKey{94, kVK_JIS_Eisu},
    EvdevKey{95, kVK_JIS_KeypadComma},
    EvdevKey{96, kVK_ANSI_KeypadEnter},
    EvdevKey{97, kVK_RightControl},
    EvdevKey{98, kVK_ANSI_KeypadDivide},
    EvdevKey{99, kVK_F13},
    EvdevKey{100, kVK_RightOption},
    EvdevKey{102, kVK_Home},
    EvdevKey{103, kVK_UpArrow},
    EvdevKey{104, kVK_PageUp},
    EvdevKey{105, kVK_LeftArrow},
    EvdevKey{106, kVK_RightArrow},
    EvdevKey{107, kVK_End},
    EvdevKey{108, kVK_DownArrow},
    EvdevKey{109, kVK_PageDown},
    EvdevKey{110, kVK_Help},
    EvdevKey{111, kVK_ForwardDelete},
    EvdevKey{113, kVK_Mute},
    EvdevKey{114, kVK_VolumeDown},
    EvdevKey{115, kVK_VolumeUp},
    EvdevKey{117, kVK_ANSI_KeypadEquals},
    EvdevKey{119, kVK_F15},
    EvdevKey{124, kVK_JIS_Yen},
    EvdevKey{125, kVK_Command},
    EvdevKey{126, kVK_RightCommand},
    EvdevKey{138, kVK_Help},
    EvdevKey{183, kVK_F13},
    EvdevKey{184, kVK_F14},
    EvdevKey{185, kVK_F15},
    EvdevKey{186, kVK_F16},
    EvdevKey{187, kVK_F17},
    EvdevKey{188, kVK_F18},
    EvdevKey{189, kVK_F19},
    EvdevKey{190, kVK_F20},
};

struct QtKey {
    int qtKey;
    int macKeyCode;
};

// Keys that are not letters, digits or F-keys; punctuation by its unshifted US character.
constexpr std::array kQtKeys{
    QtKey{Qt::Key_Escape, kVK_Escape},
    QtKey{Qt::Key_Backspace, kVK_Delete},
    QtKey{Qt::Key_Delete, kVK_ForwardDelete},
    QtKey{Qt::Key_Tab, kVK_Tab},
    QtKey{Qt::Key_Backtab, kVK_Tab},
    QtKey{Qt::Key_Return, kVK_Return},
    QtKey{Qt::Key_Enter, kVK_ANSI_KeypadEnter},
    QtKey{Qt::Key_Left, kVK_LeftArrow},
    QtKey{Qt::Key_Right, kVK_RightArrow},
    QtKey{Qt::Key_Down, kVK_DownArrow},
    QtKey{Qt::Key_Up, kVK_UpArrow},
    QtKey{Qt::Key_Home, kVK_Home},
    QtKey{Qt::Key_End, kVK_End},
    QtKey{Qt::Key_PageUp, kVK_PageUp},
    QtKey{Qt::Key_PageDown, kVK_PageDown},
    QtKey{Qt::Key_Insert, kVK_Help},
    QtKey{Qt::Key_Help, kVK_Help},
    QtKey{Qt::Key_Space, kVK_Space},
    QtKey{Qt::Key_Shift, kVK_Shift},
    QtKey{Qt::Key_Control, kVK_Control},
    QtKey{Qt::Key_Alt, kVK_Option},
    QtKey{Qt::Key_AltGr, kVK_RightOption},
    QtKey{Qt::Key_Meta, kVK_Command},
    QtKey{Qt::Key_Super_L, kVK_Command},
    QtKey{Qt::Key_Super_R, kVK_RightCommand},
    QtKey{Qt::Key_CapsLock, kVK_CapsLock},
    QtKey{Qt::Key_NumLock, kVK_ANSI_KeypadClear},
    QtKey{Qt::Key_Minus, kVK_ANSI_Minus},
    QtKey{Qt::Key_Underscore, kVK_ANSI_Minus},
    QtKey{Qt::Key_Equal, kVK_ANSI_Equal},
    QtKey{Qt::Key_Plus, kVK_ANSI_Equal},
    QtKey{Qt::Key_BracketLeft, kVK_ANSI_LeftBracket},
    QtKey{Qt::Key_BraceLeft, kVK_ANSI_LeftBracket},
    QtKey{Qt::Key_BracketRight, kVK_ANSI_RightBracket},
    QtKey{Qt::Key_BraceRight, kVK_ANSI_RightBracket},
    QtKey{Qt::Key_Semicolon, kVK_ANSI_Semicolon},
    QtKey{Qt::Key_Colon, kVK_ANSI_Semicolon},
    QtKey{Qt::Key_Apostrophe, kVK_ANSI_Quote},
    QtKey{Qt::Key_QuoteDbl, kVK_ANSI_Quote},
    QtKey{Qt::Key_Backslash, kVK_ANSI_Backslash},
    QtKey{Qt::Key_Bar, kVK_ANSI_Backslash},
    QtKey{Qt::Key_Comma, kVK_ANSI_Comma},
    QtKey{Qt::Key_Less, kVK_ANSI_Comma},
    QtKey{Qt::Key_Period, kVK_ANSI_Period},
    QtKey{Qt::Key_Greater, kVK_ANSI_Period},
    QtKey{Qt::Key_Slash, kVK_ANSI_Slash},
    QtKey{Qt::Key_Question, kVK_ANSI_Slash},
    QtKey{Qt::Key_QuoteLeft, kVK_ANSI_Grave},
    QtKey{Qt::Key_AsciiTilde, kVK_ANSI_Grave},
    QtKey{Qt::Key_Exclam, kVK_ANSI_1},
    QtKey{Qt::Key_At, kVK_ANSI_2},
    QtKey{Qt::Key_NumberSign, kVK_ANSI_3},
    QtKey{Qt::Key_Dollar, kVK_ANSI_4},
    QtKey{Qt::Key_Percent, kVK_ANSI_5},
    QtKey{Qt::Key_AsciiCircum, kVK_ANSI_6},
    QtKey{Qt::Key_Ampersand, kVK_ANSI_7},
    QtKey{Qt::Key_Asterisk, kVK_ANSI_8},
    QtKey{Qt::Key_ParenLeft, kVK_ANSI_9},
    QtKey{Qt::Key_ParenRight, kVK_ANSI_0},
    QtKey{Qt::Key_VolumeUp, kVK_VolumeUp},
    QtKey{Qt::Key_VolumeDown, kVK_VolumeDown},
    QtKey{Qt::Key_VolumeMute, kVK_Mute},
};

constexpr std::array<int, 26> kLetterKeys{
    kVK_ANSI_A, kVK_ANSI_B, kVK_ANSI_C, kVK_ANSI_D, kVK_ANSI_E, kVK_ANSI_F, kVK_ANSI_G,
    kVK_ANSI_H, kVK_ANSI_I, kVK_ANSI_J, kVK_ANSI_K, kVK_ANSI_L, kVK_ANSI_M, kVK_ANSI_N,
    kVK_ANSI_O, kVK_ANSI_P, kVK_ANSI_Q, kVK_ANSI_R, kVK_ANSI_S, kVK_ANSI_T, kVK_ANSI_U,
    kVK_ANSI_V, kVK_ANSI_W, kVK_ANSI_X, kVK_ANSI_Y, kVK_ANSI_Z};
constexpr std::array<int, 10> kDigitKeys{kVK_ANSI_0, kVK_ANSI_1, kVK_ANSI_2, kVK_ANSI_3,
                                         kVK_ANSI_4, kVK_ANSI_5, kVK_ANSI_6, kVK_ANSI_7,
                                         kVK_ANSI_8, kVK_ANSI_9};
constexpr std::array<int, 20> kFunctionKeys{
    kVK_F1,  kVK_F2,  kVK_F3,  kVK_F4,  kVK_F5,  kVK_F6,  kVK_F7,  kVK_F8,  kVK_F9,  kVK_F10,
    kVK_F11, kVK_F12, kVK_F13, kVK_F14, kVK_F15, kVK_F16, kVK_F17, kVK_F18, kVK_F19, kVK_F20};

// X keycodes are evdev codes offset by 8 (the X protocol reserves 0-7).
constexpr uint32_t kXKeycodeOffset = 8;

}  // namespace

int TVOKeyCodeTable::macKeyCodeForEvdevCode(int evdev) {
    for (const EvdevKey& key : kEvdevKeys)
        if (key.evdev == evdev) return key.macKeyCode;
    return kNoKeyCode;
}

int TVOKeyCodeTable::macKeyCodeForQtKey(int qtKey) {
    if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) return kLetterKeys[qtKey - Qt::Key_A];
    if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) return kDigitKeys[qtKey - Qt::Key_0];
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F20) return kFunctionKeys[qtKey - Qt::Key_F1];
    for (const QtKey& key : kQtKeys)
        if (key.qtKey == qtKey) return key.macKeyCode;
    return kNoKeyCode;
}

int TVOKeyCodeTable::macKeyCodeForKey(uint32_t nativeScanCode, int qtKey) {
    if (nativeScanCode > kXKeycodeOffset) {
        const int keyCode =
            macKeyCodeForEvdevCode(static_cast<int>(nativeScanCode - kXKeycodeOffset));
        if (keyCode != kNoKeyCode) return keyCode;
    }
    return macKeyCodeForQtKey(qtKey);
}

uint64_t TVOKeyCodeTable::modifierFlagsForQtModifiers(Qt::KeyboardModifiers modifiers) {
    uint64_t flags = 0;
    if (modifiers & Qt::ShiftModifier) flags |= kModifierShift;
    if (modifiers & Qt::ControlModifier) flags |= kModifierControl;
    if (modifiers & Qt::AltModifier) flags |= kModifierOption;
    if (modifiers & Qt::MetaModifier) flags |= kModifierCommand;
    return flags;
}

uint64_t TVOKeyCodeTable::modifierFlagForKeyCode(int keyCode) {
    switch (keyCode) {
        case kVK_Shift:
        case kVK_RightShift:
            return kModifierShift;
        case kVK_Control:
        case kVK_RightControl:
            return kModifierControl;
        case kVK_Option:
        case kVK_RightOption:
            return kModifierOption;
        case kVK_Command:
        case kVK_RightCommand:
            return kModifierCommand;
        case kVK_CapsLock:
            return kModifierCapsLock;
        default:
            return 0;
    }
}
