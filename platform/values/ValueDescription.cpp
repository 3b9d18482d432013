// description(): the text Foundation's -description gives, in the old property-list style.
#include <cmath>
#include <ctime>

#include "platform/values/Value.h"

namespace platform {
namespace {

// Empty text needs quotes because it would otherwise vanish from the output, leaving `key = ;`.
// One byte outside the plain set is enough: "a.b" stays bare, "a-b" gets quotes. Bytes from 0x80
// up count as plain, so accented UTF-8 text stays bare; the loop variable must be unsigned for
// that test to work.
bool needsQuotes(const std::string& text) {
    if (text.empty()) return true;
    for (unsigned char c : text) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '_' || c == '$' || c == '.' || c == '/' || c == ':' || c >= 0x80;
        if (!plain) return true;
    }
    return false;
}

std::string quoted(const std::string& text) {
    if (!needsQuotes(text)) return text;
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            // Escaped so that a backslash followed by the letter n stays distinct from a real
            // newline.
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
    return out + "\"";
}

std::string describeDate(const Date& date) {
    // Rounds down, not toward zero: -0.5 becomes -1 and prints as 1969-12-31 23:59:59, where a
    // plain cast would give 1970-01-01 00:00:00.
    double seconds = std::floor(date.timeIntervalSince1970());
    // Has to come before the cast, since converting a NaN, an infinity or an out-of-range double
    // to an integer is undefined.
    if (!std::isfinite(seconds) || std::abs(seconds) > 1e15) return "<invalid date>";
    time_t t = static_cast<time_t>(seconds);
    struct tm parts {};
    // Breaks the time down in UTC, which the literal +0000 in the format relies on.
    if (!gmtime_r(&t, &parts)) return "<invalid date>";
    char buffer[64];
    strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &parts);
    return buffer;
}

std::string describeData(const Data& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "<";
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Groups the digits by four bytes: 01 02 03 04 05 gives <01020304 05>.
        if (i > 0 && i % 4 == 0) out += ' ';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0xf];
    }
    return out + ">";
}

// Appends to out and recurses into containers. The caller has already written the padding in front
// of the value, so a container opens on the current line and pads just its inner lines and closing
// bracket. nested is false for the root alone: a root string comes out raw, the same string inside
// a container goes through quoted().
void describe(const Value& value, int indent, bool nested, std::string& out) {
    const std::string pad(static_cast<size_t>(indent) * 4, ' ');
    const std::string innerPad = pad + "    ";
    switch (value.type()) {
        case Value::Type::Null:
            out += "<null>";
            break;
        case Value::Type::String:
            out += nested ? quoted(value.asString()) : value.asString();
            break;
        case Value::Type::Data:
            out += describeData(value.asData());
            break;
        case Value::Type::Date:
            out += nested ? quoted(describeDate(value.asDate())) : describeDate(value.asDate());
            break;
        case Value::Type::Uid:
            out += "<CFKeyedArchiverUID>{value = " + std::to_string(value.asUid().value) + "}";
            break;
        case Value::Type::Array: {
            const auto& items = value.asArray();
            out += "(";
            for (size_t i = 0; i < items.size(); ++i) {
                // The separator goes before each item, so no comma trails the last one; dictionary
                // entries each end in a semicolon instead.
                out += i == 0 ? "\n" : ",\n";
                out += innerPad;
                describe(items[i], indent + 1, true, out);
            }
            out += items.empty() ? ")" : "\n" + pad + ")";
            break;
        }
        case Value::Type::Dictionary: {
            const auto& entries = value.asDictionary();
            out += "{";
            for (const auto& [key, item] : entries) {
                out += "\n" + innerPad + quoted(key) + " = ";
                describe(item, indent + 1, true, out);
                out += ";";
            }
            out += entries.empty() ? "}" : "\n" + pad + "}";
            break;
        }
        // Booleans and numbers land here and are appended without quoted(), even when nested.
        default:
            out += value.stringValue();
    }
}

}  // namespace

std::string Value::description() const {
    std::string out;
    describe(*this, 0, false, out);
    return out;
}

}  // namespace platform
