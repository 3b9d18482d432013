#include "app/Session/TVOHotKeyCenter.h"

#include <QCoreApplication>
#include <QKeyEvent>

#include "app/Session/TVOKeyCodeTable.h"
#include "app/Session/TVOMacKeyCodes.h"

using namespace tvokeys;

std::optional<TVOKeyCombo> TVOKeyCombo::fromDictionary(const platform::Value& value) {
    if (!value.isDictionary()) return std::nullopt;
    const platform::Value* keyCode = value.find("keyCode");
    const platform::Value* flags = value.find("modifierFlags");
    if (!keyCode || !keyCode->isNumber()) return std::nullopt;
    const int64_t code = keyCode->integerValue();
    if (code < 0 || code > 127) return std::nullopt;
    TVOKeyCombo combo;
    combo.keyCode = static_cast<int>(code);
    if (flags && flags->isNumber())
        combo.modifierFlags = flags->unsignedIntegerValue() & kModifierShortcutMask;
    return combo;
}

TVOHotKeyCenter& TVOHotKeyCenter::sharedCenter() {
    static TVOHotKeyCenter* center = new TVOHotKeyCenter;  // lives as long as the process
    return *center;
}

TVOHotKeyCenter::TVOHotKeyCenter() = default;

TVOHotKeyCenter::~TVOHotKeyCenter() {
    if (filtering_ && QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
}

void TVOHotKeyCenter::registerHotKey(TVOHotKey hotKey) {
    std::string identifier = hotKey.identifier;
    hotKeys_[identifier] = std::move(hotKey);
    updateFilter();
}

void TVOHotKeyCenter::unregisterHotKey(const std::string& identifier) {
    hotKeys_.erase(identifier);
    updateFilter();
}

const TVOHotKey* TVOHotKeyCenter::hotKeyForIdentifier(const std::string& identifier) const {
    auto found = hotKeys_.find(identifier);
    return found == hotKeys_.end() ? nullptr : &found->second;
}

bool TVOHotKeyCenter::keyPressed(int keyCode, uint64_t modifierFlags) {
    if (isPaused()) return false;
    const TVOKeyCombo pressed{keyCode, modifierFlags & kModifierShortcutMask};
    for (const auto& [identifier, hotKey] : hotKeys_) {
        if (!(hotKey.keyCombo == pressed)) continue;
        consumedKeys_.insert(keyCode);
        // The action may unregister hot keys: run a copy.
        const std::function<void()> action = hotKey.action;
        if (action) action();
        return true;
    }
    return false;
}

bool TVOHotKeyCenter::keyReleased(int keyCode) {
    return consumedKeys_.erase(keyCode) > 0;
}

void TVOHotKeyCenter::updateFilter() {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    // Released keys of hot keys still pressed must be consumed too, so the filter stays
    // while any is pending.
    const bool wanted = !hotKeys_.empty() || !consumedKeys_.empty();
    if (wanted == filtering_) return;
    if (wanted)
        app->installEventFilter(this);
    else
        app->removeEventFilter(this);
    filtering_ = wanted;
}

bool TVOHotKeyCenter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)
        return QObject::eventFilter(watched, event);
    // A key event reaches the application's filter once per receiver it is offered to;
    // only widgets and windows count, the first delivery decides.
    if (!watched->isWidgetType() && !watched->isWindowType()) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    const int keyCode = TVOKeyCodeTable::macKeyCodeForKey(key->nativeScanCode(), key->key());
    if (keyCode == kNoKeyCode) return false;
    if (event->type() == QEvent::KeyRelease) {
        if (key->isAutoRepeat()) return consumedKeys_.count(keyCode) > 0;
        const bool consumed = keyReleased(keyCode);
        if (consumed) updateFilter();
        return consumed;
    }
    if (key->isAutoRepeat()) return consumedKeys_.count(keyCode) > 0;
    return keyPressed(keyCode, TVOKeyCodeTable::modifierFlagsForQtModifiers(key->modifiers()));
}
