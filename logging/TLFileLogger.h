// Writes each record as one UTF-8 line at the end of the current log file, and rolls to a
// new file when the current one reaches `maximumFileSize`, reaches the age
// `rollingFrequency` (a timer rolls it even when nothing is logged), or is deleted or
// moved away while open. The files themselves belong to the log file manager.
//
// Everything that touches the file runs on the logger's queue,
// "com.brevant.logging.fileLogger". Setters and roll requests travel through the logging
// queue, so they take effect after the records logged before them. A file that cannot be
// created or opened is reported to the system log once, and tried again at the next
// record.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "logging/TLAbstractLogger.h"
#include "logging/TLLogFileManager.h"
#include "platform/dispatch/DispatchTimer.h"
#include "platform/dispatch/FileWatchSource.h"

namespace logging {

class TLFileLogger : public TLAbstractLogger {
  public:
    static constexpr const char* kLoggerName = "com.brevant.logging.fileLogger";
    static constexpr uint64_t kDefaultMaximumFileSize = 1024 * 1024;
    static constexpr double kDefaultRollingFrequency = 24 * 60 * 60;

    // With a new TLLogFileManagerDefault for the default folder.
    TLFileLogger();
    explicit TLFileLogger(std::shared_ptr<TLLogFileManager> logFileManager);
    ~TLFileLogger() override;

    const std::shared_ptr<TLLogFileManager>& logFileManager() const { return logFileManager_; }

    // Getters wait for the logging queue and the logger's queue.
    uint64_t maximumFileSize();
    void setMaximumFileSize(uint64_t maximumFileSize);  // 0: no size limit
    double rollingFrequency();
    void setRollingFrequency(double rollingFrequency);  // seconds; 0 or less: no age limit

    bool doNotReuseLogFiles() const { return doNotReuseLogFiles_.load(); }
    void setDoNotReuseLogFiles(bool value) { doNotReuseLogFiles_ = value; }
    bool automaticallyAppendNewlineForCustomFormatters() const {
        return appendNewlineForCustomFormatters_.load();
    }
    void setAutomaticallyAppendNewlineForCustomFormatters(bool value) {
        appendNewlineForCustomFormatters_ = value;
    }

    // The file being written, if any (read on the logger's queue).
    std::shared_ptr<TLLogFileInfo> currentLogFileInfo();

    void rollLogFile();
    // Closes and archives the current file; `completion` then runs on the main queue.
    void rollLogFile(std::function<void()> completion);

    void logMessage(const TLLogMessagePtr& logMessage) override;
    void willRemoveLogger() override;

  private:
    std::shared_ptr<TLLogFileInfo> currentLogFileInfoOnQueue();
    int currentLogFileHandle();
    void rollLogFileNow();
    void maybeRollLogFileDueToSize();
    void maybeRollLogFileDueToAge();
    void scheduleTimerToRollLogFileDueToAge();
    void writeLine(const std::string& line);
    std::weak_ptr<TLFileLogger> weakSelf();

    const std::shared_ptr<TLLogFileManager> logFileManager_;
    std::atomic<bool> doNotReuseLogFiles_{false};
    std::atomic<bool> appendNewlineForCustomFormatters_{true};

    // The logger's queue only.
    uint64_t maximumFileSize_ = kDefaultMaximumFileSize;
    double rollingFrequency_ = kDefaultRollingFrequency;
    std::shared_ptr<TLLogFileInfo> currentLogFileInfo_;
    int currentLogFileHandle_ = -1;
    std::shared_ptr<platform::FileWatchSource> currentLogFileVnode_;
    std::shared_ptr<platform::DispatchTimer> rollingTimer_;
    bool openFailureReported_ = false;
};

}  // namespace logging
