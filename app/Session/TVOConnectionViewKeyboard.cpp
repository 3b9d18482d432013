#include "app/Session/TVOConnectionViewKeyboard.h"

#include <QString>
#include <algorithm>
#include <filesystem>

#include "app/Session/TVOHotKeyCenter.h"
#include "app/Session/TVOMacKeyCodes.h"
#include "app/Session/TVORemoteHotKeys.h"
#include "app/Session/TVORemoteInput.h"
#include "app/Utilities/TVOStringCase.h"
#include "logging/TLLog.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/files/StandardPaths.h"

using namespace tvokeys;
using platform::Array;
using platform::Dictionary;
using platform::Value;

namespace {

constexpr std::array<int, 26> kSpecialKeyCodes{kVK_Escape,    kVK_Delete,     kVK_ForwardDelete,
                                               kVK_Tab,       kVK_Return,     kVK_ANSI_KeypadEnter,
                                               kVK_LeftArrow, kVK_RightArrow, kVK_DownArrow,
                                               kVK_UpArrow,   kVK_F5,         kVK_F6,
                                               kVK_F7,        kVK_F3,         kVK_F8,
                                               kVK_F9,        kVK_F11,        kVK_F10,
                                               kVK_F12,       kVK_Home,       kVK_PageUp,
                                               kVK_F4,        kVK_End,        kVK_F2,
                                               kVK_PageDown,  kVK_F1};

constexpr std::array<const char*, 9> kHotKeyIdentifiers{
    "ShortcutCommandTab",     "ShortcutMoveLeftSpace",      "ShortcutMoveRightSpace",
    "ShortcutMissionControl", "ShortcutApplicationWindows", "ShortcutSpotlight",
    "ShortcutLogOutUser",     "ShortcutCtrlAltDel",         "ShortcutBackslash"};

// Command, Option, Control and Caps Lock: while any is held the Command-Tab switch goes on.
constexpr uint64_t kCommandTabHoldingMask =
    kModifierCommand | kModifierOption | kModifierControl | kModifierCapsLock;

constexpr char kKeyboardTableName[] = "KeycodeToKeysym";
constexpr char kLayoutTableName[] = "LocaleCodeToKeyboardLayoutID.plist";
constexpr char kDefaultLocale[] = "en_US";
// Highest keysym the protocol's Unicode range reaches.
constexpr int64_t kMaxKeysym = 0x110FFFF;

Value readPlist(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return {};
    return Value::fromPlistFile(path);
}

// Text, not a control character (Control-c types U+0003).
bool isPrintable(const std::string& text) {
    if (text.empty()) return false;
    const auto first = static_cast<unsigned char>(text.front());
    return first >= 0x20 && first != 0x7f;
}

Array sequence(std::initializer_list<const char*> keys) {
    Array result;
    for (const char* key : keys) result.emplace_back(key);
    return result;
}

}  // namespace

const std::array<int, 26>& TVOConnectionViewKeyboard::specialKeyCodes() {
    return kSpecialKeyCodes;
}

bool TVOConnectionViewKeyboard::isSpecialKeyCode(int keyCode) {
    return std::find(kSpecialKeyCodes.begin(), kSpecialKeyCodes.end(), keyCode) !=
           kSpecialKeyCodes.end();
}

const std::array<const char*, 9>& TVOConnectionViewKeyboard::hotKeyIdentifiers() {
    return kHotKeyIdentifiers;
}

TVOConnectionViewKeyboard::TVOConnectionViewKeyboard(Scheduler scheduler)
    : scheduler_(std::move(scheduler)), resourceDirectory_(platform::resourceDirectory()) {}

TVOConnectionViewKeyboard::~TVOConnectionViewKeyboard() {
    *alive_ = false;
}

void TVOConnectionViewKeyboard::setServerIsMacintosh(bool mac) {
    if (mac == serverIsMacintosh_) return;
    serverIsMacintosh_ = mac;
    rebuildKeyboardMapping(currentLocale_);
}

void TVOConnectionViewKeyboard::setRemoteHotKeysMapping(const Value& mapping) {
    remoteHotKeysMapping_ = TVORemoteHotKeys::validatedMapping(mapping);
}

// Key events ----------------------------------------------------------------------------------

bool TVOConnectionViewKeyboard::shouldHandleEvent(const TVOKeyEvent& event) {
    switch (event.type) {
        case kEventTypeKeyDown:
            keyDown(event);
            return true;
        case kEventTypeKeyUp:
            keyUp(event);
            return true;
        case kEventTypeFlagsChanged:
            flagsChanged(event);
            return true;
        default:
            return false;
    }
}

