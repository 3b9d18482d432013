#include "app/Settings/TVOShortcutRecorderControl.h"

#include <QKeyEvent>
#include <QKeySequence>
#include <QPainter>
#include <map>

#include "app/Session/TVOKeyCodeTable.h"
#include "app/Session/TVOMacKeyCodes.h"

using namespace tvokeys;

namespace {

// Names of Mac key codes, from the same table that records them.
const std::map<int, QString>& keyNames() {
    static const std::map<int, QString> names = [] {
        std::map<int, QString> table;
        std::vector<int> keys;
        for (int key = Qt::Key_Space; key <= Qt::Key_AsciiTilde; ++key) keys.push_back(key);
        for (int key = Qt::Key_F1; key <= Qt::Key_F20; ++key) keys.push_back(key);
        for (int key : {Qt::Key_Escape, Qt::Key_Tab, Qt::Key_Backspace, Qt::Key_Return,
                        Qt::Key_Delete, Qt::Key_Home, Qt::Key_End, Qt::Key_PageUp, Qt::Key_PageDown,
                        Qt::Key_Left, Qt::Key_Right, Qt::Key_Up, Qt::Key_Down})
            keys.push_back(key);
        for (int key : keys) {
            const int code = TVOKeyCodeTable::macKeyCodeForQtKey(key);
            if (code < 0 || table.count(code)) continue;
            table[code] = QKeySequence(key).toString(QKeySequence::NativeText);
        }
        return table;
    }();
    return names;
}

bool isModifierKey(int qtKey) {
    return qtKey == Qt::Key_Shift || qtKey == Qt::Key_Control || qtKey == Qt::Key_Alt ||
           qtKey == Qt::Key_Meta || qtKey == Qt::Key_AltGr || qtKey == Qt::Key_CapsLock ||
           qtKey == Qt::Key_Super_L || qtKey == Qt::Key_Super_R;
}

}  // namespace

TVOShortcutRecorderControl::TVOShortcutRecorderControl(QWidget* parent) : QWidget(parent) {
    allowedModifierFlags = kModifierShortcutMask;
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled, false);
}

QString TVOShortcutRecorderControl::identifier() const {
    return objectName();
}

void TVOShortcutRecorderControl::setObjectValue(const std::optional<TVOShortcut>& value) {
    value_ = value;
    update();
}

QString TVOShortcutRecorderControl::displayText(const TVOShortcut& shortcut) {
    QString text;
    if (shortcut.modifierFlags & kModifierControl) text += QChar(0x2303);
    if (shortcut.modifierFlags & kModifierOption) text += QChar(0x2325);
    if (shortcut.modifierFlags & kModifierShift) text += QChar(0x21E7);
    if (shortcut.modifierFlags & kModifierCommand) text += QChar(0x2318);
    auto name = keyNames().find(shortcut.keyCode);
    text += name != keyNames().end() ? name->second : QString("#%1").arg(shortcut.keyCode);
    return text;
}

QSize TVOShortcutRecorderControl::sizeHint() const {
    return QSize(160, fontMetrics().height() + 10);
}

void TVOShortcutRecorderControl::beginRecording() {
    if (recording_) return;
    if (shouldBeginRecording && !shouldBeginRecording(*this)) return;
    recording_ = true;
    setFocus();
    update();
}

void TVOShortcutRecorderControl::endRecording() {
    if (!recording_) return;
    recording_ = false;
    update();
    if (didEndRecording) didEndRecording(*this);
}

void TVOShortcutRecorderControl::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(palette().color(recording_ ? QPalette::Highlight : QPalette::Mid));
    painter.setBrush(palette().color(QPalette::Base));
    painter.drawRoundedRect(frame, 5, 5);
    QString text;
    QColor color = palette().color(QPalette::Text);
    if (recording_) {
        text = tr("Type shortcut");
        color = palette().color(QPalette::PlaceholderText);
    } else if (value_) {
        text = displayText(*value_);
    } else {
        text = tr("Click to record shortcut");
        color = palette().color(QPalette::PlaceholderText);
    }
    painter.setPen(color);
    painter.drawText(rect(), Qt::AlignCenter, text);
}

void TVOShortcutRecorderControl::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) beginRecording();
}

bool TVOShortcutRecorderControl::event(QEvent* event) {
    // Tab and Backtab are keys to record, not focus moves, while recording.
    if (recording_ && event->type() == QEvent::KeyPress) {
        keyPressEvent(static_cast<QKeyEvent*>(event));
        return true;
    }
    return QWidget::event(event);
}

void TVOShortcutRecorderControl::keyPressEvent(QKeyEvent* event) {
    if (!recording_) {
        if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return)
            beginRecording();
        else
            QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
    if (isModifierKey(event->key())) return;
    const uint64_t flags =
        TVOKeyCodeTable::modifierFlagsForQtModifiers(event->modifiers()) & kModifierShortcutMask;
    const int keyCode = TVOKeyCodeTable::macKeyCodeForKey(event->nativeScanCode(), event->key());
    if (flags == 0 && keyCode == kVK_Escape) {
        endRecording();
        return;
    }
    if (flags == 0 && (keyCode == kVK_Delete || keyCode == kVK_ForwardDelete)) {
        value_.reset();
        endRecording();
        return;
    }
    if (keyCode < 0) return;
    const bool unconditional = shouldUnconditionallyAllowModifierFlags &&
                               shouldUnconditionallyAllowModifierFlags(*this, flags, keyCode);
    if (!unconditional) {
        // Shift alone types a character: a shortcut needs Control, Option or Command.
        if ((flags & ~kModifierShift) == 0) return;
        if ((flags & requiredModifierFlags) != requiredModifierFlags) return;
        if (flags & ~allowedModifierFlags) return;
    }
    const TVOShortcut candidate{keyCode, flags};
    if (canRecordShortcut && !canRecordShortcut(*this, candidate)) return;
    value_ = candidate;
    endRecording();
}

void TVOShortcutRecorderControl::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    // A sheet over the window takes focus while it tells why a shortcut was refused.
    if (recording_ && window()->isActiveWindow()) endRecording();
}
