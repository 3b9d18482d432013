// Formats and parses dates with a fixed pattern in the Gregorian calendar, always with
// ASCII digits whatever the locale. Pattern letters: y (year), M (month), d (day), H (hour
// 0-23), m (minute), s (second), S (fractions of a second, one digit per letter,
// truncated); text in apostrophes is literal ('' is an apostrophe); anything else is
// literal. Immutable, so one formatter serves any number of threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/TLLogMessage.h"

namespace logging {

class TLDateFormatter {
  public:
    enum class TimeZone { Local, GMT };

    explicit TLDateFormatter(std::string pattern, TimeZone timeZone = TimeZone::Local);

    const std::string& pattern() const { return pattern_; }
    TimeZone timeZone() const { return timeZone_; }

    std::string stringFromDate(TLLogTime date) const;
    // The date the whole of `text` spells in the pattern; none when it does not fit.
    std::optional<TLLogTime> dateFromString(std::string_view text) const;

  private:
    struct Piece {
        char field = 0;  // 0 for literal text
        int width = 0;
        std::string literal;
    };
    std::string pattern_;
    TimeZone timeZone_;
    std::vector<Piece> pieces_;
};

}  // namespace logging
