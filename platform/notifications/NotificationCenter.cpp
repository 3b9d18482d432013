/*
 * Keeps a locked list of observers and calls the matching ones on the main thread. A post made
 * there is delivered at once, and one from another thread is queued on the main queue. Delivery
 * copies the matching observers under the lock and calls them after releasing it, so a callback
 * can use the centre without deadlock. The shared state outlives the centre for as long as a
 * queued delivery needs it.
 */
#include "platform/notifications/NotificationCenter.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"

namespace platform {

namespace {

struct Observer {
    NotificationCenter::Token token;
    std::string name;
    const void* sender;
    NotificationCenter::Callback callback;
    // Set under the mutex by removeObserver but read without it during delivery, hence atomic.
    std::atomic<bool> removed{false};

    bool matches(const Notification& notification) const {
        return (name.empty() || name == notification.name) &&
               (sender == nullptr || sender == notification.sender);
    }
};

}  // namespace

struct NotificationCenter::State {
    std::mutex mutex;
    std::vector<std::shared_ptr<Observer>> observers;  // in the order they were added
    Token nextToken = 1;

    void deliver(const Notification& notification) {
        // Shared pointers keep each callback alive through the delivery, even if it removes its
        // own observer while running.
        std::vector<std::shared_ptr<Observer>> matching;
        {
            std::lock_guard lock(mutex);
            for (const auto& observer : observers)
                if (observer->matches(notification)) matching.push_back(observer);
        }
        // No lock held here: callbacks may add, remove and post.
        for (const auto& observer : matching)
            if (!observer->removed.load()) observer->callback(notification);
    }
};

NotificationCenter& NotificationCenter::defaultCenter() {
    // Left allocated on purpose, so code that runs during process exit can still reach it.
    static auto* center = new NotificationCenter;
    return *center;
}

NotificationCenter::NotificationCenter() : state_(std::make_shared<State>()) {}

NotificationCenter::~NotificationCenter() = default;

NotificationCenter::Token NotificationCenter::addObserver(std::string name, const void* sender,
                                                          Callback callback) {
    auto observer = std::make_shared<Observer>();
    observer->name = std::move(name);
    observer->sender = sender;
    observer->callback = std::move(callback);
    std::lock_guard lock(state_->mutex);
    // Numbering and appending under one lock keeps tokens unique and the list in token order.
    observer->token = state_->nextToken++;
    state_->observers.push_back(observer);
    return observer->token;
}

void NotificationCenter::removeObserver(Token token) {
    // Declared before the lock, so it is destroyed after the unlock: destroying the callback may
    // run destructors of captured objects, and one that called the centre would otherwise block on
    // the mutex.
    std::shared_ptr<Observer> removed;  // released after the lock
    std::lock_guard lock(state_->mutex);
    auto& observers = state_->observers;
    for (auto it = observers.begin(); it != observers.end(); ++it) {
        if ((*it)->token == token) {
            (*it)->removed.store(true);
            removed = std::move(*it);
            observers.erase(it);
            return;
        }
    }
}

void NotificationCenter::post(std::string name, const void* sender, Value userInfo) {
    post(Notification{std::move(name), sender, std::move(userInfo)});
}

void NotificationCenter::post(Notification notification) {
    if (DispatchQueue::isMainThread()) {
        state_->deliver(notification);
        return;
    }
    // The lambda holds the state rather than `this`, so the delivery still works if the centre is
    // destroyed first.
    DispatchQueue::main()->async(
        [state = state_, notification = std::move(notification)] { state->deliver(notification); });
}

}  // namespace platform
