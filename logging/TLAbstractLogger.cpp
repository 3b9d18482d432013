/*
 * Gives each logger a serial queue and carries formatter and settings changes to it. A change
 * passes through the logging queue first, so it lands behind the records already handed on. After
 * construction the formatter belongs to the logger's queue, while the queue pointer itself is
 * guarded by a mutex.
 */
#include "logging/TLAbstractLogger.h"

#include "logging/TLLoggingWork.h"

namespace logging {

TLAbstractLogger::TLAbstractLogger(std::string loggerName)
    : name_(std::move(loggerName)), queue_(platform::DispatchQueue::serial(name_)) {
    TLLog::markLoggerQueue(queue_);
}

TLAbstractLogger::~TLAbstractLogger() = default;

void TLAbstractLogger::logMessage(const TLLogMessagePtr&) {}

std::shared_ptr<TLLogFormatter> TLAbstractLogger::logFormatter() {
    return readOnLoggerQueue([this] { return formatter_; });
}

void TLAbstractLogger::setLogFormatter(std::shared_ptr<TLLogFormatter> formatter) {
    auto self = shared_from_this();
    changeOnLoggerQueue(
        [self, formatter = std::move(formatter)]() mutable {
            self->replaceFormatterOnQueue(std::move(formatter));
        },
        false);
}

void TLAbstractLogger::replaceFormatterOnQueue(std::shared_ptr<TLLogFormatter> formatter) {
    // Setting the same formatter again makes no callbacks, so each didAddToLogger() keeps a single
    // matching willRemoveFromLogger().
    if (formatter == formatter_) return;
    if (formatter_) formatter_->willRemoveFromLogger(*this);
    formatter_ = std::move(formatter);
    if (formatter_) formatter_->didAddToLogger(*this);
}

void TLAbstractLogger::installFormatterNow(std::shared_ptr<TLLogFormatter> formatter) {
    replaceFormatterOnQueue(std::move(formatter));
}

std::shared_ptr<platform::DispatchQueue> TLAbstractLogger::loggerQueue() {
    std::lock_guard lock(queueMutex_);
    return queue_;
}

void TLAbstractLogger::setLoggerQueue(std::shared_ptr<platform::DispatchQueue> queue) {
    // A null queue is ignored, because isOnInternalLoggerQueue() uses queue_ without a check.
    if (!queue) return;
    TLLog::markLoggerQueue(queue);
    std::lock_guard lock(queueMutex_);
    queue_ = std::move(queue);
}

std::string TLAbstractLogger::loggerName() {
    return name_;
}

bool TLAbstractLogger::isOnGlobalLoggingQueue() const {
    return TLLog::loggingQueue()->isCurrent();
}

bool TLAbstractLogger::isOnInternalLoggerQueue() const {
    std::lock_guard lock(queueMutex_);
    return queue_->isCurrent();
}

void TLAbstractLogger::changeOnLoggerQueue(std::function<void()> change, bool atOnceOnLoggerQueue) {
    auto queue = loggerQueue();
    if (atOnceOnLoggerQueue && queue->isCurrent()) {
        change();
        return;
    }
    // The queue is captured at the call, so the change runs there even if setLoggerQueue()
    // replaces it meanwhile.
    TLLog::loggingQueue()->async([queue, change = std::move(change)]() mutable {
        TLLoggingWork work;
        queue->async([change = std::move(change)] {
            TLLoggingWork work;
            change();
        });
    });
}

}  // namespace logging
