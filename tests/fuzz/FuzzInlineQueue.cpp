#include "tests/fuzz/FuzzInlineQueue.h"

#include <chrono>
#include <condition_variable>
#include <memory>

#include "tests/fuzz/FuzzMainQueue.h"

namespace fuzz {

FuzzInlineQueue::FuzzInlineQueue(std::string label)
    : DispatchQueue(std::move(label), Kind::Serial) {}

bool FuzzInlineQueue::runOne() {
    platform::Task task;
    {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return false;
        task = std::move(tasks_.front());
        tasks_.pop_front();
    }
    platform::QueueStackEntry entry(this);
    task();
    task = nullptr;  // its captures go while the queue still counts as current
    return true;
}

bool FuzzInlineQueue::hasWork() const {
    std::lock_guard lock(mutex_);
    return !tasks_.empty();
}

void FuzzInlineQueue::enqueue(platform::Task task, bool) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    fuzzMainQueue().wake();
}

// After everything queued before it, on the fuzzing thread: run here when that is the
// caller (and the queue is not inside a task of its own, which sync() refuses), else
// waited for.
bool FuzzInlineQueue::runSync(const platform::Task& task, bool,
                              const std::atomic<bool>* cancelled) {
    if (fuzzMainQueue().isDispatchThread()) {
        while (runOne()) {
        }
        platform::QueueStackEntry entry(this);
        task();
        return true;
    }
    struct Turn {
        std::mutex mutex;
        std::condition_variable cv;
        bool started = false, done = false, abandoned = false;
    };
    auto turn = std::make_shared<Turn>();
    enqueue(
        [turn, &task] {
            {
                std::lock_guard lock(turn->mutex);
                if (turn->abandoned) return;
                turn->started = true;
            }
            task();
            std::lock_guard lock(turn->mutex);
            turn->done = true;
            turn->cv.notify_all();
        },
        false);
    std::unique_lock lock(turn->mutex);
    while (!turn->done) {
        if (cancelled && cancelled->load() && !turn->started) {
            turn->abandoned = true;
            return false;
        }
        turn->cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace fuzz
