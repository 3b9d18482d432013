// Turns Qt key events into the session view's key events (TVOKeyEvent): the key code
// through TVOKeyCodeTable, modifier keys into flags-changed events with the flags held
// after them, and the characters typed, the unshifted or shifted level of the current
// layout (through TVOXkbKeyboardLayout on X11, from the Qt key elsewhere).
//
// Main thread only.
#pragma once

#include <optional>
#include <set>

#include "app/Session/TVOConnectionViewKeyboard.h"

class QKeyEvent;
class TVOXkbKeyboardLayout;

class TVOKeyEventTranslator {
  public:
    // `layout` may be null; it must outlive the translator.
    explicit TVOKeyEventTranslator(const TVOXkbKeyboardLayout* layout = nullptr)
        : layout_(layout) {}
    void setLayout(const TVOXkbKeyboardLayout* layout) { layout_ = layout; }

    // Nothing for a key without a Mac counterpart and for the release half of an
    // auto-repeat (a held key repeats its key down, as on the Mac).
    std::optional<TVOKeyEvent> translate(const QKeyEvent& event);
    // The modifier flags held now.
    uint64_t modifierFlags() const;
    // Forgets the modifiers held (the window lost the keyboard).
    void reset();

  private:
    const TVOXkbKeyboardLayout* layout_;
    std::set<int> heldModifierKeys_;
    bool capsLock_ = false;
};
