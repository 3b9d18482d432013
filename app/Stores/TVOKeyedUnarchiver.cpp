/*
 * Checks the outer shape of a keyed archive, then rebuilds its root value from the table of
 * objects. Decoder::decode() resolves one reference and remembers the result; decodeObject() takes
 * simple values as they are and leaves dictionaries to decodeInstance(), which builds by class
 * name. Collections fetch their members through member(), which goes back to decode() one level
 * deeper and adds up size and nesting. The first failure fills in the error where it is found and
 * ends the whole read with a null value.
 */
#include "app/Stores/TVOKeyedUnarchiver.h"

#include <algorithm>
#include <vector>

using platform::Array;
using platform::Dictionary;
using platform::Error;
using platform::Value;

namespace {

enum class ClassKind { Array, Dictionary, String, Data, Date };

// The classes an archive of plain values may name; anything else is refused.
bool classKind(const std::string& name, ClassKind& kind) {
    // Mutable and plain forms share a kind, since the result does not record the difference. For a
    // name not listed, `kind` is left unset.
    static const std::pair<const char*, ClassKind> kAllowed[] = {
        {"NSArray", ClassKind::Array},
        {"NSMutableArray", ClassKind::Array},
        {"NSDictionary", ClassKind::Dictionary},
        {"NSMutableDictionary", ClassKind::Dictionary},
        {"NSString", ClassKind::String},
        {"NSMutableString", ClassKind::String},
        {"NSData", ClassKind::Data},
        {"NSMutableData", ClassKind::Data},
        {"NSDate", ClassKind::Date},
    };
    for (const auto& [allowed, allowedKind] : kAllowed) {
        if (name == allowed) {
            kind = allowedKind;
            return true;
        }
    }
    return false;
}

class Decoder {
  public:
    // The four vectors run parallel to the object table and are indexed by UID. The table is held
    // by reference and must outlive the decoder.
    Decoder(const Array& objects, Error* error)
        : objects_(objects),
          error_(error),
          state_(objects.size(), State::New),
          decoded_(objects.size()),
          weight_(objects.size(), 0),
          height_(objects.size(), 0) {}

    bool decode(const Value& reference, size_t depth, Value& out) {
        if (!reference.isUid()) return fail("an object reference is not a UID");
        const uint64_t index = reference.asUid().value;
        if (index >= objects_.size()) return fail("an object reference is out of range");
        switch (state_[index]) {
            case State::Done:
                // A shared object is decoded once and copied for each further reference. This path
                // skips the depth check below, which is why heights are recorded.
                out = decoded_[index];
                return true;
            case State::Decoding:
                // Meeting an object still being decoded means it contains itself, such as an array
                // in slot 1 whose members include UID 1.
                return fail("the archive refers to itself in a cycle");
            case State::New:
                break;
        }
        // The root is at depth 0, so a value inside 64 containers still passes. This also bounds
        // the recursion, and with it the stack.
        if (depth > TVOKeyedUnarchiver::kMaxDepth) return fail("the archive nests too deeply");
        // Marked before descending, or a cycle would go unnoticed until the depth limit. After a
        // failure the mark stays, so a decoder is finished once decode() has returned false.
        state_[index] = State::Decoding;
        // A simple value keeps weight 1 and height 0; collections add their members to these.
        uint64_t weight = 1;
        size_t height = 0;
        if (!decodeObject(objects_[index], depth, out, weight, height)) return false;
        // Shared objects are decoded once but may sit deep inside another: the nesting
        // of the result is bounded by the height of what is built, not by the recursion.
        if (height > TVOKeyedUnarchiver::kMaxDepth) return fail("the archive nests too deeply");
        state_[index] = State::Done;
        decoded_[index] = out;
        weight_[index] = weight;
        height_[index] = height;
        return true;
    }

    // Expanded size and nesting height of a decoded object (valid after decode()).
    uint64_t weight(const Value& reference) const { return weight_[reference.asUid().value]; }
    size_t height(const Value& reference) const { return height_[reference.asUid().value]; }

