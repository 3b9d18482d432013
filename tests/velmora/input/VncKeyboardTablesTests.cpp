// The shipped keyboard tables: every file is well-formed, every entry of every locale and
// platform expands to keysyms, and each character of a locale maps to its own X keysym for
// servers that take keysyms as characters.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "tests/velmora/input/InputTestEnvironment.h"
#include "tests/velmora/input/KeysymDefinitions.h"
#include "velmora/input/VncKeyboardMapping.h"
#include "velmora/session/VncClient.h"

using namespace velmora;
using namespace inputtest;
using platform::Array;
using platform::Value;

// Keys are looked up through a VncKeyboardMapping made on the shipped folder, and the results are
// compared as flat lists of keysyms. Entries may name other entries, so expand() resolves them
// recursively and gives the reason when it fails. The test of characters as their own keysyms does
// without it, because there the lookup itself must already return one plain keysym.
INPUT_TEST_ENVIRONMENT;

namespace {

const std::string kShipped = TEVALO_KEYBOARDS_DIR;

// The keysyms `keys` presses, following strings through the tables; false when an entry
// is malformed, unknown, or nested too deep.
bool expand(VncKeyboardMapping& mapping, const Array& keys, const std::string& locale,
            const std::string& platform, int depth, std::vector<int64_t>& out, std::string& why) {
    // The outermost sequence has depth 0, so the deepest one accepted is kMaxKeySequenceDepth - 1.
    // The limit also ends the recursion for entries that name each other in a circle.
    if (depth >= VncClient::kMaxKeySequenceDepth) {
        why = "nested too deep";
        return false;
    }
    // Keysyms are appended in the order they are pressed, and on failure `out` keeps those found
    // so far. An empty sequence succeeds and adds nothing.
    for (const Value& key : keys) {
        if (key.isInteger()) {
            // Integers arrive as signed 64-bit values, while a keysym has to fit in 32 unsigned
            // bits; 0xFFFFFFFF itself still passes.
            if (key.integerValue() < 0 || key.integerValue() > 0xFFFFFFFF) {
                why = "keysym out of range";
                return false;
            }
            out.push_back(key.integerValue());
        } else if (key.isArray()) {
            if (!expand(mapping, key.asArray(), locale, platform, depth + 1, out, why))
                return false;
        } else if (key.isString()) {
            // The name is resolved for the same locale and platform, so an entry in a common table
            // picks up the key of the layout being tested.
            Array found = mapping.keySequenceForCharacter(key.asString(), locale, platform);
            if (found.empty()) {
                why = "\"" + key.asString() + "\" is in no table";
                return false;
            }
            if (!expand(mapping, found, locale, platform, depth + 1, out, why)) return false;
        } else {
            why = "a value that is no keysym, character or sequence";
            return false;
        }
    }
    return true;
}

std::vector<std::string> shippedTables() {
    std::vector<std::string> names;
    // The directory order is unspecified, so callers may search or pool the names but not rely on
    // their sequence.
    for (const auto& entry : std::filesystem::directory_iterator(kShipped))
        if (entry.path().extension() == ".plist") names.push_back(entry.path().stem().string());
    return names;
}

}  // namespace

TEST(VncKeyboardTables, TheCommonLayoutsAreShipped) {
    auto names = shippedTables();
    for (const char* required :
         {"en_US", "shared", "numpad", "base_mac", "base_win", "de", "fr", "es", "it", "pt", "nl",
          "sv",    "da",     "no",     "fi",       "pl",       "cs", "hu", "tr", "ru", "ja"})
        EXPECT_NE(std::find(names.begin(), names.end(), required), names.end()) << required;
}

