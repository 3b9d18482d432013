#include "platform/dispatch/MainDispatcher.h"

#include <pthread.h>

#include <utility>

namespace platform {
namespace {

std::mutex& dispatcherMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

// Never destroyed: the main queue may be used while the process exits.
std::shared_ptr<MainDispatcher>& installed() {
    static auto* dispatcher = new std::shared_ptr<MainDispatcher>;
    return *dispatcher;
}

}  // namespace

void installMainDispatcher(std::shared_ptr<MainDispatcher> dispatcher) {
    std::shared_ptr<MainDispatcher> previous;
    {
        std::lock_guard lock(dispatcherMutex());
        previous = std::exchange(installed(), std::move(dispatcher));
    }
    // Released outside the lock: a ThreadDispatcher joins its thread, whose work may be
    // asking for the dispatcher at this moment.
}

std::shared_ptr<MainDispatcher> mainDispatcher() {
    std::lock_guard lock(dispatcherMutex());
    if (!installed()) installed() = std::make_shared<ThreadDispatcher>();
    return installed();
}

ThreadDispatcher::ThreadDispatcher() : thread_([this] { run(); }) {}

ThreadDispatcher::~ThreadDispatcher() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void ThreadDispatcher::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    cv_.notify_one();
}

bool ThreadDispatcher::isDispatchThread() const {
    return std::this_thread::get_id() == thread_.get_id();
}

void ThreadDispatcher::run() {
    pthread_setname_np(pthread_self(), "main-queue");
    std::unique_lock lock(mutex_);
    for (;;) {
        cv_.wait(lock, [this] { return stopping_ || !work_.empty(); });
        if (work_.empty()) return;
        auto item = std::move(work_.front());
        work_.pop_front();
        lock.unlock();
        item();
        item = nullptr;
        lock.lock();
    }
}

void ManualDispatcher::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    cv_.notify_all();
}

bool ManualDispatcher::isDispatchThread() const {
    std::lock_guard lock(mutex_);
    return runner_ == std::this_thread::get_id();
}

bool ManualDispatcher::runOne(std::unique_lock<std::mutex>& lock) {
    if (work_.empty()) return false;
    auto item = std::move(work_.front());
    work_.pop_front();
    runner_ = std::this_thread::get_id();
    lock.unlock();
    item();
    item = nullptr;
    lock.lock();
    return true;
}

size_t ManualDispatcher::runPending() {
    std::unique_lock lock(mutex_);
    runner_ = std::this_thread::get_id();
    size_t count = 0;
    while (runOne(lock)) ++count;
    return count;
}

void ManualDispatcher::runFor(std::chrono::milliseconds duration) {
    runUntil([] { return false; }, duration);
}

bool ManualDispatcher::runUntil(const std::function<bool()>& done,
                                std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    runner_ = std::this_thread::get_id();
    for (;;) {
        while (runOne(lock)) {
        }
        lock.unlock();
        bool finished = done();
        lock.lock();
        if (finished) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Wake now and then to re-check `done`, which may change without a post.
        cv_.wait_until(
            lock,
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)),
            [this] { return !work_.empty(); });
    }
}

}  // namespace platform