    // Returns false so that a check can report and leave in one statement. Callers further up only
    // pass the false on, which keeps the first and most exact reason.
    bool fail(const std::string& why) {
        if (error_)
            *error_ = Error(platform::NSCocoaErrorDomain, TVOKeyedUnarchiver::kCorruptArchiveError,
                            Dictionary{{platform::NSLocalizedDescriptionKey,
                                        "The keyed archive cannot be read: " + why + "."}});
        return false;
    }

  private:
    enum class State : uint8_t { New, Decoding, Done };

    bool addWeight(uint64_t& total, uint64_t part) {
        // Cannot overflow: both the old total and the part have passed this limit, so each is at
        // most 1000000.
        total += part;
        if (total > TVOKeyedUnarchiver::kMaxExpandedValues)
            return fail("the archive expands to too many values");
        return true;
    }

    bool member(const Value& reference, size_t depth, Value& out, uint64_t& weight,
                size_t& height) {
        // Must come first, because weight() and height() hold real values only once the member is
        // decoded.
        if (!decode(reference, depth + 1, out)) return false;
        // A member that resolves to "$null" fails the whole archive; it is not skipped.
        if (out.isNull()) return fail("a collection holds nil");
        // If an object of height 40 was decoded near the root and is met again inside 30 nested
        // arrays, the outermost would reach height 70. decode() refuses the first array that gets
        // to 65, though the recursion never went that deep.
        height = std::max(height, this->height(reference) + 1);
        // Each reference counts in full. An array of ten numbers weighs 11, and an array naming it
        // ten times weighs 1 + 10 * 11 = 111, although the shared array was decoded once.
        return addWeight(weight, this->weight(reference));
    }

    bool decodeObject(const Value& object, size_t depth, Value& out, uint64_t& weight,
                      size_t& height) {
        switch (object.type()) {
            case Value::Type::String:
                // The text "$null" stands for nil in whichever slot it is found, not just in the
                // first.
                out = object.asString() == "$null" ? Value() : object;
                return true;
            case Value::Type::Boolean:
            case Value::Type::Integer:
            case Value::Type::Real:
            case Value::Type::Data:
            case Value::Type::Date:
                out = object;
                return true;
            case Value::Type::Dictionary:
                return decodeInstance(object, depth, out, weight, height);
            default:
                // A bare array or UID in the table is refused: collections have to come as
                // dictionaries that name their class.
                return fail("an object of an unexpected kind");
        }
    }

    bool decodeInstance(const Value& object, size_t depth, Value& out, uint64_t& weight,
                        size_t& height) {
        const Value* classReference = object.find("$class");
        if (!classReference || !classReference->isUid()) return fail("an object without a class");
        const uint64_t classIndex = classReference->asUid().value;
        if (classIndex >= objects_.size()) return fail("a class reference is out of range");
        // Read straight from the table, not through decode(): a class description has no "$class"
        // of its own and would be refused there.
        const Value& description = objects_[classIndex];
        const Value* className = description.find("$classname");
        if (!className || !className->isString()) return fail("a class without a name");
        ClassKind kind;
        // Only "$classname" decides. The "$classes" list is not consulted, so a subclass of an
        // allowed class is refused as well.
        if (!classKind(className->asString(), kind))
            return fail("the class " + className->asString() + " is not a plain value");

        switch (kind) {
            case ClassKind::String: {
                // The text may be stored as a string or as raw bytes; the string wins when both
                // are present.
                if (const Value* text = object.find("NS.string"); text && text->isString()) {
                    out = *text;
                    return true;
                }
                if (const Value* bytes = object.find("NS.bytes"); bytes && bytes->isData()) {
                    out = std::string(bytes->asData().begin(), bytes->asData().end());
                    return true;
                }
                return fail("a string without its text");
            }
            case ClassKind::Data: {
                const Value* bytes = object.find("NS.data");
                if (!bytes || !bytes->isData()) return fail("data without its bytes");
                out = *bytes;
                return true;
            }
            case ClassKind::Date: {
                const Value* time = object.find("NS.time");
                if (!time || !time->isNumber()) return fail("a date without its time");
                // The same number that TVOKeyedArchiver takes from
                // timeIntervalSinceReferenceDate(), so dates written by it read back unchanged.
                out = platform::Date(time->doubleValue());
                return true;
            }
            case ClassKind::Array: {
                const Value* members = object.find("NS.objects");
                if (!members || !members->isArray()) return fail("an array without its members");
                Array items;
                // The count is that of an array already parsed, so the reservation is bounded by
                // real input and not by a number the archive claims.
                items.reserve(members->count());
                for (const Value& reference : members->asArray()) {
                    Value item;
                    if (!member(reference, depth, item, weight, height)) return false;
                    items.push_back(std::move(item));
                }
                out = std::move(items);
                return true;
            }
            case ClassKind::Dictionary: {
                const Value* keys = object.find("NS.keys");
                const Value* members = object.find("NS.objects");
                // Equal counts are what allow the loop to index both arrays with one `i`.
                if (!keys || !members || !keys->isArray() || !members->isArray() ||
                    keys->count() != members->count())
                    return fail("a dictionary whose keys and values do not pair up");
                Dictionary entries;
                for (size_t i = 0; i < keys->count(); ++i) {
                    Value key;
                    Value item;
                    // Keys count towards weight and height like values do, so a dictionary with
                    // one simple pair weighs 3.
                    if (!member(keys->at(i), depth, key, weight, height)) return false;
                    if (!key.isString()) return fail("a dictionary key that is not text");
                    if (!member(members->at(i), depth, item, weight, height)) return false;
                    // When a key occurs twice the later value wins; both pairs have still been
                    // counted in the weight.
                    entries.insert_or_assign(key.asString(), std::move(item));
                }
                out = std::move(entries);
                return true;
            }
        }
        return false;
    }

