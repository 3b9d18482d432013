// Property-list data through libplist 2.2, with its gaps closed here:
// - its XML reader parses reals with the process locale (a German locale reads "2.5" as 2):
//   every call runs in the C locale;
// - it has no signed/unsigned flag in its API: integers above INT64_MAX are told apart by
//   comparing nodes and created from XML text;
// - it keeps dates as 32-bit seconds and microseconds since 2001-01-01 (years 1933-2069),
//   and its binary reader drops the sign of the fraction of dates before 2001;
// - it cannot write a binary plist whose root is not a container, and it recurses without
//   limit (guarded by PlistInputCheck and by the depth limit on writing);
// - XML dictionaries {"CF$UID": n} are keyed-archive UIDs, as Foundation reads them, and a
//   UTF-8 byte-order mark before the XML is skipped.
#include <locale.h>
#include <plist/plist.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/values/Error.h"
#include "platform/values/PlistInputCheck.h"
#include "platform/values/Value.h"

namespace platform {
namespace {

constexpr char kUidKey[] = "CF$UID";
constexpr double kMicrosecondsPerSecond = 1e6;
// A legitimate binary plist expands to about one object per reference byte; shared
// references beyond that are an expansion attack.
constexpr uint64_t kMaxExpansionPerByte = 4;
constexpr uint64_t kMinExpansionAllowance = 1024;

// Runs libplist in the C locale on this thread; the process locale stays as it is.
class CLocaleScope {
  public:
    CLocaleScope() {
        static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
        previous_ = uselocale(cLocale);
    }
    ~CLocaleScope() { uselocale(previous_); }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