TEST(VncKeyboardTables, EveryEntryOfEveryLocaleExpandsToKeysyms) {
    auto mapping = VncKeyboardMapping::create(kShipped);
    std::vector<std::string> keys;
    for (const auto& name : shippedTables()) {
        // The file is read directly, not through the mapping, so that a malformed plist stops the
        // test under its own name.
        Value table = Value::fromPlistFile(kShipped + "/" + name + ".plist");
        ASSERT_TRUE(table.isDictionary()) << name;
        // Keys of all tables are pooled and then tried in each locale. A key the locale has no
        // entry for comes back as an empty sequence, which expand() accepts.
        for (const auto& [key, value] : table.asDictionary()) keys.push_back(key);
    }
    for (const auto& locale : kLocaleCharacters) {
        for (const char* platform :
             {kVncKeyboardMappingPlatformMac, kVncKeyboardMappingPlatformWindows}) {
            for (const auto& key : keys) {
                Array found = mapping->keySequenceForCharacter(key, locale.locale, platform);
                std::vector<int64_t> keysyms;
                std::string why;
                EXPECT_TRUE(expand(*mapping, found, locale.locale, platform, 0, keysyms, why))
                    << locale.locale << " " << platform << " \"" << key << "\": " << why;
            }
        }
    }
}

TEST(VncKeyboardTables, CharactersAreTheirOwnKeysymsForServersThatTakeCharacters) {
    KeysymDefinitions keysyms;
    // Without the definitions there is nothing to compare with, so the test stops here instead of
    // reporting each character.
    ASSERT_TRUE(keysyms.loaded()) << kKeysymDefinitions;
    auto mapping = VncKeyboardMapping::create(kShipped);
    for (const auto& locale : kLocaleCharacters) {
        for (const auto& [character, codePoint] :
             utf8Characters(printableAscii() + locale.characters)) {
            Array found = mapping->keySequenceForCharacter(character, locale.locale,
                                                           kVncKeyboardMappingPlatformWindows);
            // The size is asserted first because the next check reads found[0]; a sequence with a
            // modifier would fail here.
            ASSERT_EQ(found.size(), 1u) << locale.locale << " \"" << character << "\"";
            EXPECT_EQ(found[0].integerValue(), keysyms.keysym(codePoint))
                << locale.locale << " \"" << character << "\"";
        }
    }
}

TEST(VncKeyboardTables, AppleServersGetUsKeyPositions) {
    auto mapping = VncKeyboardMapping::create(kShipped);
    // The X keysyms of the left Shift and left Alt keys; the Mac cases use the second as Option.
    const int64_t shift = 0xffe1, option = 0xffe9;
    struct Case {
        const char* locale;
        const char* character;
        std::vector<int64_t> keysyms;
    } cases[] = {
        {"en_US", "a", {'a'}},
        {"en_US", "A", {shift, 'a'}},
        {"en_US", "@", {shift, '2'}},
        {"en_US", "€", {option, shift, '2'}},
        {"en_US", "é", {option, 'e', 'e'}},
        {"en_US", "É", {option, 'e', shift, 'e'}},
        // A German Mac: Y and Z change places, the umlauts sit where US punctuation is.
        {"de_DE", "z", {'y'}},
        {"de_DE", "Z", {shift, 'y'}},
        {"de_DE", "ö", {';'}},
        {"de_DE", "Ü", {shift, '['}},
        {"de_DE", "@", {option, 'l'}},
        {"de_DE", "\"", {shift, '2'}},
    };
    for (const auto& c : cases) {
        std::vector<int64_t> keysyms;
        std::string why;
        Array found =
            mapping->keySequenceForCharacter(c.character, c.locale, kVncKeyboardMappingPlatformMac);
        EXPECT_TRUE(
            expand(*mapping, found, c.locale, kVncKeyboardMappingPlatformMac, 0, keysyms, why))
            << why;
        // Order and length count too: "É" in en_US is Option, e, Shift, e, where Option+e is the
        // dead accent and the shifted e the letter it lands on.
        EXPECT_EQ(keysyms, c.keysyms) << c.locale << " " << c.character;
    }
}
