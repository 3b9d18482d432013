// A formatter that drops the records whose context is on the list, unchanged.
#pragma once

#include <cstdint>
#include <vector>

#include "logging/TLLogFormatter.h"
#include "logging/TLLoggingContextSet.h"

namespace logging {

class TLContextBlacklistFilterLogFormatter : public TLLogFormatter {
  public:
    void addToBlacklist(int64_t loggingContext) { contextSet_.addToSet(loggingContext); }
    void removeFromBlacklist(int64_t loggingContext) { contextSet_.removeFromSet(loggingContext); }
    std::vector<int64_t> blacklist() const { return contextSet_.currentSet(); }
    bool isOnBlacklist(int64_t loggingContext) const { return contextSet_.isInSet(loggingContext); }

    TLLogText formatLogMessage(const TLLogMessage& logMessage) override;

  private:
    TLLoggingContextSet contextSet_;
};

}  // namespace logging
