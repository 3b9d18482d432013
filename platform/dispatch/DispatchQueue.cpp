/*
 * Runs the tasks of labelled queues on pool threads, on the main dispatcher's thread or on the
 * thread of a sync caller. Waiting work sits in a deque under the queue's mutex. A serial queue
 * has one owner at a time, a drain or a sync caller, marked by scheduled_; a concurrent queue
 * counts what runs and starts a barrier alone. A sync caller that must wait leaves a SyncTurn in
 * the deque, and once granted it runs the task itself and passes the queue on. A per-thread stack
 * of entered queues tells which queue is current and catches a sync that would wait for itself.
 */
#include "platform/dispatch/DispatchQueue.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "platform/dispatch/DispatchTimer.h"
#include "platform/dispatch/MainDispatcher.h"
#include "platform/dispatch/WorkerPool.h"

namespace platform {

[[noreturn]] void fatal(const char* file, int line, const std::string& message) {
    std::fprintf(stderr, "%s:%d: fatal: %s\n", file, line, message.c_str());
    std::fflush(stderr);
    std::abort();
}

namespace {

// Queues whose tasks this thread is inside, innermost last: a sync from a task of A onto B gives
// A, B. The pointers own nothing; QueueStackEntry pushes and pops them.
thread_local std::vector<DispatchQueue*> tQueueStack;
thread_local const std::string* tThreadNameLabel = nullptr;

void nameThreadAfter(const std::string& label) {
    if (tThreadNameLabel == &label) return;
    tThreadNameLabel = &label;
    // Linux refuses a thread name of more than 15 characters, so "com.apple.root.default-priority"
    // shows as "com.apple.root.", as do the other two global queues.
    pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
}

// Raising the cancel flag notifies nobody, so a cancellable waiter wakes at this interval to read
// it.
constexpr auto kCancelPoll = std::chrono::milliseconds(20);

// A caller blocked in sync() until the queue hands it the turn.
struct SyncTurn {
    std::mutex mutex;
    std::condition_variable cv;
    bool granted = false;
    bool abandoned = false;
    bool done = false;  // main queue: the task ran on the main thread

    // Waits for `flag`; answers false when `cancelled` rose first (and marks the turn
    // abandoned so the queue skips it).
    bool waitFor(bool SyncTurn::*flag, const std::atomic<bool>* cancelled) {
        std::unique_lock lock(mutex);
        while (!(this->*flag)) {
            if (cancelled && cancelled->load()) {
                // Reached only when waiting for `done`: the main thread has begun the task, which
                // it uses through a reference to the caller's own, so the caller must stay until
                // it ends.
                if (granted) {  // already ours: cannot abandon any more
                    cv.wait(lock, [&] { return this->*flag; });
                    break;
                }
                abandoned = true;
                return false;
            }
            if (cancelled)
                cv.wait_for(lock, kCancelPoll);
            else
                cv.wait(lock);
        }
        return true;
    }
};

struct Item {
    Task task;
    std::shared_ptr<SyncTurn> turn;  // set for a sync() waiting its turn
    bool barrier = false;
};

// Serial queues, and the main queue (whose drains go to the main dispatcher).
class SerialQueue final : public DispatchQueue {
  public:
    SerialQueue(std::string label, Kind kind) : DispatchQueue(std::move(label), kind) {}

  protected:
    void enqueue(Task task, bool) override {
        std::unique_lock lock(mutex_);
        items_.push_back(Item{std::move(task), nullptr});
        // An owner that is already there takes this item too, because it gives up scheduled_ only
        // when it finds the deque empty under this same mutex.
        if (!scheduled_) {
            scheduled_ = true;
            lock.unlock();
            scheduleDrain();
        }
    }

    bool runSync(const Task& task, bool, const std::atomic<bool>* cancelled) override {
        if (kind_ == Kind::Main) {
            if (!isMainThread()) return runOnMainThread(task, cancelled);
            runPendingInline();  // the main thread cannot wait for its own drain
            QueueStackEntry entry(this);
            task();
            return true;
        }
        std::unique_lock lock(mutex_);
        // An idle serial queue is claimed without a trip through the deque or the pool; scheduled_
        // then keeps others out until finishTurn().
        if (!scheduled_ && items_.empty()) {
            scheduled_ = true;
            lock.unlock();
        } else {
            auto turn = std::make_shared<SyncTurn>();
            items_.push_back(Item{nullptr, turn});
            if (!scheduled_) {
                scheduled_ = true;
                lock.unlock();
                scheduleDrain();
            } else {
                lock.unlock();
            }
            // Giving up leaves the turn in the deque; runFront() drops it when it gets there.
            if (!turn->waitFor(&SyncTurn::granted, cancelled)) return false;
        }
        {
            QueueStackEntry entry(this);
            task();
        }
        finishTurn();
        return true;
    }

