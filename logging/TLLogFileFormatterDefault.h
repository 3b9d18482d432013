// The log file's line: the date as "yyyy/MM/dd HH:mm:ss:SSS" in local time, two blanks,
// the text.
#pragma once

#include <memory>

#include "logging/TLDateFormatter.h"
#include "logging/TLLogFormatter.h"

namespace logging {

class TLLogFileFormatterDefault : public TLLogFormatter {
  public:
    static constexpr const char* kDatePattern = "yyyy/MM/dd HH:mm:ss:SSS";

    TLLogFileFormatterDefault();
    // A null formatter stands for the default pattern in local time.
    explicit TLLogFileFormatterDefault(std::shared_ptr<const TLDateFormatter> dateFormatter);

    TLLogText formatLogMessage(const TLLogMessage& logMessage) override;

  private:
    std::shared_ptr<const TLDateFormatter> dateFormatter_;
};

}  // namespace logging
