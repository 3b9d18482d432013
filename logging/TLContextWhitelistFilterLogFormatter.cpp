/*
 * Answers null for a context not listed, and TLFileLogger then writes nothing.
 */
#include "logging/TLContextWhitelistFilterLogFormatter.h"

namespace logging {

TLLogText TLContextWhitelistFilterLogFormatter::formatLogMessage(const TLLogMessage& logMessage) {
    return isOnWhitelist(logMessage.context()) ? logMessage.messageText() : nullptr;
}

}  // namespace logging