    bool runIfIdle(const Task& task) override {
        if (kind_ == Kind::Main) return false;
        {
            std::lock_guard lock(mutex_);
            if (scheduled_ || !items_.empty()) return false;
            scheduled_ = true;
        }
        {
            QueueStackEntry entry(this);
            task();
        }
        finishTurn();
        return true;
    }

  private:
    // Sync onto the main queue from another thread: the task must run on the main thread.
    bool runOnMainThread(const Task& task, const std::atomic<bool>* cancelled) {
        // Shared with the queued task, because a caller that gives up returns before that task is
        // reached. It then sees `abandoned` and leaves without touching `task`, a reference that
        // may be dead by then.
        auto turn = std::make_shared<SyncTurn>();
        enqueue(
            [turn, &task] {
                {
                    std::lock_guard lock(turn->mutex);
                    if (turn->abandoned) return;
                    turn->granted = true;
                }
                task();
                std::lock_guard lock(turn->mutex);
                turn->done = true;
                turn->cv.notify_all();
            },
            false);
        return turn->waitFor(&SyncTurn::done, cancelled);
    }

    // Main thread only: runs what is queued now, in order; a drain already posted to the
    // dispatcher then finds the queue empty.
    void runPendingInline() {
        std::unique_lock lock(mutex_);
        // The lock is let go for each task, so a task can queue more here; those run too, as the
        // loop ends only on an empty deque. Items of the main queue carry no turn, so each has a
        // task to call. scheduled_ stays as it is, for the posted drain to clear.
        while (!items_.empty()) {
            Item item = std::move(items_.front());
            items_.pop_front();
            lock.unlock();
            {
                QueueStackEntry entry(this);
                item.task();
                item.task = nullptr;
            }
            lock.lock();
        }
    }

    // Under `lock`, with items queued: takes the first. A waiting sync caller is given its
    // turn (true: it owns the queue now, the caller of this must stop); a task runs with
    // the lock let go.
    bool runFront(std::unique_lock<std::mutex>& lock) {
        Item item = std::move(items_.front());
        items_.pop_front();
        if (item.turn) {
            std::lock_guard turnLock(item.turn->mutex);
            if (item.turn->abandoned) return false;
            item.turn->granted = true;
            item.turn->cv.notify_all();
            return true;
        }
        lock.unlock();
        {
            QueueStackEntry entry(this);
            item.task();
            // Destroys the captures while the queue is still current and its mutex free, so a
            // destructor that queues more work here does not lock against itself.
            item.task = nullptr;
        }
        lock.lock();
        return false;
    }

    void scheduleDrain() {
        auto self = std::static_pointer_cast<SerialQueue>(shared_from_this());
        if (kind_ == Kind::Main)
            mainDispatcher()->post([self] { self->drain(); });
        else
            detail::submitToPool([self] { self->drain(); });
    }

    void drain() {
        if (kind_ != Kind::Main) nameThreadAfter(label_);
        std::unique_lock lock(mutex_);
        for (;;) {
            if (items_.empty()) {
                scheduled_ = false;
                return;
            }
            if (runFront(lock)) return;  // the waiting caller owns the queue now
            // The main queue hands the thread back to its event loop between items.
            if (kind_ == Kind::Main && !items_.empty()) {
                // scheduled_ stays true across the hand-over, so an enqueue() in between posts no
                // second drain.
                lock.unlock();
                scheduleDrain();
                return;
            }
        }
    }

    // Ends a sync caller's ownership: the queue passes to a waiting sync caller, to a new drain,
    // or to nobody when it is empty. If sync callers run queued tasks, three tasks are waiting and
    // two more arrive while those run, this caller runs the three and the drain gets the two.
    void finishTurn() {
        std::unique_lock lock(mutex_);
        if (syncCallersRunQueued_.load(std::memory_order_relaxed)) {
            // What was queued during the turn, and no more: a steady stream of new tasks
            // does not keep the caller.
            for (size_t left = items_.size(); left > 0 && !items_.empty(); --left)
                if (runFront(lock)) return;  // the waiting caller owns the queue now
        }
        if (items_.empty()) {
            scheduled_ = false;
            return;
        }
        lock.unlock();
        scheduleDrain();
    }