void TVOConnectionViewKeyboard::keyDown(const TVOKeyEvent& event) {
    if (!inControlMode_ || !input_) return;
    const bool shifted = event.modifierFlags & (kModifierShift | kModifierCapsLock);
    if (!serverIsMacintosh_ && !isSpecialKeyCode(event.keyCode)) {
        if (event.charactersIgnoringModifiers.empty()) return;
        std::string text = event.charactersIgnoringModifiers;
        if (shifted) text = QString::fromStdString(text).toUpper().toStdString();
        if (event.characters != event.charactersIgnoringModifiers) {
            // Option (AltGr) made another character, or a dead key none: the remote side
            // gets it without the right Alt the modifier pressed there. A composed
            // character is typed as it is ("@" from AltGr-q on a German keyboard), never
            // as its plain key.
            input_->sendKeyUp(kKeysymAltR);
            if (isPrintable(event.characters)) text = event.characters;
        }
        input_->sendKeyString(text, currentLocale_);
        return;
    }
    const int64_t keysym = keysymForKeyCode(event.keyCode, shifted);
    if (keysym == 0) {
        // A KeyEvent for keysym 0 would reach the server as NoSymbol.
        TLLog("No keysym for key code %d in the keyboard table of %@", event.keyCode,
              currentLocale_.c_str());
        return;
    }
    input_->sendKeyDown(keysym);
    pressedKeysyms_[event.keyCode] = keysym;
    if (lastModifierFlags_ & kModifierCommand) {
        input_->sendKeyUp(keysym);
        pressedKeysyms_.erase(event.keyCode);
    }
}

void TVOConnectionViewKeyboard::keyUp(const TVOKeyEvent& event) {
    if (!inControlMode_ || !input_) return;
    if (!serverIsMacintosh_ && !isSpecialKeyCode(event.keyCode)) return;
    // The keysym its key down sent: Shift released first must not leave another keysym
    // down. A key that went down elsewhere has nothing to release.
    auto pressed = pressedKeysyms_.find(event.keyCode);
    if (pressed == pressedKeysyms_.end()) return;
    input_->sendKeyUp(pressed->second);
    pressedKeysyms_.erase(pressed);
}

void TVOConnectionViewKeyboard::sendModifierChange(uint64_t flag, int64_t keysym,
                                                   uint64_t newFlags) {
    const bool now = newFlags & flag;
    const bool before = lastModifierFlags_ & flag;
    if (now && !before) input_->sendKeyDown(keysym);
    if (!now && before) input_->sendKeyUp(keysym);
}

void TVOConnectionViewKeyboard::flagsChanged(const TVOKeyEvent& event) {
    if (!inControlMode_ || !input_) return;
    const uint64_t flags = event.modifierFlags;
    sendModifierChange(kModifierCapsLock, kKeysymCapsLock, flags);
    sendModifierChange(kModifierCommand, kKeysymSuperL, flags);
    sendModifierChange(kModifierControl, kKeysymControlL, flags);
    if (serverIsMacintosh_) {
        sendModifierChange(kModifierOption, kKeysymMetaL, flags);
    } else if (event.keyCode == kVK_Option) {
        sendModifierChange(kModifierOption, kKeysymAltL, flags);
    } else if (event.keyCode == kVK_RightOption) {
        sendModifierChange(kModifierOption, kKeysymAltR, flags);
    }
    if (usingCommandTabShortcut_ && !(flags & kCommandTabHoldingMask)) {
        usingCommandTabShortcut_ = false;
        input_->sendKeyUp(kKeysymSuperL);
    }
    sendModifierChange(kModifierShift, kKeysymShiftL, flags);
    lastModifierFlags_ = flags;
}

void TVOConnectionViewKeyboard::resetModifierKeys() {
    if (input_) {
        const uint64_t held = lastModifierFlags_;
        if (held & kModifierCapsLock) input_->sendKeyUp(kKeysymCapsLock);
        if (held & kModifierCommand) input_->sendKeyUp(kKeysymSuperL);
        if (held & kModifierControl) input_->sendKeyUp(kKeysymControlL);
        if (held & kModifierOption) {
            if (serverIsMacintosh_) {
                input_->sendKeyUp(kKeysymMetaL);
            } else {
                input_->sendKeyUp(kKeysymAltL);
                input_->sendKeyUp(kKeysymAltR);
            }
        }
        if (held & kModifierShift) input_->sendKeyUp(kKeysymShiftL);
    }
    lastModifierFlags_ = 0;
}

void TVOConnectionViewKeyboard::releasePressedKeys() {
    if (input_)
        for (const auto& [keyCode, keysym] : pressedKeysyms_) input_->sendKeyUp(keysym);
    pressedKeysyms_.clear();
}

// Locale and table --------------------------------------------------------------------------

