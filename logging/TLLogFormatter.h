// Turns a record into the text a logger writes.
#pragma once

#include "logging/TLLogMessage.h"

namespace logging {

class TLLogger;

class TLLogFormatter {
  public:
    virtual ~TLLogFormatter() = default;

    // The record's own `messageText()` for "unchanged", a new text, or nullptr to drop the
    // record for this logger.
    virtual TLLogText formatLogMessage(const TLLogMessage& logMessage) = 0;

    virtual void didAddToLogger(TLLogger& /*logger*/) {}
    virtual void willRemoveFromLogger(TLLogger& /*logger*/) {}
};

}  // namespace logging
