/*
 * Passes records from any thread through one serial queue to the registered loggers. The log
 * functions build a record and queueLogMessage submits it, waiting when too many are pending;
 * deliver then hands it to the loggers whose level matches and waits for them before the next
 * record. Changes to the logger list and flushes go through the same queue, so they keep their
 * order among the records. Calls that would wait first check whether they already run on a logging
 * queue, where waiting could block for ever. A separate table under its own mutex holds callbacks
 * for class levels.
 */
#include "logging/TLLog.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "logging/TLLoggerNode.h"
#include "logging/TLLoggingWork.h"
#include "platform/dispatch/DispatchGroup.h"
#include "platform/system/System.h"

namespace logging {

namespace {

using platform::DispatchQueue;

// The key of the marker carried by the logging queue and by every logger's queue.
const char kLoggingQueuesKey = 0;

// Callbacks that read and change one class's level; the level itself stays with whoever registered
// it.
struct RegisteredClass {
    std::string name;
    std::function<uint64_t()> level;
    std::function<void(uint64_t)> setLevel;
};

// The shared state of the logging system. The semaphore starts with as many units as records may
// be pending. The group gathers the work of one record or one flush, and a single group is enough
// because deliver and flushOnQueue run on the serial queue and wait for it to empty.
struct Facade {
    std::shared_ptr<DispatchQueue> queue = DispatchQueue::serial("com.brevant.logging");
    platform::DispatchGroup group;
    platform::DispatchSemaphore semaphore{TLLog::kMaximumPendingRecords};
    const int processorCount = std::max(1, platform::processorCount());

    // Changed only on the logging queue, under the mutex; read there without it.
    std::mutex loggersMutex;
    std::vector<TLLoggerNode> loggers;

    std::mutex queuesMutex;
    // Weak, so that this list does not keep a removed logger's queue alive; used to find queues
    // further down a thread's stack.
    std::vector<std::weak_ptr<DispatchQueue>> markedQueues;

    std::mutex classesMutex;
    std::vector<RegisteredClass> classes;

    std::once_flag exitHandlerOnce;

