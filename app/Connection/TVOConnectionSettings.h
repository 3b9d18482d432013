// Reading a screen's settings the way the connection manager needs them (Foundation's
// rules: a missing or mistyped value reads as empty, 0 or NO).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/Models/TVOScreen.h"

namespace tvo_connection {

inline const platform::Value* settingsValue(const TVOScreen& screen, std::string_view key) {
    auto it = screen.settings().find(key);
    return it == screen.settings().end() ? nullptr : &it->second;
}

inline std::string settingsString(const TVOScreen& screen, std::string_view key) {
    const platform::Value* value = settingsValue(screen, key);
    if (!value || !(value->isString() || value->isNumber())) return {};
    return value->stringValue();
}

inline int64_t settingsInteger(const TVOScreen& screen, std::string_view key) {
    const platform::Value* value = settingsValue(screen, key);
    return value ? value->integerValue() : 0;
}

inline bool settingsBool(const TVOScreen& screen, std::string_view key) {
    const platform::Value* value = settingsValue(screen, key);
    return value && value->boolValue();
}

inline bool isURLScreen(const TVOScreen& screen) {
    return settingsValue(screen, "createdFromURLSchemeKey") != nullptr;
}

// "%@" of a localised format filled with `argument` (the first occurrence).
inline std::string formatWith(std::string format, const std::string& argument) {
    const size_t at = format.find("%@");
    if (at == std::string::npos) return format;
    return format.replace(at, 2, argument);
}

}  // namespace tvo_connection
