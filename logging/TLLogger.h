// What the facade asks of a logger. Every call comes on the logger's own queue.
#pragma once

#include <memory>
#include <string>

#include "logging/TLLogMessage.h"
#include "platform/dispatch/DispatchQueue.h"

namespace logging {

class TLLogFormatter;

class TLLogger {
  public:
    virtual ~TLLogger() = default;

    virtual void logMessage(const TLLogMessagePtr& logMessage) = 0;
    virtual std::shared_ptr<TLLogFormatter> logFormatter() = 0;
    virtual void setLogFormatter(std::shared_ptr<TLLogFormatter> formatter) = 0;

    virtual void didAddLogger() {}
    virtual void willRemoveLogger() {}
    // Writes out anything buffered.
    virtual void flush() {}
    // The queue the facade calls this logger on; none lets the facade make one.
    virtual std::shared_ptr<platform::DispatchQueue> loggerQueue() { return nullptr; }
    // The label of the queue the facade makes; empty for none.
    virtual std::string loggerName() { return {}; }
};

}  // namespace logging
