// The base of the loggers: a serial queue of its own, labelled with the logger's name, and
// a formatter that can be replaced while records flow (the change takes effect after the
// records already handed to the logger).
//
// Loggers live in a std::shared_ptr (their queued work keeps them alive). Subclasses read
// `formatter_` directly in logMessage(), which runs on their queue.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "logging/TLLog.h"
#include "logging/TLLogFormatter.h"
#include "logging/TLLogger.h"

namespace logging {

class TLAbstractLogger : public TLLogger, public std::enable_shared_from_this<TLAbstractLogger> {
  public:
    // `loggerName` labels the logger's queue.
    explicit TLAbstractLogger(std::string loggerName = "TLAbstractLogger");
    ~TLAbstractLogger() override;

    void logMessage(const TLLogMessagePtr& logMessage) override;

    // Waits for the logging queue and then the logger's queue.
    std::shared_ptr<TLLogFormatter> logFormatter() override;
    // Returns at once; the change goes through the logging queue to the logger's queue.
    void setLogFormatter(std::shared_ptr<TLLogFormatter> formatter) override;

    std::shared_ptr<platform::DispatchQueue> loggerQueue() override;
    void setLoggerQueue(std::shared_ptr<platform::DispatchQueue> queue);
    std::string loggerName() override;

    bool isOnGlobalLoggingQueue() const;
    bool isOnInternalLoggerQueue() const;

  protected:
    // Installs a formatter at once; for constructors, before any record can arrive.
    void installFormatterNow(std::shared_ptr<TLLogFormatter> formatter);
    // On the logger's queue: replaces the formatter and tells the old and the new one.
    void replaceFormatterOnQueue(std::shared_ptr<TLLogFormatter> formatter);

    // Reads on the logger's queue, behind everything the logging queue handed on before.
    // From the facade's own queues it does not wait for the logging queue.
    template <class Read>
    auto readOnLoggerQueue(Read&& read) -> decltype(read()) {
        auto queue = loggerQueue();
        if (queue->isCurrent()) return read();
        std::optional<decltype(read())> result;
        auto onLoggerQueue = [&] { queue->sync([&] { result.emplace(read()); }); };
        if (TLLog::isOnLoggingQueues())
            onLoggerQueue();
        else
            TLLog::loggingQueue()->sync(onLoggerQueue);
        return std::move(*result);
    }

    // Runs `change` on the logger's queue, after what the logging queue handed on before:
    // asynchronously through the logging queue, or at once when `atOnceOnLoggerQueue` and
    // the caller already runs on the logger's queue.
    void changeOnLoggerQueue(std::function<void()> change, bool atOnceOnLoggerQueue);

    std::shared_ptr<TLLogFormatter> formatter_;  // the logger's queue only

  private:
    const std::string name_;
    mutable std::mutex queueMutex_;
    std::shared_ptr<platform::DispatchQueue> queue_;
};

}  // namespace logging
