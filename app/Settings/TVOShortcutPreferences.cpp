#include "app/Settings/TVOShortcutPreferences.h"

#include <algorithm>
#include <filesystem>

#include "app/Localization/TVOLocalizedString.h"
#include "logging/TLLog.h"
#include "platform/files/StandardPaths.h"

const std::array<TVOShortcutPreferences::Recorder, 9> TVOShortcutPreferences::kRecorders{{
    {"ShortcutCommandTab", true},
    {"ShortcutMoveLeftSpace", true},
    {"ShortcutMoveRightSpace", true},
    {"ShortcutMissionControl", true},
    {"ShortcutApplicationWindows", true},
    {"ShortcutSpotlight", true},
    {"ShortcutLogOutUser", false},
    {"ShortcutCtrlAltDel", false},
    {"ShortcutBackslash", false},
}};

const std::array<const char*, 6> TVOShortcutPreferences::kConflictOrder{
    "ShortcutCommandTab",    "ShortcutApplicationWindows", "ShortcutMissionControl",
    "ShortcutMoveLeftSpace", "ShortcutMoveRightSpace",     "ShortcutSpotlight"};

const std::array<int, 20> TVOShortcutPreferences::kFunctionKeyCodes{
    122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111, 105, 107, 113, 106, 64, 79, 80, 90};

std::optional<TVOShortcut> TVOShortcut::fromValue(const platform::Value& value) {
    if (!value.isDictionary()) return std::nullopt;
    const platform::Value* keyCode = value.find("keyCode");
    if (!keyCode || !keyCode->isNumber()) return std::nullopt;
    const int64_t code = keyCode->integerValue();
    if (code < 0 || code > 0xFFFF) return std::nullopt;
    TVOShortcut shortcut;
    shortcut.keyCode = static_cast<int>(code);
    if (const platform::Value* flags = value.find("modifierFlags"); flags && flags->isNumber())
        shortcut.modifierFlags = flags->unsignedIntegerValue();
    return shortcut;
}

platform::Value TVOShortcut::toValue() const {
    return platform::Value(platform::Dictionary{{"keyCode", platform::Value(keyCode)},
                                                {"modifierFlags", platform::Value(modifierFlags)}});
}

TVOShortcutPreferences::TVOShortcutPreferences(platform::UserDefaults& defaults)
    : defaults_(defaults) {}

void TVOShortcutPreferences::load() {
    for (const auto& recorder : kRecorders)
        values_[recorder.identifier] =
            TVOShortcut::fromValue(defaults_.object(recorder.identifier));
}

std::optional<TVOShortcut> TVOShortcutPreferences::value(const std::string& identifier) const {
    auto it = values_.find(identifier);
    return it == values_.end() ? std::nullopt : it->second;
}

std::optional<std::string> TVOShortcutPreferences::takenReason(const std::string& identifier,
                                                               bool recording,
                                                               const TVOShortcut& candidate) const {
    if (!recording) return std::nullopt;
    // The remote actions (log out, Ctrl-Alt-Del, backslash) take part in no check.
    const bool checked = std::any_of(kRecorders.begin(), kRecorders.end(), [&](const Recorder& r) {
        return identifier == r.identifier && r.checkedForConflicts;
    });
    if (!checked) return std::nullopt;
    const std::string reason = TVOLocalizedString("SHORTCUT_ALREADY_IN_USE_REASON");
    for (const char* other : kConflictOrder) {
        if (identifier == other) continue;
        if (value(other) == candidate) return reason;
    }
    for (const auto& menu : menuShortcuts)
        if (menu == candidate) return reason;
    return std::nullopt;
}

bool TVOShortcutPreferences::shouldUnconditionallyAllow(uint64_t flags, int keyCode,
                                                        uint64_t required, uint64_t allowed) {
    if ((flags & required) != required) return false;
    if (flags & ~allowed) return false;
    return std::find(kFunctionKeyCodes.begin(), kFunctionKeyCodes.end(), keyCode) !=
           kFunctionKeyCodes.end();
}

void TVOShortcutPreferences::didEndRecording(const std::string& identifier,
                                             const std::optional<TVOShortcut>& value) {
    values_[identifier] = value;
    if (value) {
        defaults_.setObject(identifier, value->toValue());
        TLLog("%s", value->toValue().description().c_str());
    } else {
        defaults_.removeObject(identifier);
    }
}

bool TVOShortcutPreferences::resetToDefaults(const std::string& resourcePath) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(resourcePath, error)) return false;
    const platform::Value defaults = platform::Value::fromPlistFile(resourcePath);
    if (!defaults.isDictionary()) return false;
    for (const auto& recorder : kRecorders) {
        const platform::Value* entry = defaults.find(recorder.identifier);
        if (!entry) continue;
        values_[recorder.identifier] = TVOShortcut::fromValue(*entry);
        defaults_.setObject(recorder.identifier, *entry);
    }
    defaults_.synchronize();
    return true;
}

void TVOShortcutPreferences::clearAll() {
    for (const auto& recorder : kRecorders) {
        values_[recorder.identifier] = std::nullopt;
        defaults_.removeObject(recorder.identifier);
    }
    defaults_.synchronize();
}

std::string TVOShortcutPreferences::defaultsResourcePath() {
    return platform::resourceDirectory() + "/" + kDefaultsResourceName;
}