    Facade() {
        loggers.reserve(4);
        // The address of the key is what identifies the marker; the value just has to be non-null.
        queue->setSpecific(&kLoggingQueuesKey, std::make_shared<char>(0));
    }
};

// Never destroyed: loggers and queued work may use it until the process is gone.
Facade& facade() {
    static Facade* instance = new Facade;
    return *instance;
}

std::atomic<bool> gExiting{false};

// How long exit waits for the loggers; past it the process ends without them.
constexpr auto kExitFlushTimeout = std::chrono::seconds(10);

// Runs inside exit(), after the exiting thread's thread-local objects are destroyed (the
// queues keep their bookkeeping there), so the flush runs on a thread of its own.
void exitHandler() {
    gExiting = true;
    // exit() called from the logging work itself: flushing would wait for this very thread.
    if (TLLoggingWork::isActive()) return;
    struct Flush {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared ownership, because after a timeout the detached thread may still be using this when
    // the handler has returned.
    auto flush = std::make_shared<Flush>();
    std::thread flusher([flush] {
        TLLog::flushLog();
        std::lock_guard lock(flush->mutex);
        flush->done = true;
        flush->cv.notify_all();
    });
    std::unique_lock lock(flush->mutex);
    // The predicate covers a flush that finished before the wait began, when its notification was
    // missed.
    if (flush->cv.wait_for(lock, kExitFlushTimeout, [&] { return flush->done; })) {
        lock.unlock();
        flusher.join();
    } else {
        flusher.detach();
    }
}

void ensureExitHandler() {
    // addLogger comes here for each logger, but the handler must be registered once or exit would
    // flush repeatedly.
    std::call_once(facade().exitHandlerOnce, [] { std::atexit(exitHandler); });
}

// Runs `task` on `queue`, or at once when the calling thread already runs it (a logger
// that uses the logging queue as its own).
void runOnQueueSynchronously(const std::shared_ptr<DispatchQueue>& queue,
                             const std::function<void()>& task) {
    if (queue->isCurrent())
        task();
    else
        queue->sync(task);
}

// On the logging queue. `counted` records took a unit of the semaphore.
void deliver(const TLLogMessagePtr& message, bool counted) {
    // Marks this thread as doing logging work, so that an exit called from a logger does not wait
    // for a flush that could not finish.
    TLLoggingWork work;
    Facade& f = facade();
    const uint64_t flag = message->flag();
    // With a single processor, running loggers side by side gains little, so they take the record
    // in turn.
    if (f.processorCount < 2) {
        for (const TLLoggerNode& node : f.loggers) {
            // A logger gets the record when its level and the flag share a bit: flag 4 passes
            // level 7 (4+2+1) but not level 3.
            if (!(node.level() & flag)) continue;
            runOnQueueSynchronously(node.loggerQueue(),
                                    [&] { node.logger()->logMessage(message); });
        }
    } else {
        // The loggers work in parallel; the last one on this thread, which would only wait.
        auto handOff = [&](const TLLoggerNode& node) {
            // Queuing here and then waiting for the group would wait for this very thread.
            if (node.loggerQueue()->isCurrent()) {  // the logging queue itself
                node.logger()->logMessage(message);
                return;
            }
            // Takes the logger and the record by value, so both stay alive until the task has run.
            f.group.async(node.loggerQueue(), [logger = node.logger(), message] {
                TLLoggingWork work;
                logger->logMessage(message);
            });
        };
        // Holds back one match until another turns up: of three matching loggers the first two are
        // handed off and the third is left for this thread.
        const TLLoggerNode* last = nullptr;
        for (const TLLoggerNode& node : f.loggers) {
            if (!(node.level() & flag)) continue;
            if (last) handOff(*last);
            last = &node;
        }
        if (last)
            runOnQueueSynchronously(last->loggerQueue(),
                                    [&] { last->logger()->logMessage(message); });
        // Keeps the records in order: no logger sees the next one before all have finished this
        // one.
        f.group.wait();
    }
    // Frees the unit after the loggers are done, so the bound covers the record being written too.
    // Signalling for an uncounted record would raise the bound by one.
    if (counted) f.semaphore.signal();
}

// Submits `task` to a logger's queue; runs it at once when that queue is the logging
// queue we are on, so it keeps its place among the deliveries.
void submitToLoggerQueue(const std::shared_ptr<DispatchQueue>& queue, std::function<void()> task) {
    if (queue->isCurrent()) {
        task();
        return;
    }
    queue->async([task = std::move(task)] {
        TLLoggingWork work;
        task();
    });
}

void addOnQueue(const std::shared_ptr<TLLogger>& logger, uint64_t level) {
    // A logger may bring its own queue; without one it gets a serial queue that carries its name.
    std::shared_ptr<DispatchQueue> queue = logger->loggerQueue();
    if (!queue) queue = DispatchQueue::serial(logger->loggerName());
    // Marked before any work is sent there, so that a logger that logs from didAddLogger is
    // recognised and does not wait.
    TLLog::markLoggerQueue(queue);
    Facade& f = facade();
    {
        std::lock_guard lock(f.loggersMutex);
        // There is no check for duplicates: a logger added twice gets each matching record twice,
        // and removeOnQueue takes out one entry at a time.
        f.loggers.emplace_back(logger, queue, level);
    }
    // Submitted before a later record can be, so didAddLogger comes first on a serial queue.
    submitToLoggerQueue(queue, [logger] { logger->didAddLogger(); });
}

void removeOnQueue(const std::shared_ptr<TLLogger>& logger) {
    Facade& f = facade();
    std::lock_guard lock(f.loggersMutex);
    for (auto it = f.loggers.begin(); it != f.loggers.end(); ++it) {
        if (it->logger() != logger) continue;
        // Lands behind the deliveries already made, and the captured pointer keeps the logger
        // alive after its node is erased.
        submitToLoggerQueue(it->loggerQueue(), [logger] { logger->willRemoveLogger(); });
        f.loggers.erase(it);
        return;
    }
}

void removeAllOnQueue() {
    Facade& f = facade();
    std::lock_guard lock(f.loggersMutex);
    for (const TLLoggerNode& node : f.loggers)
        submitToLoggerQueue(node.loggerQueue(),
                            [logger = node.logger()] { logger->willRemoveLogger(); });
    f.loggers.clear();
}

std::vector<std::shared_ptr<TLLogger>> loggerList() {
    Facade& f = facade();
    // A logger's queue may call this while the logging queue changes the list, hence the lock and
    // the copy.
    std::lock_guard lock(f.loggersMutex);
    std::vector<std::shared_ptr<TLLogger>> list;
    list.reserve(f.loggers.size());
    for (const TLLoggerNode& node : f.loggers) list.push_back(node.logger());
    return list;
}

void flushOnQueue() {
    TLLoggingWork work;
    Facade& f = facade();
    for (const TLLoggerNode& node : f.loggers) {
        if (node.loggerQueue()->isCurrent()) {
            node.logger()->flush();
            continue;
        }
        f.group.async(node.loggerQueue(), [logger = node.logger()] {
            TLLoggingWork work;
            logger->flush();
        });
    }
    // Returns only when the loggers are done, which is what lets flushLog and the exit handler
    // wait for them.
    f.group.wait();
}

// printf's format with every "%@" conversion turned into "%s".
std::string printfFormat(const char* format) {
    std::string out;
    for (const char* p = format; *p;) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        out += *p++;
        // Copies both signs of "%%" together, so that "%%@" stays as it is instead of its second
        // sign opening a conversion.
        if (*p == '%') {
            out += *p++;
            continue;
        }
        while (*p && std::strchr("-+ #0123456789.*'", *p)) out += *p++;
        // By now the flags, width and precision are copied: "%-10@" becomes "%-10s". The matching
        // argument must therefore be a C string.
        if (*p == '@') {
            out += 's';
            ++p;
        }
    }
    return out;
}

std::string formatText(const char* format, va_list arguments) {
    const std::string converted = printfFormat(format);
    // vsnprintf uses up the list it gets, so each pass works on a copy and the caller's list stays
    // unread for the second.
    va_list copy;
    va_copy(copy, arguments);
    char small[512];
    int length = std::vsnprintf(small, sizeof small, converted.c_str(), copy);
    va_end(copy);
    // A negative length is a formatting error, and the record then goes out with empty text.
    if (length < 0) return {};
    // The length leaves out the closing null: 511 characters fit, 512 need the second pass into a
    // string of exactly that size.
    if (static_cast<size_t>(length) < sizeof small) return std::string(small, length);
    std::string text(static_cast<size_t>(length), '\0');
    va_copy(copy, arguments);
    // The extra byte is the string's own terminator, which vsnprintf overwrites with another null.
    std::vsnprintf(text.data(), text.size() + 1, converted.c_str(), copy);
    va_end(copy);
    return text;
}

}  // namespace

bool TLProcessIsExiting() {
    return gExiting.load();
}

std::shared_ptr<DispatchQueue> TLLog::loggingQueue() {
    return facade().queue;
}

void TLLog::addLogger(std::shared_ptr<TLLogger> logger) {
    addLogger(std::move(logger), TLLogLevelAll);
}

void TLLog::addLogger(std::shared_ptr<TLLogger> logger, uint64_t level) {
    if (!logger) return;
    ensureExitHandler();
    // Returns before the logger is in the list, but matching records that the same thread queues
    // after this call reach it.
    facade().queue->async([logger = std::move(logger), level] {
        TLLoggingWork work;
        addOnQueue(logger, level);
    });
}

void TLLog::removeLogger(const std::shared_ptr<TLLogger>& logger) {
    if (!logger) return;
    facade().queue->async([logger] {
        TLLoggingWork work;
        removeOnQueue(logger);
    });
}

void TLLog::removeAllLoggers() {
    facade().queue->async([] {
        TLLoggingWork work;
        removeAllOnQueue();
    });
}

std::vector<std::shared_ptr<TLLogger>> TLLog::allLoggers() {
    // On a logging queue a sync could wait for itself, so the list is read directly and may lack
    // changes still queued. Elsewhere the sync runs behind earlier additions and removals and
    // includes them.
    if (isOnLoggingQueues()) return loggerList();
    std::vector<std::shared_ptr<TLLogger>> list;
    facade().queue->sync([&] { list = loggerList(); });
    return list;
}

void TLLog::flushLog() {
    if (isOnLoggingQueues()) {
        // Here flushLog returns before the flush has happened; from other threads it returns after
        // it, with the earlier records delivered.
        facade().queue->async([] { flushOnQueue(); });
        return;
    }
    facade().queue->sync([] { flushOnQueue(); });
}

void TLLog::queueLogMessage(TLLogMessagePtr logMessage, bool asynchronously) {
    if (!logMessage) return;
    Facade& f = facade();
    if (isOnLoggingQueues()) {
        // Waiting here could wait for ourselves: deliver later, outside the bound.
        f.queue->async([logMessage = std::move(logMessage)] { deliver(logMessage, false); });
        return;
    }
    // Blocks the caller while kMaximumPendingRecords are pending, which bounds the memory held by
    // queued records. deliver gives the unit back.
    f.semaphore.wait();
    // An asynchronous call returns as soon as the record is queued, a synchronous one after the
    // matching loggers have handled it.
    if (asynchronously)
        f.queue->async([logMessage = std::move(logMessage)] { deliver(logMessage, true); });
    else
        f.queue->sync([&] { deliver(logMessage, true); });
}

void TLLog::log(bool asynchronous, uint64_t level, uint64_t flag, int64_t context, const char* file,
                const char* function, uint64_t line, const char* tag, const char* format, ...) {
    if (!format) return;
    va_list arguments;
    va_start(arguments, format);
    logv(asynchronous, level, flag, context, file, function, line, tag, format, arguments);
    va_end(arguments);
}

void TLLog::logv(bool asynchronous, uint64_t level, uint64_t flag, int64_t context,
                 const char* file, const char* function, uint64_t line, const char* tag,
                 const char* format, va_list arguments) {
    if (!format) return;
    // Formatted on the calling thread before queuing, because the arguments may be gone when the
    // record is delivered.
    log(asynchronous, formatText(format, arguments), level, flag, context, file, function, line,
        tag);
}

void TLLog::log(bool asynchronous, std::string message, uint64_t level, uint64_t flag,
                int64_t context, const char* file, const char* function, uint64_t line,
                const char* tag) {
    // Null strings become empty ones. The flag is not tested against the level here; deliver
    // filters by the loggers' own levels.
    queueLogMessage(TLLogMessage::make(std::move(message), level, flag, context, file ? file : "",
                                       function ? function : "", line, tag ? tag : ""),
                    asynchronous);
}

void TLLog::log(bool asynchronous, TLLogMessagePtr logMessage) {
    queueLogMessage(std::move(logMessage), asynchronous);
}

void TLLog::applicationWillTerminate() {
    flushLog();
}

bool TLLog::isOnLoggingQueues() {
    // Threads outside any queue get their answer without taking the lock.
    if (!DispatchQueue::current()) return false;
    if (DispatchQueue::currentSpecific(&kLoggingQueuesKey)) return true;
    // A logging queue further down the thread's stack (a sync from inside it).
    Facade& f = facade();
    // Checked apart from the list because markLoggerQueue skips queues that already carry the
    // marker, as this one has since construction.
    if (f.queue->isCurrent()) return true;
    std::lock_guard lock(f.queuesMutex);
    for (const auto& weak : f.markedQueues)
        if (auto queue = weak.lock(); queue && queue->isCurrent()) return true;
    return false;
}

void TLLog::markLoggerQueue(const std::shared_ptr<DispatchQueue>& queue) {
    if (!queue || queue->specific(&kLoggingQueuesKey)) return;
    queue->setSpecific(&kLoggingQueuesKey, std::make_shared<char>(0));
    Facade& f = facade();
    std::lock_guard lock(f.queuesMutex);
    // Drops queues that no longer exist, so the list does not keep growing as loggers come and go.
    std::erase_if(f.markedQueues, [](const auto& weak) { return weak.expired(); });
    f.markedQueues.push_back(queue);
}

void TLLog::registerClass(const std::string& name, std::function<uint64_t()> level,
                          std::function<void(uint64_t)> setLevel) {
    Facade& f = facade();
    std::lock_guard lock(f.classesMutex);
    // Registering a name again replaces its callbacks, so names stay unique.
    for (auto& entry : f.classes) {
        if (entry.name != name) continue;
        entry.level = std::move(level);
        entry.setLevel = std::move(setLevel);
        return;
    }
    f.classes.push_back({name, std::move(level), std::move(setLevel)});
}

bool TLLog::isRegisteredClassWithName(const std::string& name) {
    Facade& f = facade();
    std::lock_guard lock(f.classesMutex);
    for (const auto& entry : f.classes)
        if (entry.name == name) return true;
    return false;
}

std::vector<std::string> TLLog::registeredClassNames() {
    Facade& f = facade();
    std::lock_guard lock(f.classesMutex);
    std::vector<std::string> names;
    for (const auto& entry : f.classes) names.push_back(entry.name);
    return names;
}

uint64_t TLLog::levelForClassWithName(const std::string& name) {
    // Copied under the lock and called after it is released, so that a callback may itself use the
    // class functions without blocking on this mutex.
    std::function<uint64_t()> level;
    {
        Facade& f = facade();
        std::lock_guard lock(f.classesMutex);
        for (const auto& entry : f.classes)
            if (entry.name == name) level = entry.level;
    }
    // An unknown name, or one registered with an empty function, gives TLLogLevelAll.
    return level ? level() : TLLogLevelAll;
}

void TLLog::setLevelForClassWithName(const std::string& name, uint64_t level) {
    std::function<void(uint64_t)> setLevel;
    {
        Facade& f = facade();
        std::lock_guard lock(f.classesMutex);
        for (const auto& entry : f.classes)
            if (entry.name == name) setLevel = entry.setLevel;
    }
    // An unknown name is ignored without a report. The callback runs outside the lock, as in
    // levelForClassWithName.
    if (setLevel) setLevel(level);
}

}  // namespace logging