std::string TVOConnectionViewKeyboard::localeForLayoutIdentifier(
    const std::string& identifier) const {
    const Value table = readPlist(resourceDirectory_ + "/" + kLayoutTableName);
    const std::string wanted = TVOASCIILowercased(identifier);
    if (table.isDictionary() && !wanted.empty()) {
        for (const auto& [locale, layouts] : table.asDictionary()) {
            if (!layouts.isArray()) continue;
            for (const Value& layout : layouts.asArray())
                if (layout.isString() && TVOASCIILowercased(layout.asString()) == wanted)
                    return locale;
        }
    }
    return kDefaultLocale;
}

void TVOConnectionViewKeyboard::resetCurrentLocale(const std::string& remoteLocale,
                                                   const std::string& inputSourceID) {
    const std::string& wanted = remoteLocale.empty() ? inputSourceID : remoteLocale;
    setCurrentLocale(localeForLayoutIdentifier(wanted));
    TLLog("Locale:\n\tCurrent Locale: %@\n\tRemote: %@\n\tKeyboard: %@", currentLocale_.c_str(),
          remoteLocale.empty() ? "N/A" : remoteLocale.c_str(), inputSourceID.c_str());
}

void TVOConnectionViewKeyboard::setCurrentLocale(const std::string& locale) {
    currentLocale_ = locale;
    rebuildKeyboardMapping(locale);
}

void TVOConnectionViewKeyboard::rebuildKeyboardMapping(const std::string& locale) {
    Value table = readPlist(resourceDirectory_ + "/" + kKeyboardTableName + ".plist");
    Dictionary entries = table.isDictionary() ? table.asDictionary() : Dictionary{};
    const std::string overlayPath = resourceDirectory_ + "/" + kKeyboardTableName + "_" + locale +
                                    "_" + (serverIsMacintosh_ ? "mac" : "win") + ".plist";
    const Value overlay = readPlist(overlayPath);
    if (overlay.isDictionary())
        for (const auto& [name, entry] : overlay.asDictionary()) entries[name] = entry;

    keysymsByKeyCode_.clear();
    for (const auto& [name, entry] : entries) {
        const Value* keyCode = entry.find("keycode");
        if (!keyCode || !keyCode->isNumber()) continue;
        const int64_t code = keyCode->integerValue();
        const int64_t keysym = entry["keysym"].integerValue();
        const int64_t shifted = entry["keysym-shifted"].integerValue();
        if (code < 0 || code > 127 || keysym <= 0 || keysym > kMaxKeysym) continue;
        keysymsByKeyCode_[static_cast<int>(code)] = {
            keysym, shifted > 0 && shifted <= kMaxKeysym ? shifted : 0};
    }
}

int64_t TVOConnectionViewKeyboard::keysymForKeyCode(int keyCode, bool shifted) const {
    auto found = keysymsByKeyCode_.find(keyCode);
    if (found == keysymsByKeyCode_.end()) return 0;
    if (shifted && found->second.keysymShifted != 0) return found->second.keysymShifted;
    return found->second.keysym;
}

// Typing and shortcuts ------------------------------------------------------------------------

void TVOConnectionViewKeyboard::sendKey(const std::string& key) {
    if (!input_) return;
    std::string name = key;
    if (key == "\n")
        name = "enter";
    else if (key == "\t" || key == "    ")
        name = "tab";
    input_->sendKeyString(name, currentLocale_);
}

void TVOConnectionViewKeyboard::performKeySequence(const Array& keys) {
    if (!input_ || keys.empty()) return;
    if (keys.size() == 1 && keys.front().isString())
        input_->sendKeyString(keys.front().asString(), currentLocale_);
    else
        input_->sendKeySequence(keys, currentLocale_);
}

void TVOConnectionViewKeyboard::sendShortcut(const Array* defaultSequence, int identifier) {
    if (!input_) return;
    const Array* chosen = defaultSequence;
    const Value* entry = remoteHotKeysMapping_.empty() ? nullptr : [&]() -> const Value* {
        auto found = remoteHotKeysMapping_.find(std::to_string(identifier));
        return found == remoteHotKeysMapping_.end() ? nullptr : &found->second;
    }();
    if (entry && entry->count() > 0 && entry->asArray().back().intValue() > 0)
        chosen = &entry->asArray();
    if (!chosen) return;
    input_->sendKeySequence(*chosen, currentLocale_);
}

void TVOConnectionViewKeyboard::performShortcutCtrlAltDel() {
    if (!input_) return;
    input_->sendKeyDown(kKeysymControlL);
    input_->sendKeyDown(kKeysymAltL);
    input_->sendKeyDown(kKeysymDelete);
    input_->sendKeyUp(kKeysymDelete);
    input_->sendKeyUp(kKeysymAltL);
    input_->sendKeyUp(kKeysymControlL);
}

