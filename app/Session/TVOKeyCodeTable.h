// The one translation of local keys into Mac virtual key codes. On X11 a key event's
// native scan code is the X keycode, which is the Linux evdev code plus 8: that position is
// looked up, so the key code names the same physical key whatever the local layout. Where
// there is no scan code (the offscreen platform, synthetic events), the Qt key stands in.
// The shortcut defaults, the shortcut preferences and the keyboard tables all use it.
#pragma once

#include <Qt>
#include <cstdint>

class TVOKeyCodeTable {
  public:
    // The Mac key code of evdev code `evdev`, or kNoKeyCode.
    static int macKeyCodeForEvdevCode(int evdev);
    // The Mac key code of a Qt key (Qt::Key), or kNoKeyCode; letters and digits name their
    // ANSI position.
    static int macKeyCodeForQtKey(int qtKey);
    // `nativeScanCode` of 9 or more is an X keycode; below, `qtKey` decides.
    static int macKeyCodeForKey(uint32_t nativeScanCode, int qtKey);

    // Shift, Control, Alt (Option) and Meta (Command) as Mac modifier flags.
    static uint64_t modifierFlagsForQtModifiers(Qt::KeyboardModifiers modifiers);
    // The flag a modifier key holds (Shift for both Shift keys …), or 0 for other keys.
    static uint64_t modifierFlagForKeyCode(int keyCode);
};
