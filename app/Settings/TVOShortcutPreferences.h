// The logic of the Shortcuts pane: the nine recorders' values, stored in the user
// defaults under each recorder's identifier as {"keyCode", "modifierFlags"} (Mac key codes
// and modifier masks, the application's key domain), the conflict rule between the
// window-management shortcuts, the function-key rule, reset and clear.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/defaults/UserDefaults.h"

struct TVOShortcut {
    int keyCode = 0;
    uint64_t modifierFlags = 0;

    // A {"keyCode", "modifierFlags"} dictionary; nothing for anything else.
    static std::optional<TVOShortcut> fromValue(const platform::Value& value);
    platform::Value toValue() const;
    friend bool operator==(const TVOShortcut&, const TVOShortcut&) = default;
};

class TVOShortcutPreferences {
  public:
    struct Recorder {
        const char* identifier;
        bool checkedForConflicts;
    };
    // In the pane's order.
    static const std::array<Recorder, 9> kRecorders;
    // The order in which a candidate is compared with the others.
    static const std::array<const char*, 6> kConflictOrder;
    // F1 to F20.
    static const std::array<int, 20> kFunctionKeyCodes;
    static constexpr char kDefaultsResourceName[] = "DefaultKeyboardShortcuts.plist";

    explicit TVOShortcutPreferences(platform::UserDefaults& defaults);

    // Reads every recorder's value from the user defaults (awakeFromNib).
    void load();
    std::optional<TVOShortcut> value(const std::string& identifier) const;

    // The conflict rule: the localised reason when `candidate` is taken for the recorder
    // `identifier`; nothing when it is free. Only a recorder that is being edited
    // (`recording`) is checked.
    std::optional<std::string> takenReason(const std::string& identifier, bool recording,
                                           const TVOShortcut& candidate) const;
    // The application's menu key equivalents, also checked while recording.
    std::vector<TVOShortcut> menuShortcuts;

    // A function key may be recorded without a modifier, within the recorder's flags.
    static bool shouldUnconditionallyAllow(uint64_t flags, int keyCode, uint64_t required,
                                           uint64_t allowed);

    // The end of a recording: a value is stored, nothing removes the key.
    void didEndRecording(const std::string& identifier, const std::optional<TVOShortcut>& value);
    // Sets the recorders the resource lists (in `identifiers` order) and stores them;
    // false, with nothing changed, when the resource is missing or unreadable.
    bool resetToDefaults(const std::string& resourcePath);
    // Empties every recorder and removes its key.
    void clearAll();

    // $resources/DefaultKeyboardShortcuts.plist
    static std::string defaultsResourcePath();

  private:
    platform::UserDefaults& defaults_;
    std::map<std::string, std::optional<TVOShortcut>> values_;
};
