// A formatter that passes only the records whose context is on the list, unchanged.
#pragma once

#include <cstdint>
#include <vector>

#include "logging/TLLogFormatter.h"
#include "logging/TLLoggingContextSet.h"

namespace logging {

class TLContextWhitelistFilterLogFormatter : public TLLogFormatter {
  public:
    void addToWhitelist(int64_t loggingContext) { contextSet_.addToSet(loggingContext); }
    void removeFromWhitelist(int64_t loggingContext) { contextSet_.removeFromSet(loggingContext); }
    std::vector<int64_t> whitelist() const { return contextSet_.currentSet(); }
    bool isOnWhitelist(int64_t loggingContext) const { return contextSet_.isInSet(loggingContext); }

    TLLogText formatLogMessage(const TLLogMessage& logMessage) override;

  private:
    TLLoggingContextSet contextSet_;
};

}  // namespace logging
