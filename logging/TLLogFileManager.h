// What the file logger asks of the keeper of its folder: naming, listing, creating and
// pruning the log files. The file logger calls it on its own queue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "logging/TLLogFileInfo.h"

namespace logging {

class TLLogFileManager {
  public:
    virtual ~TLLogFileManager() = default;

    virtual std::string logsDirectory() = 0;
    virtual std::vector<std::string> unsortedLogFilePaths() = 0;
    virtual std::vector<std::string> unsortedLogFileNames() = 0;
    virtual std::vector<std::shared_ptr<TLLogFileInfo>> unsortedLogFileInfos() = 0;
    // Newest first.
    virtual std::vector<std::string> sortedLogFilePaths() = 0;
    virtual std::vector<std::string> sortedLogFileNames() = 0;
    virtual std::vector<std::shared_ptr<TLLogFileInfo>> sortedLogFileInfos() = 0;
    // The path of a new, empty log file; empty when none could be created.
    virtual std::string createNewLogFile() = 0;
    // 0 means no limit.
    virtual uint64_t maximumNumberOfLogFiles() = 0;
    virtual void setMaximumNumberOfLogFiles(uint64_t maximumNumberOfLogFiles) = 0;
    virtual uint64_t logFilesDiskQuota() = 0;
    virtual void setLogFilesDiskQuota(uint64_t logFilesDiskQuota) = 0;

    // The file logger archived a file it had not written to.
    virtual void didArchiveLogFile(const std::string& /*logFilePath*/) {}
    // The file logger closed and archived its current file.
    virtual void didRollAndArchiveLogFile(const std::string& /*logFilePath*/) {}
};

}  // namespace logging