    std::mutex mutex_;
    std::deque<Item> items_;
    bool scheduled_ = false;  // a drain, or a sync caller, owns the queue
};

class ConcurrentQueue final : public DispatchQueue {
  public:
    explicit ConcurrentQueue(std::string label)
        : DispatchQueue(std::move(label), Kind::Concurrent) {}

  protected:
    void enqueue(Task task, bool barrier) override {
        std::unique_lock lock(mutex_);
        pending_.push_back(Item{std::move(task), nullptr, barrier});
        std::vector<Item> start = takeStartable();
        lock.unlock();
        launch(std::move(start));
    }

    bool runSync(const Task& task, bool barrier, const std::atomic<bool>* cancelled) override {
        // Even on an idle queue the caller takes a turn: takeStartable() grants it in this same
        // call, and waitFor() then returns without blocking.
        auto turn = std::make_shared<SyncTurn>();
        {
            std::unique_lock lock(mutex_);
            pending_.push_back(Item{nullptr, turn, barrier});
            std::vector<Item> start = takeStartable();
            lock.unlock();
            launch(std::move(start));
        }
        // An abandoned turn was never granted, so the queue never counted it as running.
        if (!turn->waitFor(&SyncTurn::granted, cancelled)) return false;
        {
            QueueStackEntry entry(this);
            task();
        }
        finished(barrier);
        return true;
    }

  private:
    // Under the lock: the items that may start now.
    std::vector<Item> takeStartable() {
        std::vector<Item> start;
        // Items start strictly from the front, so a barrier that cannot start yet also holds back
        // everything behind it. With a, b, barrier, c pending and nothing running, a and b start
        // and running_ is 2; when both have finished the barrier starts alone, and c starts only
        // after it.
        while (!pending_.empty() && !barrierRunning_) {
            Item& front = pending_.front();
            if (front.turn) {
                std::lock_guard turnLock(front.turn->mutex);
                if (front.turn->abandoned) {
                    pending_.pop_front();
                    continue;
                }
            }
            if (front.barrier) {
                if (running_ > 0) break;
                barrierRunning_ = true;
            }
            ++running_;
            if (front.turn) {
                std::lock_guard turnLock(front.turn->mutex);
                front.turn->granted = true;
                front.turn->cv.notify_all();
            }
            // Read now, because pop_front() destroys the item that `front` refers to.
            bool wasBarrier = front.barrier;
            start.push_back(std::move(front));
            pending_.pop_front();
            if (wasBarrier) break;
        }
        return start;
    }

    void launch(std::vector<Item> items) {
        auto self = std::static_pointer_cast<ConcurrentQueue>(shared_from_this());
        for (auto& item : items) {
            if (item.turn) continue;  // the sync caller runs it
            bool barrier = item.barrier;
            detail::submitToPool([self, task = std::move(item.task), barrier] {
                nameThreadAfter(self->label_);
                {
                    QueueStackEntry entry(self.get());
                    task();
                }
                self->finished(barrier);
            });
        }
    }

    // Called once for each started item, by the thread that ran it. The last of several running
    // tasks brings running_ to 0, which is what lets a barrier at the front start.
    void finished(bool barrier) {
        std::unique_lock lock(mutex_);
        --running_;
        if (barrier) barrierRunning_ = false;
        std::vector<Item> start = takeStartable();
        lock.unlock();
        launch(std::move(start));
    }

