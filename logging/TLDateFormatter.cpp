/*
 * Splits a pattern once, in the constructor, into pieces that are either a run of one field letter
 * or literal text, and then walks that list in both directions. stringFromDate breaks the time
 * into calendar parts and prints the pieces one after another; dateFromString reads the same
 * pieces from the text, fills the calendar parts and turns them back into a time. Both use the
 * zone chosen at construction, so a text gives its time back only under the same zone.
 */
#include "logging/TLDateFormatter.h"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace logging {

namespace {

constexpr const char* kFieldLetters = "yMdHmsS";

// Pads with zeros on the left up to the width but does not shorten: 7 at width 2 gives 07, and
// 2024 at width 1 stays 2024.
void appendNumber(std::string& out, long long value, int width) {
    char digits[32];
    int length = std::snprintf(digits, sizeof digits, "%0*lld", width, value);
    out.append(digits, static_cast<size_t>(length));
}

// Moves `at` past at most `maximum` digits and tells whether there were at least `minimum`. On
// "7:05" with both limits at 2 it stops at the colon after one digit and fails. `at` stays
// advanced on failure, so the caller has to give up.
bool readDigits(std::string_view text, size_t& at, int minimum, int maximum, long long& value) {
    int count = 0;
    value = 0;
    while (at < text.size() && count < maximum && text[at] >= '0' && text[at] <= '9') {
        value = value * 10 + (text[at] - '0');
        ++at;
        ++count;
    }
    return count >= minimum;
}

}  // namespace

TLDateFormatter::TLDateFormatter(std::string pattern, TimeZone timeZone)
    : pattern_(std::move(pattern)), timeZone_(timeZone) {
    const std::string& p = pattern_;
    for (size_t i = 0; i < p.size();) {
        char c = p[i];
        if (std::strchr(kFieldLetters, c)) {
            // The length of the run is the field's width: yyyy becomes one piece of width 4, not
            // four pieces.
            size_t run = i;
            while (run < p.size() && p[run] == c) ++run;
            pieces_.push_back({c, static_cast<int>(run - i), {}});
            i = run;
            continue;
        }
        std::string literal;
        if (c == '\'') {
            ++i;
            if (i < p.size() && p[i] == '\'') {
                literal = "'";
                ++i;
            } else {
                // Copies up to the closing apostrophe, so field letters in here stay plain text. A
                // doubled apostrophe adds one and goes on; without a closing one the rest of the
                // pattern is literal.
                while (i < p.size()) {
                    if (p[i] == '\'') {
                        if (i + 1 < p.size() && p[i + 1] == '\'') {
                            literal += '\'';
                            i += 2;
                            continue;
                        }
                        ++i;
                        break;
                    }
                    literal += p[i++];
                }
            }
        } else {
            literal = c;
            ++i;
        }
        // Joins neighbouring literals into one piece, so that a quoted part followed by a space is
        // compared in one step when parsing.
        if (!pieces_.empty() && pieces_.back().field == 0)
            pieces_.back().literal += literal;
        else
            pieces_.push_back({0, 0, literal});
    }
}

std::string TLDateFormatter::stringFromDate(TLLogTime date) const {
    using namespace std::chrono;
    // Rounds down rather than towards zero, which keeps the fraction from going negative before
    // 1970: -0.25 s becomes second -1 plus 750,000,000 ns.
    const auto seconds = floor<std::chrono::seconds>(date);
    const auto fraction = duration_cast<nanoseconds>(date - seconds).count();
    const time_t clock = static_cast<time_t>(seconds.time_since_epoch().count());
    struct tm parts {};
    if (timeZone_ == TimeZone::GMT)
        gmtime_r(&clock, &parts);
    else
        localtime_r(&clock, &parts);

    std::string out;
    out.reserve(pattern_.size() + 8);
    for (const Piece& piece : pieces_) {
        switch (piece.field) {
            case 0:
                out += piece.literal;
                break;
            case 'y': {
                // tm_year counts from 1900. Width 2 is the one that shortens the year: 2024 prints
                // as 24 under yy and in full under y or yyyy.
                long long year = parts.tm_year + 1900LL;
                appendNumber(out, piece.width == 2 ? year % 100 : year, piece.width);
                break;
            }
            case 'M':
                appendNumber(out, parts.tm_mon + 1, piece.width);
                break;
            case 'd':
                appendNumber(out, parts.tm_mday, piece.width);
                break;
            case 'H':
                appendNumber(out, parts.tm_hour, piece.width);
                break;
            case 'm':
                appendNumber(out, parts.tm_min, piece.width);
                break;
            case 's':
                appendNumber(out, parts.tm_sec, piece.width);
                break;
            case 'S': {
                // Scales the nine digits of nanoseconds to the width by dropping the tail:
                // 987,654,321 under SSS gives 987, not 988.
                long long value = fraction;
                for (int digits = 9; digits > piece.width; --digits) value /= 10;
                for (int digits = 9; digits < piece.width; ++digits) value *= 10;
                appendNumber(out, value, piece.width);
                break;
            }
        }
    }
    return out;
}

