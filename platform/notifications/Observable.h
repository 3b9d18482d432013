// Stands in for key-value observing of one property: a value behind a mutex whose
// observers hear of every change as (old value, new value).
//
// Observers run synchronously on the thread that calls set(), after the value is stored and
// outside the lock, so they may read or set the property and add or remove observers
// (their own included). An observer removed before its turn is not called; removing from
// another thread does not wait for a call that is running. When two threads set at once,
// each observer call still carries the true old and new value of its own set().
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

template <typename T>
class Observable {
  public:
    // Never 0 for a registered observer; removing 0 does nothing.
    using Token = uint64_t;
    using Observer = std::function<void(const T& oldValue, const T& newValue)>;

    enum class Notify {
        OnEverySet,  // also when the new value equals the old one, as KVO does
        OnChange,    // only when old != new
    };

    Observable() = default;
    explicit Observable(T initial) : value_(std::move(initial)) {}
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    void set(T value) {
        std::unique_lock lock(mutex_);
        T old = std::exchange(value_, value);
        std::vector<std::shared_ptr<Entry>> observers = observers_;
        lock.unlock();
        for (const auto& entry : observers) {
            if (entry->removed.load()) continue;
            if (entry->notify == Notify::OnChange && equal(old, value)) continue;
            entry->observer(old, value);
        }
    }

    Token addObserver(Observer observer, Notify notify = Notify::OnEverySet) {
        auto entry = std::make_shared<Entry>();
        entry->observer = std::move(observer);
        entry->notify = notify;
        std::lock_guard lock(mutex_);
        entry->token = nextToken_++;
        observers_.push_back(entry);
        return entry->token;
    }

    void removeObserver(Token token) {
        std::shared_ptr<Entry> removed;  // released after the lock
        std::lock_guard lock(mutex_);
        for (auto it = observers_.begin(); it != observers_.end(); ++it) {
            if ((*it)->token == token) {
                (*it)->removed.store(true);
                removed = std::move(*it);
                observers_.erase(it);
                return;
            }
        }
    }

  private:
    struct Entry {
        Token token = 0;
        Observer observer;
        Notify notify = Notify::OnEverySet;
        std::atomic<bool> removed{false};
    };

    static bool equal(const T& a, const T& b) {
        if constexpr (std::equality_comparable<T>)
            return a == b;
        else
            return false;
    }

    mutable std::mutex mutex_;
    T value_{};
    std::vector<std::shared_ptr<Entry>> observers_;
    Token nextToken_ = 1;
};

}  // namespace platform
