// Stands in for Foundation's property-list objects (NSNull, NSNumber, NSString, NSData,
// NSDate, NSArray, NSDictionary and the keyed-archive UID) as one value type, with the
// NSNumber/NSString readers callers rely on and XML/binary property-list files (libplist).
//
// Values are immutable once shared: copies are cheap (containers and data are shared) and a
// mutation copies first when anyone else holds the same contents. A Value may be read from
// many threads; changing one Value object needs the usual outside synchronisation.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/values/Data.h"
#include "platform/values/Date.h"
#include "platform/values/Uid.h"

namespace platform {

class Error;
class Value;

using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value, std::less<>>;

enum class PlistFormat { Xml, Binary };

class Value {
  public:
    enum class Type { Null, Boolean, Integer, Real, String, Data, Date, Array, Dictionary, Uid };

    // Deepest nesting of arrays and dictionaries accepted in files and written to them.
    static constexpr size_t kMaxNestingDepth = 512;
    // Largest property-list file read.
    static constexpr size_t kMaxPlistFileSize = 256u << 20;

    Value() noexcept = default;
    Value(std::nullptr_t) noexcept {}
    Value(bool value) : storage_(value) {}
    // Any integer type; unsigned values above INT64_MAX stay unsigned (NSNumber does too).
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T value) {
        if constexpr (std::is_signed_v<T>) {
            storage_ = static_cast<int64_t>(value);
        } else if (static_cast<uint64_t>(value) >
                   static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            storage_ = static_cast<uint64_t>(value);
        } else {
            storage_ = static_cast<int64_t>(value);
        }
    }
    Value(double value) : storage_(value) {}
    Value(float value) : storage_(static_cast<double>(value)) {}
    Value(const char* text);
    Value(std::string text) : storage_(std::move(text)) {}
    Value(std::string_view text) : storage_(std::string(text)) {}
    Value(platform::Data bytes);
    Value(platform::Date date) : storage_(date) {}
    Value(platform::Uid uid) : storage_(uid) {}
    Value(platform::Array items);
    Value(platform::Dictionary entries);
    // Other pointers would silently become booleans.
    template <typename T>
    Value(T*) = delete;

    Type type() const;
    bool isNull() const { return type() == Type::Null; }
    bool isBoolean() const { return type() == Type::Boolean; }
    bool isInteger() const { return type() == Type::Integer; }
    bool isReal() const { return type() == Type::Real; }
    // Boolean, integer or real: what NSNumber holds.
    bool isNumber() const;
    bool isString() const { return type() == Type::String; }
    bool isData() const { return type() == Type::Data; }
    bool isDate() const { return type() == Type::Date; }
    bool isArray() const { return type() == Type::Array; }
    bool isDictionary() const { return type() == Type::Dictionary; }
    bool isUid() const { return type() == Type::Uid; }
    // An integer above INT64_MAX (read with unsignedIntegerValue()).
    bool isUnsignedInteger() const { return std::holds_alternative<uint64_t>(storage_); }

    // Typed access: the contents when the type matches, else an empty or zero value.
    const std::string& asString() const;
    const platform::Data& asData() const;
    const platform::Array& asArray() const;
    const platform::Dictionary& asDictionary() const;
    platform::Date asDate() const;
    platform::Uid asUid() const;

    // The entry for `key` of a dictionary; nullptr when absent or not a dictionary.
    const Value* find(std::string_view key) const;
    // The entry for `key`, or a null value.
    const Value& operator[](std::string_view key) const;
    // The array item at `index`, or a null value when out of range or not an array.
    const Value& at(size_t index) const;
    // Items of an array or entries of a dictionary; 0 for anything else.
    size_t count() const;

    // Changing containers. A value of another type becomes an empty container first.
    platform::Array& mutableArray();
    platform::Dictionary& mutableDictionary();
    void set(std::string key, Value value) {
        mutableDictionary()[std::move(key)] = std::move(value);
    }
    void remove(std::string_view key);
    void append(Value item) { mutableArray().push_back(std::move(item)); }

    // Foundation's readers (NSNumber and NSString rules); never fail, wrong types give 0.
    //   strings: leading whitespace and sign, then the longest number prefix ("5901abc" ->
    //            5901); integers saturate on overflow as NSString does;
    //   reals:   truncated toward zero, saturating, NaN -> 0;
    //   booleans: 0 or 1.
    int32_t intValue() const;
    int64_t integerValue() const;
    uint64_t unsignedIntegerValue() const;
    double doubleValue() const;
    // Numbers: non-zero. Strings: after whitespace, "Y", "y", "T", "t" or a digit 1-9,
    // after an optional sign and leading zeros.
    bool boolValue() const;
    // Strings as they are; numbers as NSNumber describes them (integers in decimal,
    // booleans "1"/"0", reals in the shortest %g form that reads back exactly); else empty.
    std::string stringValue() const;
    // Foundation-like text of the whole value, for logs.
    std::string description() const;

    // NSNumber/NSString isEqual: numbers compare by value (YES == 1 == 1.0), strings and data
    // byte by byte, containers item by item. NaN equals NaN, so every value equals itself.
    friend bool operator==(const Value& a, const Value& b);

    // True when the value can be written as a property list: no null anywhere, nesting
    // within kMaxNestingDepth.
    bool isPropertyList() const;

    // Property lists. A malformed, truncated or hostile input gives a null value and an
    // NSCocoaErrorDomain error; never a crash. XML keeps dates to the second (as Foundation
    // writes them); binary to the microsecond.
    static Value fromPlistData(std::span<const uint8_t> bytes, Error* error = nullptr);
    static Value fromPlistFile(const std::string& path, Error* error = nullptr);
    // Empty on failure (null inside, too deep, or a binary plist whose root is not an array
    // or dictionary).
    platform::Data toXmlPlist(Error* error = nullptr) const;
    platform::Data toBinaryPlist(Error* error = nullptr) const;
    platform::Data toPlist(PlistFormat format, Error* error = nullptr) const;
    // Atomic: a temporary file in the same folder, flushed, renamed over `path`, then the
    // folder flushed. The folder must exist.
    bool writePlistFile(const std::string& path, PlistFormat format, Error* error = nullptr) const;

  private:
    using Storage =
        std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string,
                     std::shared_ptr<platform::Data>, platform::Date, platform::Uid,
                     std::shared_ptr<platform::Array>, std::shared_ptr<platform::Dictionary>>;
    // Containers and data are shared between copies and copied before a change when shared.
    Storage storage_;
};

}  // namespace platform
