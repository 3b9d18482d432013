#include "platform/dispatch/WorkerPool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace platform::detail {
namespace {

constexpr auto kIdleLifetime = std::chrono::seconds(10);

// Lives for the whole process: worker threads may still be leaving during static
// destruction, so the pool's state is never destroyed.
struct Pool {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> work;
    int idle = 0;

    void submit(std::function<void()> item) {
        std::unique_lock lock(mutex);
        work.push_back(std::move(item));
        if (idle > static_cast<int>(work.size()) - 1) {
            cv.notify_one();
            return;
        }
        lock.unlock();
        std::thread([this] { loop(); }).detach();
    }

    void loop() {
        std::unique_lock lock(mutex);
        for (;;) {
            while (work.empty()) {
                ++idle;
                bool woke = cv.wait_for(lock, kIdleLifetime, [this] { return !work.empty(); });
                --idle;
                if (!woke) return;
            }
            auto item = std::move(work.front());
            work.pop_front();
            lock.unlock();
            item();
            item = nullptr;  // destroy captures outside the lock
            lock.lock();
        }
    }
};

Pool& pool() {
    static Pool* instance = new Pool;
    return *instance;
}

}  // namespace

void submitToPool(std::function<void()> work) {
    pool().submit(std::move(work));
}

}  // namespace platform::detail