  private:
    locale_t previous_;
};

struct PlistDeleter {
    void operator()(void* node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

Error corruptError(const std::string& reason) {
    Error error = Error::cocoa(NSPropertyListReadCorruptError,
                               "The data couldn\u2019t be read because it isn\u2019t in the "
                               "correct format.");
    if (!reason.empty()) error.setUserInfoValue(NSLocalizedFailureReasonKey, reason);
    return error;
}

Error invalidForWritingError(const std::string& reason) {
    Error error = Error::cocoa(NSPropertyListWriteInvalidError, "Property list invalid for format");
    if (!reason.empty()) error.setUserInfoValue(NSLocalizedFailureReasonKey, reason);
    return error;
}

void report(Error* out, Error error) {
    if (out) *out = std::move(error);
}

// --- dates -------------------------------------------------------------------------------

// Whether this libplist's binary reader loses the sign of a negative date's fraction
// (2.2 gives -1.5 s back as -1 s and +500000 us). Found out once by asking it.
bool binaryDateFractionLosesSign() {
    static const bool losesSign = [] {
        CLocaleScope locale;
        PlistPtr array(plist_new_array());
        plist_array_append_item(array.get(), plist_new_date(-2, 500000));  // -1.5 s
        char* bytes = nullptr;
        uint32_t length = 0;
        plist_to_bin(array.get(), &bytes, &length);
        plist_t back = nullptr;
        if (bytes) plist_from_bin(bytes, length, &back);
        plist_to_bin_free(bytes);
        PlistPtr owned(back);
        if (!back || plist_array_get_size(back) != 1) return false;
        int32_t seconds = 0, micros = 0;
        plist_get_date_val(plist_array_get_item(back, 0), &seconds, &micros);
        return seconds == -1 && micros == 500000;
    }();
    return losesSign;
}

double dateSeconds(plist_t node) {
    int32_t seconds = 0, micros = 0;
    plist_get_date_val(node, &seconds, &micros);
    double fraction = micros / kMicrosecondsPerSecond;
    if (seconds < 0 && micros > 0 && binaryDateFractionLosesSign()) fraction = -fraction;
    return seconds + fraction;
}

plist_t newDate(double seconds, PlistFormat format) {
    constexpr double kMin = std::numeric_limits<int32_t>::min();
    constexpr double kMax = std::numeric_limits<int32_t>::max();
    if (std::isnan(seconds)) seconds = 0;
    seconds = std::clamp(seconds, kMin, kMax);
    double whole = std::floor(seconds);
    // XML holds whole seconds; say which ones rather than let libplist round toward zero.
    if (format == PlistFormat::Xml) return plist_new_date(static_cast<int32_t>(whole), 0);
    auto micros = static_cast<int32_t>(std::llround((seconds - whole) * kMicrosecondsPerSecond));
    if (micros >= 1000000) {
        if (whole < kMax) {
            whole += 1;
            micros = 0;
        } else {
            micros = 999999;
        }
    }
    return plist_new_date(static_cast<int32_t>(whole), micros);
}

// --- integers ----------------------------------------------------------------------------

// libplist marks integers above INT64_MAX only internally; a node made by plist_new_uint
// from the same bits compares equal only when the original is a signed one.
bool isUnsignedAboveInt64(plist_t node, uint64_t bits) {
    if (bits <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    PlistPtr signedTwin(plist_new_uint(bits));
    return !plist_compare_node_value(node, signedTwin.get());
}

plist_t newUnsignedAboveInt64(uint64_t value) {
    std::string xml =
        "<plist version=\"1.0\"><integer>" + std::to_string(value) + "</integer></plist>";
    plist_t node = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &node);
    return node;
}

// --- strings -----------------------------------------------------------------------------

// Foundation strings are always valid Unicode; libplist converts to UTF-16 for binary and
// would garble broken sequences. Each broken byte becomes U+FFFD.
std::string validUtf8(const std::string& text) {
    auto continuation = [&](size_t i) {
        return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    };
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        size_t length = c < 0x80           ? 1
                        : (c >> 5) == 0x6  ? 2
                        : (c >> 4) == 0xE  ? 3
                        : (c >> 3) == 0x1E ? 4
                                           : 0;
        bool valid = length > 0;
        for (size_t k = 1; valid && k < length; ++k) valid = continuation(i + k);
        if (valid && length > 1) {
            uint32_t cp = c & (0x7F >> length);
            for (size_t k = 1; k < length; ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            bool overlong = (length == 2 && cp < 0x80) || (length == 3 && cp < 0x800) ||
                            (length == 4 && cp < 0x10000);
            valid = !overlong && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (!valid) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(text, i, length);
        i += length;
    }
    return out;
}

// --- conversion --------------------------------------------------------------------------

Value fromNode(plist_t node, size_t depth, std::string& problem);

Value fromDictionaryNode(plist_t node, size_t depth, std::string& problem) {
    Dictionary entries;
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(node, &iter);
    for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, iter, &key, &item);
        if (!item) {
            std::free(key);
            break;
        }
        std::string name = key ? key : "";
        std::free(key);
        Value value = fromNode(item, depth + 1, problem);
        if (!problem.empty()) break;
        entries.insert_or_assign(std::move(name), std::move(value));
    }
    std::free(iter);
    if (!problem.empty()) return {};
    if (entries.size() == 1 && entries.begin()->first == kUidKey &&
        entries.begin()->second.isInteger())
        return Value(Uid{entries.begin()->second.unsignedIntegerValue()});
    return Value(std::move(entries));
}

Value fromNode(plist_t node, size_t depth, std::string& problem) {
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t flag = 0;
            plist_get_bool_val(node, &flag);
            return Value(flag != 0);
        }
        case PLIST_UINT: {
            uint64_t bits = 0;
            plist_get_uint_val(node, &bits);
            if (isUnsignedAboveInt64(node, bits)) return Value(bits);
            return Value(static_cast<int64_t>(bits));
        }
        case PLIST_REAL: {
            double real = 0;
            plist_get_real_val(node, &real);
            return Value(real);
        }
        case PLIST_KEY:
        case PLIST_STRING: {
            uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            return Value(text ? std::string(text, length) : std::string());
        }
        case PLIST_DATA: {
            uint64_t length = 0;
            const char* bytes = plist_get_data_ptr(node, &length);
            auto* begin = reinterpret_cast<const uint8_t*>(bytes);
            return Value(bytes ? Data(begin, begin + length) : Data());
        }
        case PLIST_DATE:
            return Value(Date(dateSeconds(node)));
        case PLIST_UID: {
            uint64_t uid = 0;
            plist_get_uid_val(node, &uid);
            return Value(Uid{uid});
        }
        case PLIST_ARRAY: {
            if (depth >= Value::kMaxNestingDepth) {
                problem = "nested too deeply";
                return {};
            }
            Array items;
            uint32_t size = plist_array_get_size(node);
            items.reserve(size);
            for (uint32_t i = 0; i < size; ++i) {
                items.push_back(fromNode(plist_array_get_item(node, i), depth + 1, problem));
                if (!problem.empty()) return {};
            }
            return Value(std::move(items));
        }
        case PLIST_DICT:
            if (depth >= Value::kMaxNestingDepth) {
                problem = "nested too deeply";
                return {};
            }
            return fromDictionaryNode(node, depth, problem);
        default:
            problem = "unknown object type";
            return {};
    }
}

plist_t toNode(const Value& value, PlistFormat format) {
    switch (value.type()) {
        case Value::Type::Boolean:
            return plist_new_bool(value.boolValue() ? 1 : 0);
        case Value::Type::Integer:
            if (value.isUnsignedInteger())
                return newUnsignedAboveInt64(value.unsignedIntegerValue());
            return plist_new_uint(static_cast<uint64_t>(value.integerValue()));
        case Value::Type::Real:
            return plist_new_real(value.doubleValue());
        case Value::Type::String:
            return plist_new_string(validUtf8(value.asString()).c_str());
        case Value::Type::Data: {
            const Data& bytes = value.asData();
            return plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
        case Value::Type::Date:
            return newDate(value.asDate().timeIntervalSinceReferenceDate(), format);
        case Value::Type::Uid:
            return plist_new_uid(value.asUid().value);
        case Value::Type::Array: {
            plist_t array = plist_new_array();
            for (const auto& item : value.asArray())
                plist_array_append_item(array, toNode(item, format));
            return array;
        }
        case Value::Type::Dictionary: {
            plist_t dict = plist_new_dict();
            for (const auto& [key, item] : value.asDictionary())
                plist_dict_set_item(dict, validUtf8(key).c_str(), toNode(item, format));
            return dict;
        }
        default:
            return nullptr;  // excluded by isPropertyList()
    }
}

uint64_t readBigEndian(const char* p, size_t size) {
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) value = (value << 8) | static_cast<unsigned char>(p[i]);
    return value;
}

// libplist writes binary plists only with a container root. A scalar is written inside a
// one-item array, and the trailer's top object is pointed at the item; the unreferenced
// array stays behind, which readers accept.
Data binaryWithScalarRoot(const char* bytes, uint32_t length) {
    constexpr size_t kTrailerSize = 32;
    if (length < 8 + kTrailerSize) return {};
    Data data(bytes, bytes + length);
    const char* trailer = bytes + length - kTrailerSize;
    size_t offsetSize = static_cast<unsigned char>(trailer[6]);
    size_t refSize = static_cast<unsigned char>(trailer[7]);
    uint64_t objectCount = readBigEndian(trailer + 8, 8);
    uint64_t top = readBigEndian(trailer + 16, 8);
    uint64_t offsetTable = readBigEndian(trailer + 24, 8);
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || top >= objectCount ||
        offsetTable + (top + 1) * offsetSize > length - kTrailerSize)
        return {};
    uint64_t arrayOffset = readBigEndian(bytes + offsetTable + top * offsetSize, offsetSize);
    if (arrayOffset + 1 + refSize > offsetTable ||
        static_cast<unsigned char>(bytes[arrayOffset]) != 0xA1)
        return {};
    uint64_t item = readBigEndian(bytes + arrayOffset + 1, refSize);
    if (item >= objectCount) return {};
    for (size_t i = 0; i < 8; ++i)
        data[length - kTrailerSize + 16 + i] = static_cast<uint8_t>(item >> (56 - 8 * i));
    return data;
}

}  // namespace

