/*
 * Holds, reads, changes and compares the contents of a Value. Typed reads probe the variant and
 * fall back to shared static empties, so asking for the wrong type yields a valid empty result
 * rather than an error. Changes to containers go through mutableArray() and mutableDictionary(),
 * which detach contents shared with other copies first. Equality brings numbers to three exact
 * kinds before comparing them, while other values must have the same type.
 */
#include "platform/values/Value.h"

#include <cmath>

namespace platform {
namespace {

// Allocated once and never destroyed, so returned references stay valid even while other statics
// are being torn down at exit. The fallbacks below work the same way.
const std::string& emptyString() {
    static const auto* empty = new std::string;
    return *empty;
}
const Data& emptyData() {
    static const auto* empty = new Data;
    return *empty;
}
const Array& emptyArray() {
    static const auto* empty = new Array;
    return *empty;
}
const Dictionary& emptyDictionary() {
    static const auto* empty = new Dictionary;
    return *empty;
}
const Value& nullValue() {
    static const auto* null = new Value;
    return *null;
}

// A number as one of three exact kinds, for comparing across kinds.
struct Number {
    // Only the field matching `kind` carries the number; the others stay zero.
    enum Kind { Signed, Unsigned, Real } kind;
    int64_t s = 0;
    uint64_t u = 0;
    double d = 0;
};

// Compares integer with real by converting the real, not the integer: as doubles, 9007199254740993
// and 9007199254740992.0 would be equal, but as integers they differ.
bool sameNumber(const Number& a, const Number& b) {
    if (a.kind == Number::Real && b.kind == Number::Real)
        return a.d == b.d || (std::isnan(a.d) && std::isnan(b.d));
    if (a.kind == Number::Real || b.kind == Number::Real) {
        const Number& real = a.kind == Number::Real ? a : b;
        const Number& integer = a.kind == Number::Real ? b : a;
        double d = real.d;
        // A fraction, infinity or NaN equals no integer, and rejecting them here leaves only range
        // to check before the casts.
        if (!std::isfinite(d) || d != std::trunc(d)) return false;
        // 2^63 is exact as a double while INT64_MAX is not, so the ranges are half-open around it.
        // They are tested before each cast because an out-of-range cast is undefined.
        constexpr double kTwo63 = 9223372036854775808.0;
        if (integer.kind == Number::Signed)
            return d >= -kTwo63 && d < kTwo63 && static_cast<int64_t>(d) == integer.s;
        return d >= kTwo63 && d < 2 * kTwo63 && static_cast<uint64_t>(d) == integer.u;
    }
    // Unsigned holds only values above INT64_MAX, so it never equals a signed one.
    if (a.kind != b.kind) return false;
    return a.kind == Number::Signed ? a.s == b.s : a.u == b.u;
}

}  // namespace

// Constructing a std::string from a null pointer is undefined, so null becomes the empty string.
Value::Value(const char* text) : storage_(std::string(text ? text : "")) {}
// The contents move into one shared allocation, which copies of this Value then point to.
Value::Value(platform::Data bytes) : storage_(std::make_shared<platform::Data>(std::move(bytes))) {}
Value::Value(platform::Array items)
    : storage_(std::make_shared<platform::Array>(std::move(items))) {}
Value::Value(platform::Dictionary entries)
    : storage_(std::make_shared<platform::Dictionary>(std::move(entries))) {}

Value::Type Value::type() const {
    // The numbers follow the order of alternatives in Storage, so reordering or inserting one
    // there means renumbering here. Signed (2) and unsigned (3) storage both report Integer.
    switch (storage_.index()) {
        case 0:
            return Type::Null;
        case 1:
            return Type::Boolean;
        case 2:
        case 3:
            return Type::Integer;
        case 4:
            return Type::Real;
        case 5:
            return Type::String;
        case 6:
            return Type::Data;
        case 7:
            return Type::Date;
        case 8:
            return Type::Uid;
        case 9:
            return Type::Array;
        default:
            return Type::Dictionary;
    }
}

bool Value::isNumber() const {
    auto t = type();
    return t == Type::Boolean || t == Type::Integer || t == Type::Real;
}

// The reference points into this Value or at the shared empty string, so it must not be kept
// across a change to the Value.
const std::string& Value::asString() const {
    auto* text = std::get_if<std::string>(&storage_);
    return text ? *text : emptyString();
}

const platform::Data& Value::asData() const {
    auto* bytes = std::get_if<std::shared_ptr<platform::Data>>(&storage_);
    return bytes ? **bytes : emptyData();
}

const platform::Array& Value::asArray() const {
    auto* items = std::get_if<std::shared_ptr<platform::Array>>(&storage_);
    return items ? **items : emptyArray();
}

const platform::Dictionary& Value::asDictionary() const {
    auto* entries = std::get_if<std::shared_ptr<platform::Dictionary>>(&storage_);
    return entries ? **entries : emptyDictionary();
}

platform::Date Value::asDate() const {
    auto* date = std::get_if<platform::Date>(&storage_);
    return date ? *date : platform::Date();
}

platform::Uid Value::asUid() const {
    auto* uid = std::get_if<platform::Uid>(&storage_);
    return uid ? *uid : platform::Uid();
}

const Value* Value::find(std::string_view key) const {
    auto* entries = std::get_if<std::shared_ptr<platform::Dictionary>>(&storage_);
    if (!entries) return nullptr;
    // The map's transparent comparator lets it search by string_view without building a
    // std::string.
    auto it = (*entries)->find(key);
    return it == (*entries)->end() ? nullptr : &it->second;
}

// A missing key and a stored null look the same here; find() tells them apart.
const Value& Value::operator[](std::string_view key) const {
    const Value* entry = find(key);
    return entry ? *entry : nullValue();
}

const Value& Value::at(size_t index) const {
    const auto& items = asArray();
    return index < items.size() ? items[index] : nullValue();
}

size_t Value::count() const {
    if (isArray()) return asArray().size();
    if (isDictionary()) return asDictionary().size();
    return 0;
}

// After `b = a`, b.append(x) copies the vector first and a keeps its old items. The copy is
// shallow: nested containers stay shared until they are changed themselves. Don't hold the
// returned reference across a copy of this Value, since writes through it would then show in both.
platform::Array& Value::mutableArray() {
    auto* items = std::get_if<std::shared_ptr<platform::Array>>(&storage_);
    if (!items) {
        // Whatever the Value held before is discarded; the pointer must be fetched again because
        // the variant now holds another alternative.
        storage_ = std::make_shared<platform::Array>();
        items = std::get_if<std::shared_ptr<platform::Array>>(&storage_);
    } else if (items->use_count() > 1) {
        *items = std::make_shared<platform::Array>(**items);
    }
    return **items;
}

// Detaches in the same way as mutableArray(); set() and remove() both rely on it.
platform::Dictionary& Value::mutableDictionary() {
    auto* entries = std::get_if<std::shared_ptr<platform::Dictionary>>(&storage_);
    if (!entries) {
        storage_ = std::make_shared<platform::Dictionary>();
        entries = std::get_if<std::shared_ptr<platform::Dictionary>>(&storage_);
    } else if (entries->use_count() > 1) {
        *entries = std::make_shared<platform::Dictionary>(**entries);
    }
    return **entries;
}

void Value::remove(std::string_view key) {
    // Leaving early matters: mutableDictionary() would turn a non-dictionary into an empty one, or
    // copy shared entries for nothing.
    if (!find(key)) return;
    auto& entries = mutableDictionary();
    // Looked up again because detaching may have replaced the map that the first lookup searched.
    entries.erase(entries.find(key));
}

bool operator==(const Value& a, const Value& b) {
    auto number = [](const Value& v) {
        Number n{Number::Signed};
        if (auto* flag = std::get_if<bool>(&v.storage_)) n.s = *flag ? 1 : 0;
        if (auto* s = std::get_if<int64_t>(&v.storage_)) n.s = *s;
        if (auto* u = std::get_if<uint64_t>(&v.storage_)) n = Number{Number::Unsigned, 0, *u};
        if (auto* d = std::get_if<double>(&v.storage_)) n = Number{Number::Real, 0, 0, *d};
        return n;
    };
    // A number never equals a non-number, so 1 and "1" differ. Past this point neither side is
    // numeric.
    if (a.isNumber() || b.isNumber()) {
        return a.isNumber() && b.isNumber() && sameNumber(number(a), number(b));
    }
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Value::Type::Null:
            return true;
        case Value::Type::String:
            return a.asString() == b.asString();
        case Value::Type::Data:
            return a.asData() == b.asData();
        case Value::Type::Date: {
            double x = a.asDate().timeIntervalSinceReferenceDate();
            double y = b.asDate().timeIntervalSinceReferenceDate();
            // Two NaN dates count as equal, so that a date always equals itself.
            return x == y || (std::isnan(x) && std::isnan(y));
        }
        case Value::Type::Uid:
            return a.asUid() == b.asUid();
        case Value::Type::Array:
            return a.asArray() == b.asArray();
        case Value::Type::Dictionary:
            // Maps compare in key order, so the order of insertion has no effect.
            return a.asDictionary() == b.asDictionary();
        default:
            return false;
    }
}

namespace {

// `depth` is the number of containers around this value, starting at 0 for the root. With a limit
// of 512, 512 nested arrays pass and a 513th fails. Testing before descending also bounds the
// recursion.
bool isPropertyListAt(const Value& value, size_t depth) {
    switch (value.type()) {
        case Value::Type::Null:
            // Applies at every level, so a null root or one null deep inside refuses the whole
            // value.
            return false;
        case Value::Type::Array:
            if (depth >= Value::kMaxNestingDepth) return false;
            for (const auto& item : value.asArray())
                if (!isPropertyListAt(item, depth + 1)) return false;
            return true;
        case Value::Type::Dictionary:
            if (depth >= Value::kMaxNestingDepth) return false;
            for (const auto& [key, item] : value.asDictionary())
                if (!isPropertyListAt(item, depth + 1)) return false;
            return true;
        default:
            return true;
    }
}

}  // namespace

bool Value::isPropertyList() const {
    return isPropertyListAt(*this, 0);
}

}  // namespace platform
