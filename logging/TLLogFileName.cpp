/*
 * Reads a log file's name back into application, creation time and attempt number, and holds the
 * one date formatter used for that. Parsing works backwards from the extension and tries the form
 * without a number before the form with one.
 */
#include "logging/TLLogFileName.h"

#include <vector>

namespace logging {

const TLDateFormatter& TLLogFileName::dateFormatter() {
    // Allocated once and not deleted, so the reference stays usable even while static objects are
    // being destroyed.
    static const auto* formatter =
        new TLDateFormatter(kDatePattern, TLDateFormatter::TimeZone::GMT);
    return *formatter;
}

std::optional<unsigned> TLLogFileName::attemptNumber(std::string_view text) {
    // Nine digits keep the value at or below 999,999,999, which fits a 32-bit unsigned, so the
    // multiplication below cannot overflow.
    if (text.empty() || text.size() > 9) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0) return std::nullopt;
    return value;
}

std::optional<TLLogFileName> TLLogFileName::parse(std::string_view fileName) {
    if (!fileName.ends_with(kExtension)) return std::nullopt;
    const std::string_view stem = fileName.substr(0, fileName.size() - kExtension.size());

    // "<application> <date> <time>" with `tail` more words after the time.
    auto read = [&](size_t tail, unsigned attempt) -> std::optional<TLLogFileName> {
        size_t end = stem.size();
        size_t blanks[3];
        for (size_t i = 0; i < tail + 2; ++i) {
            // A blank at index 0 leaves `end` at 0, and `end - 1` would then wrap round and search
            // the whole stem again.
            if (end == 0) return std::nullopt;
            size_t blank = stem.rfind(' ', end - 1);
            if (blank == std::string_view::npos) return std::nullopt;
            blanks[i] = blank;
            end = blank;
        }
        // blanks[tail] precedes the time, blanks[tail + 1] the date.
        size_t timeEnd = tail == 0 ? stem.size() : blanks[tail - 1];
        // For the stem "My App D T 2" and a tail of 1, the blanks found are those before "2", "T"
        // and "D"; this takes "D T", and the application becomes "My App".
        std::string_view dateAndTime =
            stem.substr(blanks[tail + 1] + 1, timeEnd - blanks[tail + 1] - 1);
        auto time = dateFormatter().dateFromString(dateAndTime);
        if (!time) return std::nullopt;
        return TLLogFileName{std::string(stem.substr(0, blanks[tail + 1])), *time, attempt};
    };
    // In a numbered name the last two words are "T 2", which do not fit the date pattern, so the
    // second read skips the number.
    if (auto plain = read(0, 1)) return plain;
    size_t lastBlank = stem.rfind(' ');
    if (lastBlank == std::string_view::npos) return std::nullopt;
    auto attempt = attemptNumber(stem.substr(lastBlank + 1));
    if (!attempt) return std::nullopt;
    return read(1, *attempt);
}

}  // namespace logging