std::optional<TLLogTime> TLDateFormatter::dateFromString(std::string_view text) const {
    struct tm parts {};
    // Fields missing from the pattern keep these values, so HH:mm alone gives a time on 1 January
    // 1970.
    parts.tm_mday = 1;
    parts.tm_year = 70;
    long long nanoseconds = 0;
    size_t at = 0;
    for (const Piece& piece : pieces_) {
        if (piece.field == 0) {
            // `at` never passes the end of the text, so substr cannot throw; a text that ends
            // early gives a shorter piece and fails the comparison.
            if (text.substr(at, piece.literal.size()) != piece.literal) return std::nullopt;
            at += piece.literal.size();
            continue;
        }
        long long value = 0;
        // A padded field takes exactly its width; a single letter takes one or two digits
        // (the year: one to four).
        int minimum = piece.width > 1 ? piece.width : 1;
        int maximum = piece.width > 1 ? piece.width : (piece.field == 'y' ? 4 : 2);
        if (!readDigits(text, at, minimum, maximum, value)) return std::nullopt;
        switch (piece.field) {
            case 'y':
                // Two digits mean 2000 to 2099: 24 gives 2024, stored as 124.
                parts.tm_year = static_cast<int>((piece.width == 2 ? 2000 + value : value) - 1900);
                break;
            case 'M':
                if (value < 1 || value > 12) return std::nullopt;
                parts.tm_mon = static_cast<int>(value - 1);
                break;
            case 'd':
                if (value < 1 || value > 31) return std::nullopt;
                parts.tm_mday = static_cast<int>(value);
                break;
            case 'H':
                if (value > 23) return std::nullopt;
                parts.tm_hour = static_cast<int>(value);
                break;
            case 'm':
                if (value > 59) return std::nullopt;
                parts.tm_min = static_cast<int>(value);
                break;
            case 's':
                if (value > 59) return std::nullopt;
                parts.tm_sec = static_cast<int>(value);
                break;
            case 'S':
                nanoseconds = value;
                for (int digits = piece.width; digits < 9; ++digits) nanoseconds *= 10;
                break;
        }
    }
    if (at != text.size()) return std::nullopt;

    // timegm and mktime normalise the struct in place, so the day and month are kept to detect a
    // date that moved.
    const int wantedDay = parts.tm_mday;
    const int wantedMonth = parts.tm_mon;
    time_t clock;
    if (timeZone_ == TimeZone::GMT) {
        clock = timegm(&parts);
    } else {
        // A negative value lets mktime work out whether summer time applies on that date.
        parts.tm_isdst = -1;
        clock = mktime(&parts);
    }
    if (clock == static_cast<time_t>(-1) && errno == EOVERFLOW) return std::nullopt;
    // 31 April and the like roll over into the next month: no such date.
    if (parts.tm_mday != wantedDay || parts.tm_mon != wantedMonth) return std::nullopt;
    return TLLogTime(std::chrono::seconds(clock)) +
           std::chrono::duration_cast<TLLogTime::duration>(std::chrono::nanoseconds(nanoseconds));
}

}  // namespace logging
