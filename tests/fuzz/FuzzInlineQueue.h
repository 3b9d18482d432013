// A serial queue whose tasks the fuzzing thread runs itself, when it pumps the queue: a
// fuzz session's own queue, so that the session's work costs no hand-over between threads
// (the tasks are the session's, unchanged; only who runs them differs). Any thread may
// queue work; posting wakes the fuzzing thread. Work queued once nobody pumps the queue
// any more is dropped with the queue.
#pragma once

#include <deque>
#include <mutex>
#include <string>

#include "platform/dispatch/DispatchQueue.h"

namespace fuzz {

class FuzzInlineQueue final : public platform::DispatchQueue {
  public:
    explicit FuzzInlineQueue(std::string label);

    // Runs the oldest task on the calling thread; false when there was none.
    bool runOne();
    bool hasWork() const;

  protected:
    void enqueue(platform::Task task, bool barrier) override;
    bool runSync(const platform::Task& task, bool barrier,
                 const std::atomic<bool>* cancelled) override;

  private:
    mutable std::mutex mutex_;
    std::deque<platform::Task> tasks_;
};

}  // namespace fuzz
