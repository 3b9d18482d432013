// Stands in for NSNotificationCenter: observers register for a name and, optionally, one
// sender; posts reach them on the main queue.
//
// Delivery: a post made on the main thread calls the observers before it returns; a post
// from any other thread is delivered later on the main queue. Observers are called in the
// order they were added, with the set of observers as it stands when delivery starts
// (observers added meanwhile wait for the next post). An observer removed before its turn
// -- by itself, or by another observer during the same delivery -- is not called. Removing
// from a thread other than the main thread does not wait for a call that is running.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/notifications/Notification.h"

namespace platform {

class NotificationCenter {
  public:
    // Never 0 for a registered observer; removing 0 does nothing.
    using Token = uint64_t;
    using Callback = std::function<void(const Notification&)>;

    // The process-wide centre; never destroyed.
    static NotificationCenter& defaultCenter();

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // An empty name observes every name; a null sender observes every sender.
    Token addObserver(std::string name, const void* sender, Callback callback);
    // Safe from inside any callback, also the observer's own; removing twice is harmless.
    void removeObserver(Token token);

    void post(std::string name, const void* sender = nullptr, Value userInfo = {});
    void post(Notification notification);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace platform
