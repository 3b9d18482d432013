// Reading a screen's settings (or a settings dictionary) the way the connection manager
// and the windows need them (Foundation's rules: a missing or mistyped value reads as
// empty, 0 or NO).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/Models/TVOScreen.h"

namespace tvo_connection {

inline const platform::Value* settingsValue(const platform::Dictionary& settings,
                                            std::string_view key) {
    auto it = settings.find(key);
    return it == settings.end() ? nullptr : &it->second;
}

inline const platform::Value* settingsValue(const TVOScreen& screen, std::string_view key) {
    return settingsValue(screen.settings(), key);
}

inline std::string settingsString(const platform::Dictionary& settings, std::string_view key) {
    const platform::Value* value = settingsValue(settings, key);
    if (!value || !(value->isString() || value->isNumber())) return {};
    return value->stringValue();
}

inline std::string settingsString(const TVOScreen& screen, std::string_view key) {
    return settingsString(screen.settings(), key);
}

inline int64_t settingsInteger(const platform::Dictionary& settings, std::string_view key) {
    const platform::Value* value = settingsValue(settings, key);
    return value ? value->integerValue() : 0;
}

inline int64_t settingsInteger(const TVOScreen& screen, std::string_view key) {
    return settingsInteger(screen.settings(), key);
}

inline bool settingsBool(const TVOScreen& screen, std::string_view key) {
    const platform::Value* value = settingsValue(screen, key);
    return value && value->boolValue();
}

inline bool isURLScreen(const TVOScreen& screen) {
    return settingsValue(screen, "createdFromURLSchemeKey") != nullptr;
}

// A text that is there and not empty.
inline bool nonEmpty(const std::optional<std::string>& text) {
    return text && !text->empty();
}

// "%@" of a localised format filled with `argument` (the first occurrence).
inline std::string formatWith(std::string format, const std::string& argument) {
    const size_t at = format.find("%@");
    if (at == std::string::npos) return format;
    return format.replace(at, 2, argument);
}

}  // namespace tvo_connection
