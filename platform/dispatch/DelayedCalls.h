// Delayed calls that their owner calls off together: each runs a task on a queue after a
// delay, as DispatchQueue::asyncAfter does, unless it is cancelled first. A call that is
// cancelled leaves the timer thread at once with everything it holds, so that what an
// object scheduled does not outlive it there (an object that ends cancels its calls, or
// lets its DelayedCalls member do so).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/dispatch/DispatchQueue.h"

namespace platform {

class DelayedCalls {
  public:
    DelayedCalls();
    // Cancels what has not run.
    ~DelayedCalls();
    DelayedCalls(const DelayedCalls&) = delete;
    DelayedCalls& operator=(const DelayedCalls&) = delete;

    // Runs `task` on `queue` once `delay` has passed, unless cancelled before. A delay of
    // zero or less queues it at once (it can no longer be cancelled then).
    void schedule(std::shared_ptr<DispatchQueue> queue, std::chrono::nanoseconds delay, Task task);
    // Cancels every call that has not started; later calls run as usual.
    void cancelAll();
    // Cancels every call that has not started, and every call scheduled from now on.
    void close();
    // Calls scheduled and neither run nor cancelled yet.
    size_t pending() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace platform
