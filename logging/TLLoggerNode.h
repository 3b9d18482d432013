// The facade's entry for one registered logger: the logger, the queue it is called on and
// the flags it accepts.
#pragma once

#include <cstdint>
#include <memory>

#include "logging/TLLogger.h"
#include "platform/dispatch/DispatchQueue.h"

namespace logging {

class TLLoggerNode {
  public:
    TLLoggerNode(std::shared_ptr<TLLogger> logger,
                 std::shared_ptr<platform::DispatchQueue> loggerQueue, uint64_t level)
        : logger_(std::move(logger)), loggerQueue_(std::move(loggerQueue)), level_(level) {}

    static TLLoggerNode nodeWithLogger(std::shared_ptr<TLLogger> logger,
                                       std::shared_ptr<platform::DispatchQueue> loggerQueue,
                                       uint64_t level) {
        return TLLoggerNode(std::move(logger), std::move(loggerQueue), level);
    }

    const std::shared_ptr<TLLogger>& logger() const { return logger_; }
    const std::shared_ptr<platform::DispatchQueue>& loggerQueue() const { return loggerQueue_; }
    uint64_t level() const { return level_; }

  private:
    std::shared_ptr<TLLogger> logger_;
    std::shared_ptr<platform::DispatchQueue> loggerQueue_;
    uint64_t level_;
};

}  // namespace logging
