#include "app/Session/TVOKeyEventTranslator.h"

#include <QKeyEvent>
#include <QString>

#include "app/Session/TVOKeyCodeTable.h"
#include "app/Session/TVOMacKeyCodes.h"
#include "app/Session/TVOXkbKeyboardLayout.h"

using namespace tvokeys;

namespace {

// X's Lock and Mod2 (Num Lock) bits and the XKB group bits of a core event's state.
constexpr uint32_t kXLockMask = 1u << 1;
constexpr uint32_t kXMod2Mask = 1u << 4;
constexpr int kXGroupShift = 13;

// The Qt key's character for a layout we cannot read: letters by the Shift level, other
// printable keys as Qt names them.
std::string charactersForQtKey(int key, bool shift) {
    if (key >= Qt::Key_A && key <= Qt::Key_Z) {
        const char letter = static_cast<char>((shift ? 'A' : 'a') + (key - Qt::Key_A));
        return std::string(1, letter);
    }
    if (key >= Qt::Key_Space && key <= Qt::Key_ydiaeresis) return QString(QChar(key)).toStdString();
    return {};
}

}  // namespace

uint64_t TVOKeyEventTranslator::modifierFlags() const {
    uint64_t flags = capsLock_ ? kModifierCapsLock : 0;
    for (int keyCode : heldModifierKeys_) flags |= TVOKeyCodeTable::modifierFlagForKeyCode(keyCode);
    return flags;
}

void TVOKeyEventTranslator::reset() {
    heldModifierKeys_.clear();
}

std::optional<TVOKeyEvent> TVOKeyEventTranslator::translate(const QKeyEvent& event) {
    const bool press = event.type() == QEvent::KeyPress;
    if (!press && event.type() != QEvent::KeyRelease) return std::nullopt;
    if (!press && event.isAutoRepeat()) return std::nullopt;
    const int keyCode = TVOKeyCodeTable::macKeyCodeForKey(event.nativeScanCode(), event.key());
    if (keyCode == kNoKeyCode) return std::nullopt;

    const uint32_t native = event.nativeModifiers();
    if (event.nativeScanCode() != 0 && heldModifierKeys_.empty())
        capsLock_ = native & kXLockMask;  // resynchronise with the X server's lock

    TVOKeyEvent result;
    result.keyCode = keyCode;
    if (const uint64_t flag = TVOKeyCodeTable::modifierFlagForKeyCode(keyCode)) {
        if (event.isAutoRepeat()) return std::nullopt;
        if (flag == kModifierCapsLock) {
            if (press) capsLock_ = !capsLock_;
        } else if (press) {
            heldModifierKeys_.insert(keyCode);
        } else {
            heldModifierKeys_.erase(keyCode);
        }
        result.type = kEventTypeFlagsChanged;
        result.modifierFlags = modifierFlags();
        return result;
    }

    result.type = press ? kEventTypeKeyDown : kEventTypeKeyUp;
    result.modifierFlags = modifierFlags();
    const bool shift = result.modifierFlags & kModifierShift;
    if (layout_ && event.nativeScanCode() != 0) {
        const int group = static_cast<int>((native >> kXGroupShift) & 3);
        result.charactersIgnoringModifiers =
            layout_->charactersForKey(event.nativeScanCode(), group, shift, native & kXMod2Mask);
    } else {
        result.charactersIgnoringModifiers = charactersForQtKey(event.key(), shift);
    }
    result.characters = event.text().toStdString();
    return result;
}
