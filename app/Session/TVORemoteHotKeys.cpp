#include "app/Session/TVORemoteHotKeys.h"

#include <array>
#include <string_view>

namespace {

constexpr std::array<std::string_view, 4> kCornerKeys{"wvous-tl-corner", "wvous-tr-corner",
                                                      "wvous-bl-corner", "wvous-br-corner"};

bool isSequence(const platform::Value& value, int depth, size_t& elements) {
    if (!value.isArray() || depth > TVORemoteHotKeys::kMaxSequenceDepth) return false;
    for (const platform::Value& item : value.asArray()) {
        if (++elements > TVORemoteHotKeys::kMaxSequenceElements) return false;
        if (item.isString() || item.isInteger()) continue;
        if (!isSequence(item, depth + 1, elements)) return false;
    }
    return true;
}

bool isIdentifier(const std::string& key) {
    if (key.empty() || key.size() > 9) return false;
    for (char c : key)
        if (c < '0' || c > '9') return false;
    return true;
}

bool isCorner(const platform::Value& value) {
    const platform::Value* modifiers = value.find("modifiers");
    if (!modifiers || !modifiers->isArray()) return false;
    for (const platform::Value& item : modifiers->asArray())
        if (!item.isString()) return false;
    return true;
}

}  // namespace

bool TVORemoteHotKeys::isKeySequence(const platform::Value& value) {
    size_t elements = 0;
    return isSequence(value, 1, elements);
}

platform::Dictionary TVORemoteHotKeys::validatedMapping(const platform::Value& mapping) {
    platform::Dictionary valid;
    if (!mapping.isDictionary()) return valid;
    for (const auto& [key, value] : mapping.asDictionary()) {
        if (key == "hotcorners") {
            if (!value.isDictionary()) continue;
            platform::Dictionary corners;
            for (std::string_view corner : kCornerKeys) {
                const platform::Value* entry = value.find(corner);
                if (entry && isCorner(*entry)) corners[std::string(corner)] = *entry;
            }
            valid["hotcorners"] = platform::Value(std::move(corners));
        } else if (isIdentifier(key) && isKeySequence(value)) {
            valid[key] = value;
        }
    }
    return valid;
}
