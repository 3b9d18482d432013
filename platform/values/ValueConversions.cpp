// The NSNumber and NSString readers: intValue, integerValue, doubleValue, boolValue and
// stringValue, locale-independent.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/values/Value.h"

namespace platform {
namespace {

// Compares characters directly, so neither the locale nor a negative char affects the result.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The result is a view into the caller's text; blank text gives an empty view.
std::string_view skipSpace(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    return text.substr(i);
}

// NSString's integer scan: whitespace, optional sign, digits; saturates at the limits.
int64_t scanInteger(std::string_view text, int64_t min, int64_t max) {
    text = skipSpace(text);
    bool negative = false;
    // Only one sign is taken, so "+-5" stops at the minus and gives 0.
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // Accumulate toward the sign so that the most negative value is reachable.
    int64_t result = 0;
    for (char c : text) {
        if (!isDigit(c)) break;
        int digit = c - '0';
        if (negative) {
            // Tests before multiplying, as overflow would be undefined. For 32 bits and result
            // -214748364, digit 8 gives the bound -214748364 and passes, reaching -2147483648;
            // digit 9 gives -214748363 and returns min.
            if (result < (min + digit) / 10) return min;
            result = result * 10 - digit;
            if (result < min) return min;
        } else {
            // The mirror of the negative test: from 214748364, digit 7 reaches 2147483647 and
            // digit 8 returns max.
            if (result > (max - digit) / 10) return max;
            result = result * 10 + digit;
        }
    }
    return result;
}

// NSString's double scan: whitespace, sign, digits with an optional fraction and exponent.
// Overflow gives ±HUGE_VAL, underflow 0, no number 0.
double scanDouble(std::string_view text) {
    text = skipSpace(text);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // First measures how far the number extends. `digits` counts both sides of the point, so ".5"
    // and "5." are numbers but "." is not.
    size_t end = 0;
    size_t digits = 0;
    while (end < text.size() && isDigit(text[end])) ++end, ++digits;
    if (end < text.size() && text[end] == '.') {
        ++end;
        while (end < text.size() && isDigit(text[end])) ++end, ++digits;
    }
    // Returns before the sign is applied, so "-abc" gives plain 0. Words such as "inf" and "nan"
    // also stop here and never reach from_chars.
    if (digits == 0) return 0;
    if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
        size_t exponent = end + 1;
        if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) ++exponent;
        // The exponent counts only when a digit follows; otherwise `end` stays put and "2e+" reads
        // as 2.
        if (exponent < text.size() && isDigit(text[exponent])) {
            end = exponent;
            while (end < text.size() && isDigit(text[end])) ++end;
        }
    }
    double value = 0;
    // from_chars ignores the locale but rejects a leading plus, which is one reason the sign was
    // removed above.
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + end, value);
    // from_chars leaves `value` untouched in this case, so a result has to be chosen here.
    if (ec == std::errc::result_out_of_range) {
        // Too large or too small: tell which by the exponent's sign.
        auto e = text.substr(0, end).find_first_of("eE");
        bool tiny = e != std::string_view::npos && e + 1 < end && text[e + 1] == '-';
        value = tiny ? 0.0 : HUGE_VAL;
    } else if (ec != std::errc()) {
        value = 0;
    }
    return negative ? -value : value;
}

// Casting an out-of-range double to an integer is undefined, so the limits are tested first. For
// int32_t, -7.9 gives -7 and 3e9 gives 2147483647.
template <typename Int>
Int saturatingTruncate(double d) {
    if (std::isnan(d)) return 0;
    d = std::trunc(d);
    if (d <= static_cast<double>(std::numeric_limits<Int>::min()))
        return std::numeric_limits<Int>::min();
    // The max of 64-bit types is not exactly representable: compare against 2^bits.
    if (d >= std::ldexp(1.0, std::numeric_limits<Int>::digits))
        return std::numeric_limits<Int>::max();
    return static_cast<Int>(d);
}

std::string describeReal(double d) {
    // NaN never equals itself, so the read-back test below could not succeed for it.
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    // %.17g's layout (exponent form below 1e-4 and from 1e17) with only as many digits as
    // it takes to read back the same double.
    char buffer[64];
    char* end = buffer;
    // Seventeen significant digits always identify a double, so the loop finds a match by then.
    // 1234.5 matches at 5 digits as 1.2345e+03; the exponent 3 leaves 5 - 1 - 3 = 1 decimal,
    // giving "1234.5".
    for (int digits = 1; digits <= 17; ++digits) {
        end = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific,
                            digits - 1)
                  .ptr;
        double back = 0;
        std::from_chars(buffer, end, back);
        if (back != d) continue;
        std::string_view scientific(buffer, static_cast<size_t>(end - buffer));
        int exponent = 0;
        // The exponent is written with a sign, and from_chars accepts a minus but not a plus, so
        // the plus is skipped.
        const char* e = buffer + scientific.find('e') + 1;
        std::from_chars(*e == '+' ? e + 1 : e, end, exponent);
        if (exponent < -4 || exponent >= 17) return std::string(scientific);
        // Whole numbers with trailing zeros would come out negative here: 100 matches at one digit
        // with exponent 2, so the count is raised from -2 to 0.
        int decimals = std::max(0, digits - 1 - exponent);
        // Overwrites the buffer that `scientific` views, so that view must not be used after this.
        end = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed, decimals)
                  .ptr;
        return std::string(buffer, end);
    }
    return std::string(buffer, end);
}

}  // namespace

