// The localised labels of the settings' enumerations and the choice lists built on them.
#include "app/Localization/TVOLocalizedString.h"
#include "app/Models/TVOScreen.h"

using platform::Array;
using platform::Dictionary;

namespace {

// Turns the integers stored in the settings into localised labels. The label functions pass their
// value and a table of number and text key pairs to lookup, which gives nothing for a number not
// in the table. The choice lists are built with choice, which keeps the integer beside its label
// so that a selection does not depend on the language.
std::optional<std::string> lookup(int64_t value,
                                  std::initializer_list<std::pair<int64_t, const char*>> keys) {
    for (const auto& [number, key] : keys)
        if (number == value) return TVOLocalizedString(key);
    return std::nullopt;
}

Dictionary choice(const char* key, int value) {
    return Dictionary{{"name", TVOLocalizedString(key)}, {"value", value}};
}

}  // namespace

std::optional<std::string> TVOScreen::OSNameFromValue(int64_t value) {
    return lookup(value, {{kTVOServerTypeMacintosh, "MACINTOSH"},
                          {kTVOServerTypeLinux, "LINUX"},
                          {kTVOServerTypeWindows, "WINDOWS"}});
}

// Also labels the guest login, which neither of the choice lists below offers.
std::optional<std::string> TVOScreen::authTypeFromValue(int64_t value) {
    return lookup(value, {{kTVOAuthTypeMacUser, "STR_AUTH_TYPE_MAC_USER"},
                          {kTVOAuthTypeVnc, "STR_AUTH_TYPE_VNC"},
                          {kTVOAuthTypeNone, "STR_AUTH_TYPE_NONE"},
                          {kTVOAuthTypeGuest, "STR_AUTH_TYPE_GUEST"}});
}

std::optional<std::string> TVOScreen::onDisconnectActionNameFromValue(int64_t value) {
    return lookup(value,
                  {{kTVOOnDisconnectActionNone, "ODA_NONE"},
                   {kTVOOnDisconnectActionTopLeftHotCorner, "ODA_TOP_LEFT_HOT_CORNER"},
                   {kTVOOnDisconnectActionTopRightHotCorner, "ODA_TOP_RIGHT_HOT_CORNER"},
                   {kTVOOnDisconnectActionBottomLeftHotCorner, "ODA_BOTTOM_LEFT_HOT_CORNER"},
                   {kTVOOnDisconnectActionBottomRightHotCorner, "ODA_BOTTOM_RIGHT_HOT_CORNER"},
                   {kTVOOnDisconnectActionLogOutUser, "ODA_LOG_OUT_USER"},
                   {kTVOOnDisconnectActionCtrlAltDel, "ODA_CTRL_ALT_DEL"}});
}

// The plain string result cannot express "no label", so an unknown number gives an empty text.
// twoFingersTapFromValue does the same.
std::string TVOScreen::colorDepthFromValue(int64_t value) {
    return lookup(value, {{kTVOColorDepthThousands, "STR_THOUSANDS"},
                          {kTVOColorDepthMillions, "STR_MILLIONS"}})
        .value_or("");
}

std::string TVOScreen::twoFingersTapFromValue(int64_t value) {
    return lookup(value, {{kTVOTwoFingersTapRightClick, "STR_RIGHT_CLICK"},
                          {kTVOTwoFingersTapMiddleClick, "STR_MIDDLE_CLICK"}})
        .value_or("");
}

// Only the Mac value is tested, so Linux, Windows and unknown numbers all get the second list.
Array TVOScreen::authenticationTypesForOperatingSystem(int64_t serverType) {
    if (serverType == kTVOServerTypeMacintosh)
        return {choice("STR_AUTH_TYPE_MAC_USER", kTVOAuthTypeMacUser)};
    return {choice("STR_AUTH_TYPE_VNC", kTVOAuthTypeVnc),
            choice("STR_AUTH_TYPE_NONE", kTVOAuthTypeNone)};
}

// The union of both lists above, for use without a known server kind.
Array TVOScreen::authenticationTypes() {
    return {choice("STR_AUTH_TYPE_MAC_USER", kTVOAuthTypeMacUser),
            choice("STR_AUTH_TYPE_VNC", kTVOAuthTypeVnc),
            choice("STR_AUTH_TYPE_NONE", kTVOAuthTypeNone)};
}
