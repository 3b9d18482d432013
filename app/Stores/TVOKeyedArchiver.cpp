/*
 * Flattens a tree of values into a table of objects that refer to each other by index, then wraps
 * the table as a binary property list. archivedDataWithRootObject() uses one Encoder per archive.
 * encode() places simple values itself and passes arrays and dictionaries to encodeContainer(),
 * which calls encode() again for each member, one level deeper. Strings and class descriptions are
 * looked up in maps so that each is stored once. A failure returns false up the whole chain, and
 * the half-built table is dropped with the encoder.
 */
#include "app/Stores/TVOKeyedArchiver.h"

#include <map>

using platform::Array;
using platform::Data;
using platform::Dictionary;
using platform::Error;
using platform::Uid;
using platform::Value;

namespace {

class Encoder {
  public:
    bool encodeRoot(const Value& root, Uid& uid, Error* error) {
        // "$null" has to take index 0, because encode() answers Uid{0} for a null. Hence one call
        // per encoder, before anything else is appended.
        objects_.push_back("$null");
        return encode(root, 0, uid, error);
    }
    // Moves the table out, so it belongs after encodeRoot() and ends the encoder's use.
    Array takeObjects() { return std::move(objects_); }

  private:
    static bool fail(Error* error, const std::string& why) {
        if (error)
            *error = Error(platform::NSCocoaErrorDomain, platform::NSPropertyListWriteInvalidError,
                           Dictionary{{platform::NSLocalizedDescriptionKey, why}});
        return false;
    }

    Uid append(Value object) {
        objects_.push_back(std::move(object));
        // A UID is the object's position: the first append after "$null" makes the size 2 and
        // returns 1.
        return Uid{objects_.size() - 1};
    }

    // Class descriptions are written once and shared.
    Uid classUid(const std::string& name, std::initializer_list<const char*> ancestors) {
        auto it = classes_.find(name);
        if (it != classes_.end()) return it->second;
        // The class itself leads the list, followed by its ancestors from nearest to farthest:
        // NSMutableArray, NSArray, NSObject.
        Array hierarchy{Value(name)};
        for (const char* ancestor : ancestors) hierarchy.emplace_back(ancestor);
        Uid uid = append(Dictionary{{"$classname", name}, {"$classes", std::move(hierarchy)}});
        classes_.emplace(name, uid);
        return uid;
    }

    bool encode(const Value& value, size_t depth, Uid& uid, Error* error) {
        switch (value.type()) {
            case Value::Type::Null:
                uid = Uid{0};
                return true;
            case Value::Type::Uid:
                return fail(error, "a keyed archive cannot hold a UID");
            case Value::Type::String: {
                // Equal strings share one object, as Foundation's archiver does.
                auto it = strings_.find(value.asString());
                // For the array ["a", "a"] the array takes slot 1, the first "a" slot 2, and the
                // second finds 2 again, so the members are [2, 2]. Dictionary keys pass through
                // here too and share slots with equal values.
                if (it != strings_.end()) {
                    uid = it->second;
                    return true;
                }
                uid = append(value);
                strings_.emplace(value.asString(), uid);
                return true;
            }
            case Value::Type::Boolean:
            case Value::Type::Integer:
            case Value::Type::Real:
            case Value::Type::Data:
                // These are not shared: two equal numbers take two slots.
                uid = append(value);
                return true;
            case Value::Type::Date: {
                const size_t index = objects_.size();
                append(Value());
                // classUid() may append to the table. The right side of an assignment is evaluated
                // first, so the slot is looked up only after any such growth.
                objects_[index] =
                    Dictionary{{"NS.time", value.asDate().timeIntervalSinceReferenceDate()},
                               {"$class", classUid("NSDate", {"NSObject"})}};
                uid = Uid{index};
                return true;
            }
            case Value::Type::Array:
            case Value::Type::Dictionary:
                return encodeContainer(value, depth, uid, error);
        }
        return fail(error, "unknown value");
    }

    bool encodeContainer(const Value& value, size_t depth, Uid& uid, Error* error) {
        // The root is at depth 0, so 64 nested containers pass and the 65th is refused. Simple
        // values are not checked, so the innermost container may still hold some.
        if (depth >= TVOKeyedArchiver::kMaxDepth) return fail(error, "nesting too deep");
        // The container takes its place before its members, as Foundation's archiver does.
        const size_t index = objects_.size();
        append(Value());
        Array members;
        Dictionary object;
        if (value.isArray()) {
            for (const Value& item : value.asArray()) {
                Uid member;
                if (!encode(item, depth + 1, member, error)) return false;
                members.emplace_back(member);
            }
            object["NS.objects"] = std::move(members);
            object["$class"] = classUid("NSMutableArray", {"NSArray", "NSObject"});
        } else {
            Array keys;
            // Keys and members stay parallel, the key at one position belonging to the member at
            // the same position. If {"a": 1, "b": "a"} is walked in that order, the dictionary
            // takes slot 1, giving keys [2, 4] and members [3, 2].
            for (const auto& [key, item] : value.asDictionary()) {
                Uid keyUid;
                Uid member;
                if (!encode(Value(key), depth + 1, keyUid, error)) return false;
                if (!encode(item, depth + 1, member, error)) return false;
                keys.emplace_back(keyUid);
                members.emplace_back(member);
            }
            object["NS.keys"] = std::move(keys);
            object["NS.objects"] = std::move(members);
            object["$class"] = classUid("NSMutableDictionary", {"NSDictionary", "NSObject"});
        }
        // Found again by index, since encoding the members may have moved the table's storage.
        objects_[index] = std::move(object);
        uid = Uid{index};
        return true;
    }

    Array objects_;
    std::map<std::string, Uid> strings_;
    std::map<std::string, Uid> classes_;
};

}  // namespace

std::optional<Data> TVOKeyedArchiver::archivedDataWithRootObject(const Value& root, Error* error) {
    // Refused here because the root would otherwise be a reference to "$null", which
    // TVOKeyedUnarchiver rejects.
    if (root.isNull()) {
        if (error)
            *error = Error(platform::NSCocoaErrorDomain, platform::NSPropertyListWriteInvalidError,
                           Dictionary{{platform::NSLocalizedDescriptionKey, "no root object"}});
        return std::nullopt;
    }
    Encoder encoder;
    Uid rootUid;
    if (!encoder.encodeRoot(root, rootUid, error)) return std::nullopt;
    const Value archive(Dictionary{
        {"$archiver", "NSKeyedArchiver"},
        {"$version", 100000},
        {"$top", Dictionary{{"root", rootUid}}},
        {"$objects", encoder.takeObjects()},
    });
    Data data = archive.toBinaryPlist(error);
    // A binary property list starts with a header, so empty data can only mean failure.
    if (data.empty()) return std::nullopt;
    return data;
}