int64_t Value::integerValue() const {
    switch (type()) {
        case Type::Boolean:
            return std::get<bool>(storage_) ? 1 : 0;
        case Type::Integer:
            // Values above INT64_MAX keep their bits and turn negative: 18446744073709551615 reads
            // as -1.
            if (auto* u = std::get_if<uint64_t>(&storage_)) return static_cast<int64_t>(*u);
            return std::get<int64_t>(storage_);
        case Type::Real:
            return saturatingTruncate<int64_t>(std::get<double>(storage_));
        case Type::String:
            return scanInteger(asString(), std::numeric_limits<int64_t>::min(),
                               std::numeric_limits<int64_t>::max());
        default:
            return 0;
    }
}

int32_t Value::intValue() const {
    switch (type()) {
        case Type::Real:
            // Converted straight to 32 bits so that it saturates; going through integerValue()
            // would wrap 3e9 instead.
            return saturatingTruncate<int32_t>(std::get<double>(storage_));
        case Type::String:
            return static_cast<int32_t>(scanInteger(asString(), std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
        // NSNumber keeps the low 32 bits of a wider integer.
        default:
            // For example, 4294967297 gives 1. Booleans arrive as 0 or 1, and types without a
            // number as 0.
            return static_cast<int32_t>(static_cast<uint32_t>(integerValue()));
    }
}

uint64_t Value::unsignedIntegerValue() const {
    switch (type()) {
        case Type::Integer:
            if (auto* u = std::get_if<uint64_t>(&storage_)) return *u;
            // Negative integers wrap, so -1 reads as 18446744073709551615.
            return static_cast<uint64_t>(std::get<int64_t>(storage_));
        case Type::Real: {
            double d = std::get<double>(storage_);
            // Goes through int64_t so that -1.0 wraps exactly as the integer -1 does; the unsigned
            // conversion would clamp it to 0.
            if (d < 0) return static_cast<uint64_t>(saturatingTruncate<int64_t>(d));
            return saturatingTruncate<uint64_t>(d);
        }
        default:
            // Strings use the signed scan, so digits beyond INT64_MAX saturate there, not at
            // UINT64_MAX.
            return static_cast<uint64_t>(integerValue());
    }
}

double Value::doubleValue() const {
    switch (type()) {
        case Type::Boolean:
            return std::get<bool>(storage_) ? 1.0 : 0.0;
        case Type::Integer:
            if (auto* u = std::get_if<uint64_t>(&storage_)) return static_cast<double>(*u);
            // Magnitudes above 2^53 may round to the nearest double.
            return static_cast<double>(std::get<int64_t>(storage_));
        case Type::Real:
            return std::get<double>(storage_);
        case Type::String:
            return scanDouble(asString());
        default:
            return 0;
    }
}

bool Value::boolValue() const {
    switch (type()) {
        case Type::Boolean:
            return std::get<bool>(storage_);
        case Type::Integer:
            if (auto* u = std::get_if<uint64_t>(&storage_)) return *u != 0;
            return std::get<int64_t>(storage_) != 0;
        case Type::Real:
            // Not the same as integerValue() != 0: 0.5 is true here but truncates to 0 there. NaN
            // is true as well.
            return std::get<double>(storage_) != 0;
        case Type::String: {
            std::string_view text = skipSpace(asString());
            // With the sign and zeros gone, one character decides: "-007" is true by its 7, "0.5"
            // is false at the point, and "000" runs out and is false.
            if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
            while (!text.empty() && text[0] == '0') text.remove_prefix(1);
            if (text.empty()) return false;
            char c = text[0];
            return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
        }
        default:
            return false;
    }
}

std::string Value::stringValue() const {
    switch (type()) {
        case Type::String:
            return asString();
        case Type::Boolean:
            return std::get<bool>(storage_) ? "1" : "0";
        case Type::Integer:
            // Tried first because the signed alternative cannot hold these values, and std::get on
            // it would throw.
            if (auto* u = std::get_if<uint64_t>(&storage_)) return std::to_string(*u);
            return std::to_string(std::get<int64_t>(storage_));
        case Type::Real:
            return describeReal(std::get<double>(storage_));
        default:
            return {};
    }
}

}  // namespace platform
