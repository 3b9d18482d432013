// The application's hot keys: key combinations (a Mac key code and modifier flags, the
// stored form {"keyCode", "modifierFlags"}) that run an action while the application has
// the keyboard. Matching happens in an event filter on the application, before any
// widget sees the key (a view that takes every key for the remote computer would
// otherwise swallow them): the press of a registered combination runs its action and
// is consumed, and so is the release of that key.
//
// Main thread only.
#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/values/Value.h"

struct TVOKeyCombo {
    int keyCode = -1;
    // Only Shift, Control, Option and Command count.
    uint64_t modifierFlags = 0;

    // A stored {"keyCode", "modifierFlags"} dictionary; nothing when it is not one, or the
    // key code is outside 0-127.
    static std::optional<TVOKeyCombo> fromDictionary(const platform::Value& value);
    friend bool operator==(const TVOKeyCombo&, const TVOKeyCombo&) = default;
};

struct TVOHotKey {
    std::string identifier;
    TVOKeyCombo keyCombo;
    std::function<void()> action;
};

class TVOHotKeyCenter : public QObject {
    Q_OBJECT

  public:
    static TVOHotKeyCenter& sharedCenter();
    TVOHotKeyCenter();
    ~TVOHotKeyCenter() override;

    // Replaces a hot key of the same identifier.
    void registerHotKey(TVOHotKey hotKey);
    void unregisterHotKey(const std::string& identifier);
    const TVOHotKey* hotKeyForIdentifier(const std::string& identifier) const;
    size_t count() const { return hotKeys_.size(); }

    // A key press of `keyCode` with `modifierFlags`: runs the matching hot key's action.
    // Answers whether one matched.
    bool keyPressed(int keyCode, uint64_t modifierFlags);
    // Answers whether the release belongs to a press that ran a hot key.
    bool keyReleased(int keyCode);

    // While a shortcut recorder records, the keys being typed must not run hot keys.
    // Pauses nest; each pause() needs its resume().
    void pause() { ++pauseCount_; }
    void resume() {
        if (pauseCount_ > 0) --pauseCount_;
    }
    bool isPaused() const { return pauseCount_ > 0; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void updateFilter();
    std::map<std::string, TVOHotKey> hotKeys_;
    std::set<int> consumedKeys_;
    bool filtering_ = false;
    int pauseCount_ = 0;
};