    std::mutex mutex_;
    std::deque<Item> pending_;
    int running_ = 0;
    bool barrierRunning_ = false;
};

}  // namespace

QueueStackEntry::QueueStackEntry(DispatchQueue* queue) {
    tQueueStack.push_back(queue);
}
QueueStackEntry::~QueueStackEntry() {
    tQueueStack.pop_back();
}

DispatchQueue::DispatchQueue(std::string label, Kind kind)
    : label_(std::move(label)), kind_(kind) {}
DispatchQueue::~DispatchQueue() = default;

std::shared_ptr<DispatchQueue> DispatchQueue::serial(std::string label) {
    return std::make_shared<SerialQueue>(std::move(label), Kind::Serial);
}

std::shared_ptr<DispatchQueue> DispatchQueue::concurrent(std::string label) {
    return std::make_shared<ConcurrentQueue>(std::move(label));
}

std::shared_ptr<DispatchQueue> DispatchQueue::global(Priority priority) {
    // Never destroyed: tasks may still run on them while the process exits.
    static auto* low = new std::shared_ptr<DispatchQueue>(
        std::make_shared<ConcurrentQueue>("com.apple.root.low-priority"));
    static auto* normal = new std::shared_ptr<DispatchQueue>(
        std::make_shared<ConcurrentQueue>("com.apple.root.default-priority"));
    static auto* high = new std::shared_ptr<DispatchQueue>(
        std::make_shared<ConcurrentQueue>("com.apple.root.high-priority"));
    switch (priority) {
        case Priority::Low:
            return *low;
        case Priority::High:
            return *high;
        default:
            return *normal;
    }
}

std::shared_ptr<DispatchQueue> DispatchQueue::main() {
    static auto* queue = new std::shared_ptr<DispatchQueue>(
        std::make_shared<SerialQueue>("com.apple.main-thread", Kind::Main));
    return *queue;
}

void DispatchQueue::async(Task task) {
    enqueue(std::move(task), false);
}

void DispatchQueue::barrierAsync(Task task) {
    enqueue(std::move(task), true);
}

void DispatchQueue::sync(const Task& task) {
    // isCurrent() looks at outer queues as well: a task of A that syncs onto B, and from there
    // onto A, would wait for a turn that only its own end can free.
    PLATFORM_ASSERT(!isCurrent(), "sync onto the current queue \"" + label_ + "\" deadlocks");
    runSync(task, false, nullptr);
}

bool DispatchQueue::syncUnlessCancelled(const Task& task, const std::atomic<bool>& cancelled) {
    PLATFORM_ASSERT(!isCurrent(), "sync onto the current queue \"" + label_ + "\" deadlocks");
    // A flag that is already up must be caught here: on an idle queue runSync() would start the
    // task without reading it.
    if (cancelled.load()) return false;
    return runSync(task, false, &cancelled);
}

bool DispatchQueue::syncIfIdle(const Task& task) {
    // Answers false where sync() would be fatal, so a caller already inside the queue can choose
    // another way.
    if (isCurrent()) return false;
    return runIfIdle(task);
}

void DispatchQueue::barrierSync(const Task& task) {
    PLATFORM_ASSERT(!isCurrent(), "sync onto the current queue \"" + label_ + "\" deadlocks");
    runSync(task, true, nullptr);
}

void DispatchQueue::asyncAfter(std::chrono::nanoseconds delay, Task task) {
    if (delay <= std::chrono::nanoseconds::zero()) {
        async(std::move(task));
        return;
    }
    // The timer thread only queues the task, and `self` keeps the queue alive until then. No
    // handle comes back, so a call made here cannot be called off; DelayedCalls is for those that
    // must be.
    auto self = shared_from_this();
    scheduleAfter(delay,
                  [self, task = std::move(task)]() mutable { self->async(std::move(task)); });
}

void DispatchQueue::setSpecific(const void* key, std::shared_ptr<void> value) {
    std::lock_guard lock(specificsMutex_);
    if (value)
        specifics_[key] = std::move(value);
    else
        specifics_.erase(key);
}

std::shared_ptr<void> DispatchQueue::specific(const void* key) const {
    std::lock_guard lock(specificsMutex_);
    auto it = specifics_.find(key);
    return it == specifics_.end() ? nullptr : it->second;
}

// Asks the innermost queue only: in a sync from A onto B, a value set on A alone is not found.
std::shared_ptr<void> DispatchQueue::currentSpecific(const void* key) {
    DispatchQueue* queue = current();
    return queue ? queue->specific(key) : nullptr;
}

DispatchQueue* DispatchQueue::current() {
    return tQueueStack.empty() ? nullptr : tQueueStack.back();
}

std::string DispatchQueue::currentLabel() {
    DispatchQueue* queue = current();
    return queue ? queue->label_ : std::string();
}

bool DispatchQueue::isCurrent() const {
    for (const DispatchQueue* queue : tQueueStack)
        if (queue == this) return true;
    return false;
}

bool DispatchQueue::isMainThread() {
    // Main-queue tasks mark their thread, and the dispatcher's thread counts even between tasks. A
    // sync onto the main queue uses this answer to choose between running in place and posting,
    // where a wrong false on the main thread would make it wait for itself.
    return main()->isCurrent() || mainDispatcher()->isDispatchThread();
}

}  // namespace platform
