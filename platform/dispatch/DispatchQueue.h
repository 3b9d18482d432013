// Stands in for Grand Central Dispatch queues: labelled serial and concurrent queues,
// the global concurrent queues and the process's one main queue.
//
// Serial queues run one task at a time, in submission order, on threads of a shared pool
// that grows while tasks block (so a task waiting on another queue never starves it).
// A queue stays alive while it has work, so dropping the last reference from inside one
// of its own tasks is safe.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

using Task = std::function<void()>;

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
  public:
    enum class Kind { Serial, Concurrent, Main };
    enum class Priority { Low, Default, High };

    static std::shared_ptr<DispatchQueue> serial(std::string label);
    static std::shared_ptr<DispatchQueue> concurrent(std::string label);
    // Labels "com.apple.root.<low|default|high>-priority", as the system names them.
    static std::shared_ptr<DispatchQueue> global(Priority priority = Priority::Default);
    // Labelled "com.apple.main-thread"; driven by the installed MainDispatcher.
    static std::shared_ptr<DispatchQueue> main();

    virtual ~DispatchQueue();

    const std::string& label() const { return label_; }
    Kind kind() const { return kind_; }

    void async(Task task);
    // Runs `task` and returns when it is done. On serial and concurrent queues it runs on
    // the calling thread; on the main queue it runs on the main thread. Calling it from a
    // task of the same queue (directly or through nested syncs) is a fatal error.
    void sync(const Task& task);
    // As sync(), but gives up while the task has not started once `cancelled` becomes
    // true (polled); answers whether the task ran. For tear-down paths that must not hang.
    bool syncUnlessCancelled(const Task& task, const std::atomic<bool>& cancelled);
    // On a serial queue with nothing queued or running: runs `task` on the calling thread
    // now, as sync() would, and answers true. Otherwise runs nothing and answers false
    // (always on other kinds of queue). For work that must not wait behind the queue.
    bool syncIfIdle(const Task& task);
    void asyncAfter(std::chrono::nanoseconds delay, Task task);
    // Serial queues only: a caller of sync() or syncIfIdle() then also runs, before it
    // returns, the tasks queued behind it during its turn, rather than handing them to a
    // pool thread. For a queue whose sync callers are the threads that write its data, so
    // that the work queued meanwhile finds that data in their cache and they never wait for
    // another thread to do it. Its tasks must not need a lock such a caller may hold.
    void setSyncCallersRunQueuedTasks(bool run) { syncCallersRunQueued_ = run; }
    // On a concurrent queue a barrier runs alone, after everything submitted before it.
    // On a serial queue it is a plain task.
    void barrierAsync(Task task);
    void barrierSync(const Task& task);

    // Queue-specific values, keyed by address.
    void setSpecific(const void* key, std::shared_ptr<void> value);
    std::shared_ptr<void> specific(const void* key) const;
    // The value for `key` of the innermost queue the calling thread is running a task of.
    static std::shared_ptr<void> currentSpecific(const void* key);

    // Label of the innermost queue the calling thread runs a task of (also inside a sync
    // run on the caller's thread); empty outside any queue.
    static std::string currentLabel();
    static DispatchQueue* current();
    // True when the calling thread is inside a task of this queue at any nesting depth.
    bool isCurrent() const;
    // True on the main dispatcher's thread or inside a main-queue task.
    static bool isMainThread();

  protected:
    DispatchQueue(std::string label, Kind kind);

    friend class QueueStackEntry;
    std::string label_;
    Kind kind_;
    mutable std::mutex specificsMutex_;
    std::map<const void*, std::shared_ptr<void>> specifics_;
    std::atomic<bool> syncCallersRunQueued_{false};

    virtual void enqueue(Task task, bool barrier) = 0;
    virtual bool runSync(const Task& task, bool barrier, const std::atomic<bool>* cancelled) = 0;
    virtual bool runIfIdle(const Task&) { return false; }
};

// Marks the calling thread as running a task of `queue` for its lifetime (used by the
// queue implementations; nests).
class QueueStackEntry {
  public:
    explicit QueueStackEntry(DispatchQueue* queue);
    ~QueueStackEntry();
    QueueStackEntry(const QueueStackEntry&) = delete;
    QueueStackEntry& operator=(const QueueStackEntry&) = delete;
};

// Aborts with file and line; invariants of the process that must hold in release builds.
[[noreturn]] void fatal(const char* file, int line, const std::string& message);

}  // namespace platform

#define PLATFORM_ASSERT(cond, msg)                                 \
    do {                                                           \
        if (!(cond)) ::platform::fatal(__FILE__, __LINE__, (msg)); \
    } while (0)