Value Value::fromPlistData(std::span<const uint8_t> bytes, Error* error) {
    if (bytes.empty()) {
        report(error, corruptError("empty data"));
        return {};
    }
    if (bytes.size() > std::numeric_limits<uint32_t>::max()) {
        report(error, corruptError("too large"));
        return {};
    }
    const bool binary = detail::isBinaryPlist(bytes);
    // Foundation reads XML that editors saved with a byte-order mark; libplist does not.
    constexpr uint8_t kUtf8Bom[] = {0xEF, 0xBB, 0xBF};
    if (!binary && bytes.size() > 3 && std::equal(kUtf8Bom, kUtf8Bom + 3, bytes.begin()))
        bytes = bytes.subspan(3);
    const uint64_t maxObjects = bytes.size() * kMaxExpansionPerByte + kMinExpansionAllowance;
    std::string problem = binary ? detail::checkBinaryPlist(bytes, kMaxNestingDepth, maxObjects)
                                 : detail::checkXmlPlistDepth(bytes, kMaxNestingDepth);
    if (!problem.empty()) {
        report(error, corruptError(problem));
        return {};
    }
    if (binary) binaryDateFractionLosesSign();  // calibrate before taking the locale scope

    plist_t root = nullptr;
    {
        CLocaleScope locale;
        const char* text = reinterpret_cast<const char*>(bytes.data());
        auto length = static_cast<uint32_t>(bytes.size());
        if (binary)
            plist_from_bin(text, length, &root);
        else
            plist_from_xml(text, length, &root);
    }
    if (!root) {
        report(error, corruptError(binary ? "malformed binary property list"
                                          : "malformed XML property list"));
        return {};
    }
    PlistPtr owned(root);
    Value value = fromNode(root, 0, problem);
    if (!problem.empty()) {
        report(error, corruptError(problem));
        return {};
    }
    return value;
}

Data Value::toPlist(PlistFormat format, Error* error) const {
    if (!isPropertyList()) {
        report(error,
               invalidForWritingError("the value holds a null or nests deeper than the limit"));
        return {};
    }
    CLocaleScope locale;
    const bool container = isArray() || isDictionary();
    PlistPtr root;
    if (format == PlistFormat::Binary && !container) {
        root.reset(plist_new_array());
        plist_array_append_item(root.get(), toNode(*this, format));
    } else {
        root.reset(toNode(*this, format));
    }
    char* bytes = nullptr;
    uint32_t length = 0;
    Data data;
    if (format == PlistFormat::Binary) {
        plist_to_bin(root.get(), &bytes, &length);
        if (bytes && length > 0)
            data = container ? Data(bytes, bytes + length) : binaryWithScalarRoot(bytes, length);
        plist_to_bin_free(bytes);
    } else {
        plist_to_xml(root.get(), &bytes, &length);
        if (bytes && length > 0) data.assign(bytes, bytes + length);
        plist_to_xml_free(bytes);
    }
    if (data.empty()) report(error, invalidForWritingError("libplist could not write the value"));
    return data;
}

Data Value::toXmlPlist(Error* error) const {
    return toPlist(PlistFormat::Xml, error);
}
Data Value::toBinaryPlist(Error* error) const {
    return toPlist(PlistFormat::Binary, error);
}

}  // namespace platform
