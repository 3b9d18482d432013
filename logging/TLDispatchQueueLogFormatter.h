// Lines that name where a record came from: "<date> [<queue or thread>] <text>", with the
// queue label (or, on a shared root queue or outside any queue, the thread's name, else
// its id) replaced by a shorter name where one is set, then cut or padded to the limits.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "logging/TLDateFormatter.h"
#include "logging/TLLogFormatter.h"

namespace logging {

class TLDispatchQueueLogFormatter : public TLLogFormatter {
  public:
    static constexpr const char* kDateFormatString = "yyyy-MM-dd HH:mm:ss:SSS";

    TLDispatchQueueLogFormatter();

    std::string replacementStringForQueueLabel(const std::string& label);
    // An empty replacement removes the entry.
    void setReplacementString(const std::string& replacement, const std::string& label);

    uint64_t minQueueLength() const { return minQueueLength_; }
    void setMinQueueLength(uint64_t length) { minQueueLength_ = length; }
    uint64_t maxQueueLength() const { return maxQueueLength_; }
    void setMaxQueueLength(uint64_t length) { maxQueueLength_ = length; }

    std::string stringFromDate(TLLogTime date) const;
    std::string queueThreadLabelForLogMessage(const TLLogMessage& logMessage);
    TLLogText formatLogMessage(const TLLogMessage& logMessage) override;

    void didAddToLogger(TLLogger& logger) override;
    void willRemoveFromLogger(TLLogger& logger) override;
    int loggerCount() const { return atomicLoggerCount_.load(); }

  private:
    const TLDateFormatter dateFormatter_;
    std::atomic<int32_t> atomicLoggerCount_{0};
    std::atomic<uint64_t> minQueueLength_{0};
    std::atomic<uint64_t> maxQueueLength_{0};
    std::mutex lock_;
    std::map<std::string, std::string> replacements_;
};

}  // namespace logging
