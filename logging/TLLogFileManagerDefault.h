// The standard keeper of a log folder. Files are named "<application> <yyyy-MM-dd HH-mm>.log"
// with the creation time in GMT, and " <n>" before ".log" when that name is taken. Each
// new file is created exclusively, so two processes never share one, and creating it
// prunes the folder to the newest `maximumNumberOfLogFiles` within `logFilesDiskQuota`,
// sparing the newest file while it is not archived.
//
// The default folder is $XDG_STATE_HOME/Logs/<process name> (~/.local/state without
// XDG_STATE_HOME; the temporary folder without a home). Failures go to the system log,
// each once until the operation succeeds again.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "logging/TLDateFormatter.h"
#include "logging/TLLogFileManager.h"

namespace logging {

class TLLogFileManagerDefault : public TLLogFileManager,
                                public std::enable_shared_from_this<TLLogFileManagerDefault> {
  public:
    static constexpr uint64_t kDefaultMaximumNumberOfLogFiles = 5;
    static constexpr uint64_t kDefaultLogFilesDiskQuota = 20 * 1024 * 1024;

    TLLogFileManagerDefault();
    // An empty folder stands for the default one.
    explicit TLLogFileManagerDefault(std::string logsDirectory);

    static std::string defaultLogsDirectory();
    // The name in front of every file name: the one the application set (its bundle
    // identifier, "com.brevant.tevalo"), else the process name.
    static std::string applicationName();
    static void setApplicationName(std::string applicationName);
    static const TLDateFormatter& logFileDateFormatter();

    std::string newLogFileName();
    bool isLogFile(const std::string& fileName);

    // Creates the folder when it is missing, and returns it in any case.
    std::string logsDirectory() override;
    std::vector<std::string> unsortedLogFilePaths() override;
    std::vector<std::string> unsortedLogFileNames() override;
    std::vector<std::shared_ptr<TLLogFileInfo>> unsortedLogFileInfos() override;
    std::vector<std::string> sortedLogFilePaths() override;
    std::vector<std::string> sortedLogFileNames() override;
    std::vector<std::shared_ptr<TLLogFileInfo>> sortedLogFileInfos() override;
    std::string createNewLogFile() override;
    void deleteOldLogFiles();

    // Setting a new value prunes the folder, asynchronously on the logging queue.
    uint64_t maximumNumberOfLogFiles() override;
    void setMaximumNumberOfLogFiles(uint64_t maximumNumberOfLogFiles) override;
    uint64_t logFilesDiskQuota() override;
    void setLogFilesDiskQuota(uint64_t logFilesDiskQuota) override;

  private:
    void pruneLater();

    const std::string logsDirectory_;
    std::atomic<uint64_t> maximumNumberOfLogFiles_{kDefaultMaximumNumberOfLogFiles};
    std::atomic<uint64_t> logFilesDiskQuota_{kDefaultLogFilesDiskQuota};
    std::atomic<bool> directoryFailureReported_{false};
    std::atomic<bool> createFailureReported_{false};
};

}  // namespace logging
