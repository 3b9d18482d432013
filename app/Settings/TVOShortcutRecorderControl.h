// Our shortcut recorder: a field that shows a stored shortcut and, after a click, records
// the next key combination in the application's key domain (Mac key codes and modifier
// flags, through TVOKeyCodeTable). Escape ends a recording without a change; Backspace or
// Delete without modifiers clears the shortcut. A key without Control, Option or Command
// is recorded only when the owner allows it unconditionally (function keys).
#pragma once

#include <QWidget>
#include <functional>
#include <optional>

#include "app/Settings/TVOShortcutPreferences.h"

class TVOShortcutRecorderControl : public QWidget {
    Q_OBJECT

  public:
    explicit TVOShortcutRecorderControl(QWidget* parent = nullptr);

    // The user-defaults key (the objectName unless set).
    QString identifier() const;
    const std::optional<TVOShortcut>& objectValue() const { return value_; }
    void setObjectValue(const std::optional<TVOShortcut>& value);
    bool isRecording() const { return recording_; }
    void beginRecording();
    void endRecording();

    uint64_t requiredModifierFlags = 0;
    uint64_t allowedModifierFlags = 0;  // set in the constructor: all four modifiers

    // The owner's answers (the recorder's delegate).
    std::function<bool(TVOShortcutRecorderControl&)> shouldBeginRecording;
    std::function<bool(TVOShortcutRecorderControl&, const TVOShortcut&)> canRecordShortcut;
    std::function<bool(TVOShortcutRecorderControl&, uint64_t flags, int keyCode)>
        shouldUnconditionallyAllowModifierFlags;
    std::function<void(TVOShortcutRecorderControl&)> didEndRecording;

    // "⌃⌥⇧⌘" and the key's name.
    static QString displayText(const TVOShortcut& shortcut);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool event(QEvent* event) override;

  private:
    std::optional<TVOShortcut> value_;
    bool recording_ = false;
};
