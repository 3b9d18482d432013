// The parts of a log file's name "<application> <yyyy-MM-dd> <HH-mm>[ <attempt>].log",
// read from its end (the application's name may hold blanks).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "logging/TLDateFormatter.h"

namespace logging {

struct TLLogFileName {
    static constexpr const char* kDatePattern = "yyyy'-'MM'-'dd' 'HH'-'mm'";
    static constexpr std::string_view kExtension = ".log";

    std::string applicationName;
    TLLogTime time;        // to the minute, GMT
    unsigned attempt = 1;  // 1 when the name carries no number

    static const TLDateFormatter& dateFormatter();
    static std::optional<TLLogFileName> parse(std::string_view fileName);
    // A positive decimal number of at most 9 digits.
    static std::optional<unsigned> attemptNumber(std::string_view text);
};

}  // namespace logging
