// The application's logging set-up, done once when its launch has finished: a file logger
// with files of at most 65,536 bytes, one file kept, a roll requested (which closes
// nothing at launch, so a run continues the newest file while that is not archived, below
// 65,536 bytes and younger than a day), registered for every level, then the launch line.
// Set the application name first (TLLogFileManagerDefault::setApplicationName).
//
// Hold the returned logger for the whole run: the diagnostics report reads the files
// through its logFileManager().
#pragma once

#include <memory>
#include <string>

#include "logging/TLFileLogger.h"

namespace logging {

inline constexpr uint64_t kApplicationMaximumFileSize = 65536;
inline constexpr uint64_t kApplicationMaximumNumberOfLogFiles = 1;
inline constexpr const char* kApplicationLaunchedMessage = "----- APP LAUNCHED -----\n\n";

// `logsDirectory` empty: the default folder.
std::shared_ptr<TLFileLogger> TLSetUpApplicationLogging(const std::string& logsDirectory = {});

}  // namespace logging