    const Array& objects_;
    Error* error_;
    std::vector<State> state_;
    std::vector<Value> decoded_;
    std::vector<uint64_t> weight_;
    std::vector<size_t> height_;
};

// The counterpart of Decoder::fail() for checks made outside a decoder. It returns a null value,
// which is how the caller learns of the failure.
Value fail(Error* error, const std::string& why) {
    if (error)
        *error = Error(platform::NSCocoaErrorDomain, TVOKeyedUnarchiver::kCorruptArchiveError,
                       Dictionary{{platform::NSLocalizedDescriptionKey,
                                   "The keyed archive cannot be read: " + why + "."}});
    return {};
}

}  // namespace

Value TVOKeyedUnarchiver::unarchiveObjectWithData(std::span<const uint8_t> data, Error* error) {
    if (data.empty()) return fail(error, "it is empty");
    // Tested before parsing, so an oversized input costs no parsing work. Exactly 16777216 bytes
    // is still accepted.
    if (data.size() > kMaxArchiveSize) return fail(error, "it is too large");
    Error plistError;
    const Value archive = Value::fromPlistData(data, &plistError);
    if (archive.isNull()) {
        // The parser's own error is passed on, so its code need not be kCorruptArchiveError.
        if (error) *error = plistError;
        return {};
    }
    if (!archive.isDictionary()) return fail(error, "it is not a dictionary");
    const Value* archiver = archive.find("$archiver");
    if (!archiver || !archiver->isString() || archiver->asString() != "NSKeyedArchiver")
        return fail(error, "it was not made by a keyed archiver");
    const Value* objects = archive.find("$objects");
    if (!objects || !objects->isArray() || objects->count() == 0)
        return fail(error, "it has no objects");
    // Comes before the decoder is made, because that allocates four entries for each object.
    if (objects->count() > kMaxObjects) return fail(error, "it holds too many objects");
    const Value* root = archive["$top"].find("root");
    if (!root || !root->isUid()) return fail(error, "it has no root object");

    // Refers into `archive`, which has to stay alive until decoding ends.
    Decoder decoder(objects->asArray(), error);
    Value result;
    // The decoder has already filled in `error`, so nothing is added here.
    if (!decoder.decode(*root, 0, result)) return {};
    // decode() accepts "$null" as a valid object, so a nil root has to be caught here; otherwise
    // the caller would get null with no error set.
    if (result.isNull()) return fail(error, "its root object is nil");
    return result;
}