void TVOConnectionViewKeyboard::performShortcutLogOut() {
    if (!input_) return;
    if (serverIsMacintosh_) {
        performKeySequence(sequence({"mod_super", "mod_shift", "q"}));
        std::weak_ptr<bool> alive = alive_;
        scheduler_(0.9, [this, alive] {
            if (auto living = alive.lock(); living && *living) sendKey("enter");
        });
        return;
    }
    input_->sendKeyDown(kKeysymSuperL);
    performKeySequence(sequence({"l"}));
    input_->sendKeyUp(kKeysymSuperL);
}

void TVOConnectionViewKeyboard::sendBackslash() {
    performKeySequence(sequence({"\\"}));
}

void TVOConnectionViewKeyboard::spotlightShortcut() {
    auto found = remoteHotKeysMapping_.find("64");
    if (found != remoteHotKeysMapping_.end()) {
        performKeySequence(found->second.asArray());
        return;
    }
    performKeySequence(sequence({"mod_super", "XK_space"}));
}

void TVOConnectionViewKeyboard::commandTabShortcut() {
    if (!input_) return;
    input_->sendKeyDown(kKeysymSuperL);
    input_->sendKeyString("tab", currentLocale_);
    usingCommandTabShortcut_ = true;
}

void TVOConnectionViewKeyboard::performScreenEdgeGestureAtCorner(unsigned corner) {
    if (!input_) return;
    const velmora::VncSize size = input_->screenSize();
    velmora::VncPoint point;
    const char* key = nullptr;
    switch (corner) {
        case 1:
            point = {0, 0};
            key = "wvous-tl-corner";
            break;
        case 2:
            point = {size.width, 0};
            key = "wvous-tr-corner";
            break;
        case 4:
            point = {0, size.height};
            key = "wvous-bl-corner";
            break;
        case 8:
            point = {size.width, size.height};
            key = "wvous-br-corner";
            break;
        default:
            return;
    }
    if (input_->mousePosition() == point) return;
    double delay = 0;
    auto corners = remoteHotKeysMapping_.find("hotcorners");
    if (corners != remoteHotKeysMapping_.end())
        if (const Value* entry = corners->second.find(key))
            if (entry->find("modifiers")->count() > 0) delay = 0.5;
    std::weak_ptr<bool> alive = alive_;
    scheduler_(delay, [this, alive, point] {
        if (auto living = alive.lock(); living && *living) moveMousePointerTo(point);
    });
}

void TVOConnectionViewKeyboard::moveMousePointerTo(velmora::VncPoint point) {
    if (input_) input_->moveMousePointerTo(point);
}

// Hot keys ------------------------------------------------------------------------------------

void TVOConnectionViewKeyboard::registerShortcuts(TVOHotKeyCenter& center,
                                                  platform::UserDefaults& defaults) {
    unregisterShortcuts(center);
    for (const char* identifier : kHotKeyIdentifiers) {
        const auto combo = TVOKeyCombo::fromDictionary(defaults.object(identifier));
        if (!combo) continue;
        std::weak_ptr<bool> alive = alive_;
        std::string id = identifier;
        center.registerHotKey({id, *combo, [this, alive, id] {
                                   if (auto living = alive.lock(); living && *living)
                                       hotKeyTriggered(id);
                               }});
    }
}

void TVOConnectionViewKeyboard::unregisterShortcuts(TVOHotKeyCenter& center) {
    for (const char* identifier : kHotKeyIdentifiers) center.unregisterHotKey(identifier);
}

void TVOConnectionViewKeyboard::hotKeyTriggered(const std::string& identifier) {
    resetModifierKeys();
    static const Array left = sequence({"mod_ctrl", "XK_Left"});
    static const Array right = sequence({"mod_ctrl", "XK_Right"});
    static const Array up = sequence({"mod_ctrl", "XK_Up"});
    static const Array down = sequence({"mod_ctrl", "XK_Down"});
    if (identifier == "ShortcutCommandTab")
        commandTabShortcut();
    else if (identifier == "ShortcutMoveLeftSpace")
        sendShortcut(&left, 79);
    else if (identifier == "ShortcutMoveRightSpace")
        sendShortcut(&right, 81);
    else if (identifier == "ShortcutMissionControl")
        sendShortcut(&up, 32);
    else if (identifier == "ShortcutApplicationWindows")
        sendShortcut(&down, 33);
    else if (identifier == "ShortcutSpotlight")
        spotlightShortcut();
    else if (identifier == "ShortcutLogOutUser")
        performShortcutLogOut();
    else if (identifier == "ShortcutCtrlAltDel")
        performShortcutCtrlAltDel();
    else if (identifier == "ShortcutBackslash")
        sendBackslash();
}
