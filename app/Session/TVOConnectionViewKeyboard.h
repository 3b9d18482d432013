// The keyboard side of the session view (TVOConnectionView): turns key and modifier events
// (in the application's Mac key domain, TVOMacKeyCodes.h) into RFB key events for the
// remote session, keeps the keyboard table of the local keyboard locale, and offers the
// remote shortcuts and key primitives the session window calls (Ctrl-Alt-Del, log out, hot
// corners, typed keys) and the nine hot keys.
//
// A Mac server gets keysyms from the keyboard table ("KeycodeToKeysym.plist" and the
// locale's overlay). Any other server gets the characters typed, as text the session maps
// for the keyboard locale, except for the special keys (arrows, F-keys, Return …), which
// go through the table for every server.
//
// Free of widgets; main thread only. Delayed actions go through the scheduler it is given.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/values/Value.h"
#include "velmora/render/VncGeometry.h"

class TVORemoteInput;
class TVOHotKeyCenter;
namespace platform {
class UserDefaults;
}

// One key event as the view hands it over.
struct TVOKeyEvent {
    int type = 0;  // tvokeys::kEventTypeKeyDown, …KeyUp, …FlagsChanged
    int keyCode = -1;
    uint64_t modifierFlags = 0;
    // What the key types with every modifier applied, and with Shift alone.
    std::string characters;
    std::string charactersIgnoringModifiers;
};

class TVOConnectionViewKeyboard {
  public:
    // Runs `action` after `seconds` on the main thread.
    using Scheduler = std::function<void(double seconds, std::function<void()> action)>;

    // Modifier keysyms.
    static constexpr int64_t kKeysymShiftL = 0xFFE1;
    static constexpr int64_t kKeysymControlL = 0xFFE3;
    static constexpr int64_t kKeysymCapsLock = 0xFFE5;
    static constexpr int64_t kKeysymMetaL = 0xFFE7;
    static constexpr int64_t kKeysymAltL = 0xFFE9;
    static constexpr int64_t kKeysymAltR = 0xFFEA;
    static constexpr int64_t kKeysymSuperL = 0xFFEB;
    static constexpr int64_t kKeysymDelete = 0xFFFF;

    // The keys that go through the keyboard table for every server.
    static const std::array<int, 26>& specialKeyCodes();
    static bool isSpecialKeyCode(int keyCode);

    // The nine hot keys: the user-defaults key that holds the combination (also the hot
    // key's identifier), in registration order.
    static const std::array<const char*, 9>& hotKeyIdentifiers();

    explicit TVOConnectionViewKeyboard(Scheduler scheduler);
    ~TVOConnectionViewKeyboard();

    void setRemoteInput(std::shared_ptr<TVORemoteInput> input) { input_ = std::move(input); }
    bool inControlMode() const { return inControlMode_; }
    void setInControlMode(bool inControlMode) { inControlMode_ = inControlMode; }
    bool serverIsMacintosh() const { return serverIsMacintosh_; }
    // A change of kind loads the table of the other kind.
    void setServerIsMacintosh(bool mac);
    // The screen's "hotKeys" mapping; entries of the wrong shape are dropped.
    void setRemoteHotKeysMapping(const platform::Value& mapping);
    const platform::Dictionary& remoteHotKeysMapping() const { return remoteHotKeysMapping_; }
    // Where "KeycodeToKeysym.plist" and "LocaleCodeToKeyboardLayoutID.plist" are.
    void setResourceDirectory(std::string directory) { resourceDirectory_ = std::move(directory); }

    // The window's event delegate: takes key down, key up and flags changed; false for
    // anything else.
    bool shouldHandleEvent(const TVOKeyEvent& event);
    void keyDown(const TVOKeyEvent& event);
    void keyUp(const TVOKeyEvent& event);
    void flagsChanged(const TVOKeyEvent& event);
    // Releases every modifier held, in a fixed order.
    void resetModifierKeys();
    // Releases the keys still down on the remote side (the window lost the keyboard).
    void releasePressedKeys();
    uint64_t lastModifierFlags() const { return lastModifierFlags_; }
    bool usingCommandTabShortcut() const { return usingCommandTabShortcut_; }

    // Keyboard locale: from the remote computer's last layout when it is known, else from
    // the local layout identifier ("xkb:de", "com.apple.keylayout.German"), through
    // "LocaleCodeToKeyboardLayoutID.plist"; "en_US" when nothing matches.
    void resetCurrentLocale(const std::string& remoteLocale, const std::string& inputSourceID);
    void setCurrentLocale(const std::string& locale);
    const std::string& currentLocale() const { return currentLocale_; }
    std::string localeForLayoutIdentifier(const std::string& identifier) const;
    // Loads "KeycodeToKeysym.plist" and the overlay of `locale` for the server kind.
    void rebuildKeyboardMapping(const std::string& locale);
    // The keysym the table gives `keyCode` (shifted or not); 0 when it has none.
    int64_t keysymForKeyCode(int keyCode, bool shifted) const;
    size_t keyboardTableSize() const { return keysymsByKeyCode_.size(); }

    // Typing and shortcuts.
    void sendKey(const std::string& key);
    void performKeySequence(const platform::Array& sequence);
    void sendShortcut(const platform::Array* defaultSequence, int identifier);
    void performShortcutCtrlAltDel();
    void performShortcutLogOut();
    void sendBackslash();
    void performScreenEdgeGestureAtCorner(unsigned corner);
    void moveMousePointerTo(velmora::VncPoint point);

    // Hot keys, with the combinations stored under hotKeyIdentifiers() in `defaults`.
    void registerShortcuts(TVOHotKeyCenter& center, platform::UserDefaults& defaults);
    void unregisterShortcuts(TVOHotKeyCenter& center);
    // The nine handlers, by identifier.
    void hotKeyTriggered(const std::string& identifier);

  private:
    struct TableEntry {
        int64_t keysym = 0;
        int64_t keysymShifted = 0;
    };
    void sendModifierChange(uint64_t flag, int64_t keysym, uint64_t newFlags);
    void spotlightShortcut();
    void commandTabShortcut();

    Scheduler scheduler_;
    std::shared_ptr<TVORemoteInput> input_;
    bool inControlMode_ = false;
    bool serverIsMacintosh_ = false;
    bool usingCommandTabShortcut_ = false;
    uint64_t lastModifierFlags_ = 0;
    platform::Dictionary remoteHotKeysMapping_;
    std::string resourceDirectory_;
    std::string currentLocale_ = "en_US";
    std::map<int, TableEntry> keysymsByKeyCode_;
    // Key code → the keysym its key down sent, so its key up releases that same keysym.
    std::map<int, int64_t> pressedKeysyms_;
    // Cleared on destruction, so delayed actions of a dead keyboard do nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
