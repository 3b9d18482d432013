// Remote shortcuts: the shortcuts menu's key equivalents and actions, and the action sent
// to the remote computer before the user's close.
#include "app/Connection/TVOConnectionSettings.h"
#include "app/Models/TVOScreen.h"
#include "app/Session/TVOConnectionWindowController.h"
#include "platform/defaults/UserDefaults.h"

using namespace tvo_connection;

namespace {

platform::Array keys(std::initializer_list<const char*> names) {
    platform::Array sequence;
    for (const char* name : names) sequence.emplace_back(name);
    return sequence;
}

}  // namespace

const std::array<const char*, 8>& TVOConnectionWindowController::shortcutDefaultsKeys() {
    static const std::array<const char*, 8> names = {
        "ShortcutMissionControl", "ShortcutApplicationWindows", "ShortcutMoveLeftSpace",
        "ShortcutMoveRightSpace", "ShortcutSpotlight",          "ShortcutCtrlAltDel",
        "ShortcutLogOutUser",     "ShortcutBackslash"};
    return names;
}

void TVOConnectionWindowController::updateShortcutsMenu() {
    const platform::UserDefaults& defaults = platform::UserDefaults::standard();
    for (size_t i = 0; i < shortcutDefaultsKeys().size(); ++i) {
        const platform::Value stored = defaults.object(shortcutDefaultsKeys()[i]);
        if (!stored.isDictionary()) continue;
        const auto& shortcut = stored.asDictionary();
        const auto keyCode = shortcut.find("keyCode");
        const auto flags = shortcut.find("modifierFlags");
        if (keyCode == shortcut.end() || flags == shortcut.end() || !keyCode->second.isNumber() ||
            !flags->second.isNumber())
            continue;
        view_.setShortcutKeyEquivalent(static_cast<int>(i + 1), keyCode->second.intValue(),
                                       static_cast<uint32_t>(flags->second.integerValue()));
    }
}

void TVOConnectionWindowController::sendMissionControl() {
    view_.sendShortcut(keys({"mod_ctrl", "XK_Up"}), 32);
}

void TVOConnectionWindowController::sendApplicationWindows() {
    view_.sendShortcut(keys({"mod_ctrl", "XK_Down"}), 33);
}

void TVOConnectionWindowController::moveLeftASpace() {
    view_.sendShortcut(keys({"mod_ctrl", "XK_Left"}), 79);
}

void TVOConnectionWindowController::moveRightASpace() {
    view_.sendShortcut(keys({"mod_ctrl", "XK_Right"}), 81);
}

void TVOConnectionWindowController::sendSpotlight() {
    const auto current = screen();
    if (current) {
        const platform::Value mapping = current->remoteHotKeysMapping();
        if (mapping.isDictionary() && !mapping.asDictionary().empty()) {
            const auto entry = mapping.asDictionary().find("64");
            if (entry != mapping.asDictionary().end() && entry->second.isArray()) {
                view_.performKeySequence(entry->second.asArray());
                return;
            }
        }
    }
    view_.performKeySequence(keys({"mod_super", "XK_space"}));
}

void TVOConnectionWindowController::sendCtrlAltDel() {
    view_.performShortcutCtrlAltDel();
}

void TVOConnectionWindowController::sendLogOut() {
    view_.performShortcutLogOut();
}

void TVOConnectionWindowController::sendBackslash() {
    view_.sendBackslash();
}

void TVOConnectionWindowController::performShortcutWithTag(int tag) {
    switch (tag) {
        case 1:
            return sendMissionControl();
        case 2:
            return sendApplicationWindows();
        case 3:
            return moveLeftASpace();
        case 4:
            return moveRightASpace();
        case 5:
            return sendSpotlight();
        case 6:
            return sendCtrlAltDel();
        case 7:
            return sendLogOut();
        case 8:
            return sendBackslash();
        default:
            return;
    }
}

TVOConnectionWindowController::Duration
TVOConnectionWindowController::sendOnDisconnectActionIfNeeded() {
    const auto current = manager_ ? manager_->screen() : nullptr;
    const int64_t action = current ? settingsInteger(*current, "onDisconnectAction") : 0;
    if (action <= 0) return Duration::zero();
    switch (action) {
        case 1:
            view_.performScreenEdgeGestureAtCorner(1);
            break;
        case 2:
            view_.performScreenEdgeGestureAtCorner(2);
            break;
        case 3:
            view_.performScreenEdgeGestureAtCorner(4);
            break;
        case 4:
            view_.performScreenEdgeGestureAtCorner(8);
            break;
        case 5:
            if (current->isMacintosh()) {
                view_.performShortcutLogOut();
            } else {
                view_.performShortcutCtrlAltDel();
                enterTask_ = scheduler().after(kOnDisconnectEnterDelay, [this] {
                    enterTask_.cancel();
                    sendKey("enter");
                });
            }
            break;
        case 6:
            view_.performShortcutCtrlAltDel();
            break;
        default:
            break;
    }
    return kOnDisconnectActionDelay;
}

void TVOConnectionWindowController::sendKey(const std::string& key) {
    std::string name = key;
    if (key == "\n")
        name = "enter";
    else if (key == "\t" || key == "    ")
        name = "tab";
    view_.sendKey(name);
}
