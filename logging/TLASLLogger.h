// Sends each record to the system log: journald's native protocol with the fields
// MESSAGE, PRIORITY, SYSLOG_IDENTIFIER (the process name) and TLLOG=1, which keeps the log
// capture from taking it back; syslog(3)'s socket when journald is absent. Records that
// the capture made are not sent. One instance per process.
#pragma once

#include <memory>

#include "logging/TLAbstractLogger.h"

namespace logging {

class TLASLLogger : public TLAbstractLogger {
    struct Passkey {};

  public:
    static constexpr const char* kLoggerName = "com.brevant.logging.aslLogger";

    static std::shared_ptr<TLASLLogger> sharedInstance();
    // A new instance; none once the shared instance exists.
    static std::shared_ptr<TLASLLogger> create();
    explicit TLASLLogger(Passkey);

    // The system-log priority for a record's flag: error 2 (critical), warning 3 (error),
    // info 4 (warning), anything else 5 (notice).
    static int priorityForFlag(uint64_t flag);

    void logMessage(const TLLogMessagePtr& logMessage) override;
};

}  // namespace logging
