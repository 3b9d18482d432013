// The local keyboard layout on X11, through libxkbcommon-x11 on Qt's own X connection: the
// layout's identifier ("xkb:de", "xkb:us(intl)") for choosing the keyboard locale, and the
// character a key types at its unshifted or shifted level. Layout changes (setxkbmap, a
// group switch) arrive as XKB events, which Qt's connection already receives; Qt's own
// keyboard-layout change event does not come on X11.
//
// Main thread only. create() answers nothing off X11 (the offscreen platform).
#pragma once

#include <QAbstractNativeEventFilter>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct xcb_connection_t;
struct xkb_context;
struct xkb_keymap;
struct xkb_state;

class TVOXkbKeyboardLayout : public QAbstractNativeEventFilter {
  public:
    static std::unique_ptr<TVOXkbKeyboardLayout> create();
    ~TVOXkbKeyboardLayout() override;

    // Reads the keymap, the state and the layout names again.
    void refresh();
    // "xkb:<layout>[(<variant>)]" of the active group; "xkb:us" when unknown.
    std::string identifier() const;
    // What X keycode `keycode` types in group `group` with no modifier but Shift and Num
    // Lock, as UTF-8; empty for keys that type nothing. `group` out of range takes the
    // active group.
    std::string charactersForKey(uint32_t keycode, int group, bool shift, bool numLock) const;
    int activeGroup() const;

    // Called after the layout or the active group changed.
    std::function<void()> onChange;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

  private:
    TVOXkbKeyboardLayout(xcb_connection_t* connection, int32_t deviceId, uint8_t firstEvent);
    void readLayoutNames();

    xcb_connection_t* connection_;
    int32_t deviceId_;
    uint8_t firstEvent_;
    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    xkb_state* state_ = nullptr;
    std::vector<std::string> layouts_;
    std::vector<std::string> variants_;
};
