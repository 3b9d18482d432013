/*
 * Builds a log file's line from a record's timestamp and message, using a date formatter chosen at
 * construction and never null afterwards.
 */
#include "logging/TLLogFileFormatterDefault.h"

namespace logging {

TLLogFileFormatterDefault::TLLogFileFormatterDefault() : TLLogFileFormatterDefault(nullptr) {}

TLLogFileFormatterDefault::TLLogFileFormatterDefault(
    std::shared_ptr<const TLDateFormatter> dateFormatter)
    : dateFormatter_(dateFormatter ? std::move(dateFormatter)
                                   : std::make_shared<const TLDateFormatter>(kDatePattern)) {}

TLLogText TLLogFileFormatterDefault::formatLogMessage(const TLLogMessage& logMessage) {
    // The returned text ends with the message; no line break is added here.
    std::string line = dateFormatter_->stringFromDate(logMessage.timestamp());
    line += "  ";
    line += logMessage.message();
    return std::make_shared<const std::string>(std::move(line));
}

}  // namespace logging
