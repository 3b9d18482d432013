/*
 * Builds the application's file logger, sets its limits before any record can reach it, then
 * registers it.
 */
#include "logging/TLApplicationLogging.h"

#include "logging/TLLog.h"
#include "logging/TLLogFileManagerDefault.h"

namespace logging {

std::shared_ptr<TLFileLogger> TLSetUpApplicationLogging(const std::string& logsDirectory) {
    auto logger = logsDirectory.empty()
                      ? std::make_shared<TLFileLogger>()
                      : std::make_shared<TLFileLogger>(
                            std::make_shared<TLLogFileManagerDefault>(logsDirectory));
    logger->setMaximumFileSize(kApplicationMaximumFileSize);
    logger->logFileManager()->setMaximumNumberOfLogFiles(kApplicationMaximumNumberOfLogFiles);
    logger->rollLogFile(nullptr);
    // Must come before the launch line, which would otherwise be logged without this logger
    // receiving it.
    TLLog::addLogger(logger);
    TLLog("%s", kApplicationLaunchedMessage);
    return logger;
}

}  // namespace logging
