/*
 * Answers null for a listed context, which makes TLFileLogger leave the record out.
 */
#include "logging/TLContextBlacklistFilterLogFormatter.h"

namespace logging {

TLLogText TLContextBlacklistFilterLogFormatter::formatLogMessage(const TLLogMessage& logMessage) {
    return isOnBlacklist(logMessage.context()) ? nullptr : logMessage.messageText();
}

}  // namespace logging
