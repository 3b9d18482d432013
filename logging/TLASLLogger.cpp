/*
 * Sends each record to the system log as one entry carrying the mark field that the capture skips.
 * sharedInstance() builds its object once, and after that create() gives out nothing.
 */
#include "logging/TLASLLogger.h"

#include <atomic>
#include <mutex>

#include "logging/TLASLLogCapture.h"
#include "platform/syslog/SystemLog.h"

namespace logging {

namespace {

std::once_flag gSharedOnce;
std::atomic<bool> gSharedExists{false};
std::shared_ptr<TLASLLogger>* gShared = nullptr;

}  // namespace

std::shared_ptr<TLASLLogger> TLASLLogger::sharedInstance() {
    std::call_once(gSharedOnce, [] {
        gShared = new std::shared_ptr<TLASLLogger>(create());
        // Set only after create() has returned: create() answers null once this is true, and the
        // shared pointer would then hold nothing.
        gSharedExists = true;
    });
    return *gShared;
}

std::shared_ptr<TLASLLogger> TLASLLogger::create() {
    if (gSharedExists.load()) return nullptr;
    return std::make_shared<TLASLLogger>(Passkey{});
}

TLASLLogger::TLASLLogger(Passkey) : TLAbstractLogger(kLoggerName) {}

int TLASLLogger::priorityForFlag(uint64_t flag) {
    switch (flag) {
        case TLLogFlagError:
            return 2;
        case TLLogFlagWarning:
            return 3;
        case TLLogFlagInfo:
            return 4;
        default:
            return 5;
    }
}

void TLASLLogger::logMessage(const TLLogMessagePtr& logMessage) {
    // A record the capture made came from the system log, so sending it would enter the same
    // message twice.
    if (logMessage->fileName() == TLASLLogCapture::kCaptureFileName) return;
    TLLogText text =
        formatter_ ? formatter_->formatLogMessage(*logMessage) : logMessage->messageText();
    if (!text) return;
    platform::SystemLog::send(priorityForFlag(logMessage->flag()), {}, *text,
                              {{TLASLLogCapture::kMarkField, "1"}});
}

}  // namespace logging
