// The keyboard side of the session view without widgets: the special keys, the modifier
// keysyms of each server kind, the release orders, the keyboard tables per locale, the remote
// shortcuts and the hot keys, against a recording session.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/Session/TVOConnectionViewKeyboard.h"
#include "app/Session/TVOHotKeyCenter.h"
#include "app/Session/TVOKeyCodeTable.h"
#include "app/Session/TVOKeyEventTranslator.h"
#include "app/Session/TVOMacKeyCodes.h"
#include "app/Session/TVORemoteHotKeys.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/app/Session/RecordingRemoteInput.h"
#include "tests/support/PeerProcess.h"

using namespace tvokeys;
using platform::Array;
using platform::Dictionary;
using platform::Value;
using Calls = std::vector<std::string>;

namespace {

// An action the keyboard asked to have run later. The fixture only stores it, so a test checks the
// delay as a number and calls the action itself, without waiting.
struct Delayed {
    double seconds;
    std::function<void()> action;
};

// A keyboard in control mode on a recording session, with a virtual clock.
struct KeyboardFixture {
    // The scheduler callback captures this and writes into the fixture's own list, so a copied or
    // moved fixture would leave the keyboard writing to the old object. The resource directory is
    // set before the locale, because finding a locale's table depends on that folder.
    explicit KeyboardFixture(bool mac, const std::string& locale = "en_US")
        : keyboard([this](double seconds, std::function<void()> action) {
              delayed.push_back({seconds, std::move(action)});
          }) {
        keyboard.setResourceDirectory(TEVALO_RESOURCE_DIR);
        keyboard.setServerIsMacintosh(mac);
        keyboard.setCurrentLocale(locale);
        keyboard.setRemoteInput(input);
        keyboard.setInControlMode(true);
    }
    // The flags argument is the whole modifier state after the key event, not just the bit of the
    // key that changed. Press and release are therefore the same call with different flags.
    void flags(int keyCode, uint64_t flags) {
        keyboard.flagsChanged({kEventTypeFlagsChanged, keyCode, flags, {}, {}});
    }
    // The two strings are what the key typed and what it would type without modifiers. Tests
    // against a Mac server leave them empty, since the keysym then comes from the table by key
    // code.
    void down(int keyCode, uint64_t flags = 0, std::string characters = {},
              std::string ignoring = {}) {
        keyboard.keyDown({kEventTypeKeyDown, keyCode, flags, characters, ignoring});
    }
    void up(int keyCode, uint64_t flags = 0) {
        keyboard.keyUp({kEventTypeKeyUp, keyCode, flags, {}, {}});
    }
    // Declared before the keyboard so that the recorder and the list of delayed actions exist when
    // the keyboard is constructed, and are destroyed only after it.
    std::shared_ptr<RecordingRemoteInput> input = std::make_shared<RecordingRemoteInput>();
    std::vector<Delayed> delayed;
    TVOConnectionViewKeyboard keyboard;
};

// Takes a std::map so that nested dictionaries can be written as plain brace lists in the tests.
Value json(const std::map<std::string, Value>& entries) {
    Dictionary dictionary(entries.begin(), entries.end());
    return Value(dictionary);
}

Array keys(std::initializer_list<Value> items) {
    return Array(items);
}

}  // namespace

TEST(SessionKeyboard, TheTwentySixSpecialKeysHaveKeysymsForEveryServer) {
    const std::vector<std::pair<int, int64_t>> expected{
        {53, 0xff1b},  {51, 0xff08},  {117, 0xffff}, {48, 0xff09},  {36, 0xff0d},  {76, 0xff8d},
        {123, 0xff51}, {124, 0xff53}, {125, 0xff54}, {126, 0xff52}, {96, 0xffc2},  {97, 0xffc3},
        {98, 0xffc4},  {99, 0xffc0},  {100, 0xffc5}, {101, 0xffc6}, {103, 0xffc8}, {109, 0xffc7},
        {111, 0xffc9}, {115, 0xff50}, {116, 0xff55}, {118, 0xffc1}, {119, 0xff57}, {120, 0xffbf},
        {121, 0xff56}, {122, 0xffbe}};
    // The loop below shows that each listed code is special. Equal sizes add the other half: a key
    // added to the table without an entry here fails at this point.
    ASSERT_EQ(TVOConnectionViewKeyboard::specialKeyCodes().size(), expected.size());
    for (bool mac : {true, false}) {
        KeyboardFixture f(mac);
        for (const auto& [keyCode, keysym] : expected) {
            SCOPED_TRACE(keyCode);
            EXPECT_TRUE(TVOConnectionViewKeyboard::isSpecialKeyCode(keyCode));
            f.down(keyCode);
            f.up(keyCode);
            const std::string sym = RecordingRemoteInput::hex(keysym);
            // take() returns the recorded calls and empties the record, so each round of the loop
            // compares its own two calls alone.
            EXPECT_EQ(f.input->take(), (Calls{"down " + sym, "up " + sym}));
        }
    }
    // Keys that type a character, Space included, are not special. They go through the table or
    // the text path, depending on the server.
    EXPECT_FALSE(TVOConnectionViewKeyboard::isSpecialKeyCode(kVK_ANSI_A));
    EXPECT_FALSE(TVOConnectionViewKeyboard::isSpecialKeyCode(kVK_Space));
}

TEST(SessionKeyboard, ModifierKeysymsFollowTheServerKind) {
    struct Case {
        bool mac;
        int keyCode;
        uint64_t flag;
        std::string keysym;  // empty: nothing sent
    };
    // Shift and Command send one keysym for either side. Option depends on the server: a Mac gets
    // ffe7 for both keys, others get ffe9 for the left and ffea for the right. With another key
    // code, such as A, the side is unknown on those servers and nothing is sent.
    const std::vector<Case> cases{
        {true, kVK_CapsLock, kModifierCapsLock, "ffe5"},
        {false, kVK_CapsLock, kModifierCapsLock, "ffe5"},
        {true, kVK_Shift, kModifierShift, "ffe1"},
        {false, kVK_RightShift, kModifierShift, "ffe1"},
        {true, kVK_Control, kModifierControl, "ffe3"},
        {false, kVK_Control, kModifierControl, "ffe3"},
        {true, kVK_Option, kModifierOption, "ffe7"},
        {true, kVK_RightOption, kModifierOption, "ffe7"},
        {false, kVK_Option, kModifierOption, "ffe9"},
        {false, kVK_RightOption, kModifierOption, "ffea"},
        {false, kVK_ANSI_A, kModifierOption, ""},
        {true, kVK_Command, kModifierCommand, "ffeb"},
        {false, kVK_RightCommand, kModifierCommand, "ffeb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mac) + " " + std::to_string(c.keyCode));
        KeyboardFixture f(c.mac);
        f.flags(c.keyCode, c.flag);
        // Clearing the flag is what makes this a release. The keyboard compares the new flags with
        // the last ones it saw, which is why the stored flags must be back at zero afterwards.
        f.flags(c.keyCode, 0);
        const Calls expected =
            c.keysym.empty() ? Calls{} : Calls{"down " + c.keysym, "up " + c.keysym};
        EXPECT_EQ(f.input->take(), expected);
        EXPECT_EQ(f.keyboard.lastModifierFlags(), 0u);
    }
}

TEST(SessionKeyboard, ResetReleasesHeldModifiersInItsFixedOrder) {
    const uint64_t all =
        kModifierCapsLock | kModifierShift | kModifierControl | kModifierOption | kModifierCommand;
    KeyboardFixture mac(true);
    // One event with five flags set marks all five modifiers as held, although its key code names
    // only Shift. What it sends is discarded here, since the test is about the releases.
    mac.flags(kVK_Shift, all);
    mac.input->take();
    mac.keyboard.resetModifierKeys();
    // The order is Caps Lock, Command, Control, Option, Shift. It is fixed and does not depend on
    // the order in which the keys went down.
    EXPECT_EQ(mac.input->take(), (Calls{"up ffe5", "up ffeb", "up ffe3", "up ffe7", "up ffe1"}));
    EXPECT_EQ(mac.keyboard.lastModifierFlags(), 0u);
    // The first reset cleared the stored flags, so a second one finds nothing held and must not
    // send the releases again.
    mac.keyboard.resetModifierKeys();
    EXPECT_TRUE(mac.input->take().empty());

    KeyboardFixture other(false);
    other.flags(kVK_Option, all);
    other.input->take();
    other.keyboard.resetModifierKeys();
    // The Option flag does not say which side is held, so a reset releases both keysyms, ffe9 and
    // ffea, even though only the left key was reported here.
    EXPECT_EQ(other.input->take(),
              (Calls{"up ffe5", "up ffeb", "up ffe3", "up ffe9", "up ffea", "up ffe1"}));
}

TEST(SessionKeyboard, CtrlAltDelPressesAndReleasesInOrder) {
    KeyboardFixture f(false);
    f.keyboard.performShortcutCtrlAltDel();
    // Control and Alt go down before Delete and come up after it in reverse order, so the remote
    // side sees Delete pressed and released while both are held.
    EXPECT_EQ(f.input->take(),
              (Calls{"down ffe3", "down ffe9", "down ffff", "up ffff", "up ffe9", "up ffe3"}));
}

TEST(SessionKeyboard, MacServerKeysComeFromTheTable) {
    KeyboardFixture f(true);
    // Caps Lock on: both halves send the shifted keysym.
    f.flags(kVK_CapsLock, kModifierCapsLock);
    f.input->take();
    // No characters are passed, so 41, the keysym of a capital A, can only have come from the
    // table's shifted half.
    f.down(kVK_ANSI_A, kModifierCapsLock);
    f.up(kVK_ANSI_A, kModifierCapsLock);
    EXPECT_EQ(f.input->take(), (Calls{"down 41", "up 41"}));
    // A key without a shifted keysym sends its plain one.
    f.down(kVK_Space, kModifierCapsLock);
    f.up(kVK_Space, kModifierCapsLock);
    EXPECT_EQ(f.input->take(), (Calls{"down 20", "up 20"}));
    // Command held: every key down is released at once.
    f.flags(kVK_Command, kModifierCapsLock | kModifierCommand);
    f.input->take();
    // Caps Lock is still in the flags, so the keysym is the capital C, 43, and not 63.
    f.down(kVK_ANSI_C, kModifierCapsLock | kModifierCommand);
    EXPECT_EQ(f.input->take(), (Calls{"down 43", "up 43"}));
    // The release already went out with the key down. Sending another here would release a key
    // that the remote side no longer holds.
    f.up(kVK_ANSI_C, kModifierCapsLock | kModifierCommand);
    EXPECT_TRUE(f.input->take().empty());
}

TEST(SessionKeyboard, KeyUpReleasesWhatItsKeyDownPressed) {
    KeyboardFixture f(true);
    f.flags(kVK_Shift, kModifierShift);
    f.down(kVK_ANSI_A, kModifierShift);
    f.flags(kVK_Shift, 0);  // Shift goes up first
    // By now the flags are zero, so looking the key up again would give 61 and leave 41 held on
    // the remote side. The keyboard has to remember the keysym it pressed for each key code and
    // release that one.
    f.up(kVK_ANSI_A, 0);
    EXPECT_EQ(f.input->take(), (Calls{"down ffe1", "down 41", "up ffe1", "up 41"}));
    // A key that went down before the window had the keyboard releases nothing.
    f.up(kVK_ANSI_B);
    EXPECT_TRUE(f.input->take().empty());
}

TEST(SessionKeyboard, AKeyWithoutTableEntrySendsNothing) {
    testsupport::TemporaryFolder folder;
    KeyboardFixture f(true);
    // The locale is set again after the directory changes, so that the table is looked up in the
    // empty folder and not kept from the fixture's resources.
    f.keyboard.setResourceDirectory(folder.path());  // no tables at all
    f.keyboard.setCurrentLocale("en_US");
    EXPECT_EQ(f.keyboard.keyboardTableSize(), 0u);
    f.down(kVK_ANSI_A);
    f.up(kVK_ANSI_A);
    // Home is a special key, yet it is silent too: being special does not supply a keysym when the
    // table has none.
    f.down(kVK_Home);
    EXPECT_TRUE(f.input->take().empty());
}

TEST(SessionKeyboard, OtherServersGetTypedText) {
    KeyboardFixture f(false, "de_DE");
    f.down(kVK_ANSI_A, 0, "a", "a");
    f.up(kVK_ANSI_A);
    // The text goes out on key down together with the locale, and the key up adds nothing.
    EXPECT_EQ(f.input->take(), (Calls{"text a de_DE"}));
    f.down(kVK_ANSI_A, kModifierShift, "A", "A");
    f.down(kVK_ANSI_A, kModifierCapsLock, "A", "a");
    // In these cases "up ffea" comes before the text exactly where the typed string differs from
    // the one without modifiers. Shift passes "A" for both, so nothing is released; Caps Lock
    // passes "A" and "a", so the right Option goes up first.
    EXPECT_EQ(f.input->take(), (Calls{"text A de_DE", "up ffea", "text A de_DE"}));
    // Option-e, a dead key: the plain key after releasing the right Option.
    f.down(kVK_ANSI_E, kModifierOption, "", "e");
    // AltGr-q on a German keyboard: the character it makes, not its plain key.
    f.down(kVK_ANSI_Q, kModifierOption, "@", "q");
    // The same key and flag as the dead key above, but this time it types something: the bytes are
    // the UTF-8 form of the euro sign. A non-empty printable result wins over the plain key.
    f.down(kVK_ANSI_E, kModifierOption, "\xe2\x82\xac", "e");
    // Control-c makes a control character: the plain key, with Control held remotely.
    f.down(kVK_ANSI_C, kModifierControl, "\x03", "c");
    // Four key downs give four pairs of release and text. The control character 0x03 itself is not
    // sent; the remote side gets the plain c.
    EXPECT_EQ(f.input->take(),
              (Calls{"up ffea", "text e de_DE", "up ffea", "text @ de_DE", "up ffea",
                     "text \xe2\x82\xac de_DE", "up ffea", "text c de_DE"}));
    // A key that types nothing sends nothing; Home goes through the table.
    f.down(kVK_F13, 0, "", "");
    f.down(kVK_Home);
    f.up(kVK_Home);
    EXPECT_EQ(f.input->take(), (Calls{"down ff50", "up ff50"}));
}

TEST(SessionKeyboard, ObserveModeSendsNoKeys) {
    KeyboardFixture f(true);
    f.keyboard.setInControlMode(false);
    f.flags(kVK_Shift, kModifierShift);
    f.down(kVK_ANSI_A, kModifierShift);
    f.up(kVK_ANSI_A);
    EXPECT_TRUE(f.input->take().empty());
    // Whether an event is one for the keyboard is decided by its type and not by the mode. A key
    // down is still accepted while observing, although nothing is sent for it; type 1 is turned
    // down.
    EXPECT_TRUE(f.keyboard.shouldHandleEvent({kEventTypeKeyDown, kVK_ANSI_A, 0, {}, {}}));
    EXPECT_FALSE(f.keyboard.shouldHandleEvent({1, kVK_ANSI_A, 0, {}, {}}));
}

TEST(SessionKeyboard, LocaleOverlaysReplaceTheBaseEntries) {
    struct Case {
        bool mac;
        std::string locale;
        int keyCode;
        int64_t keysym;
        int64_t shifted;
    };
    // A locale file replaces single entries and leaves the rest of the base table alone, so Return
    // keeps ff0d under fr_FR. An unknown locale such as xx_XX gives the base entries. For other
    // servers de_DE leaves Y as y, since the layout there travels with the text.
    const std::vector<Case> cases{
        {true, "en_US", kVK_ANSI_Y, 'y', 'Y'},  {true, "de_DE", kVK_ANSI_Y, 'z', 'Z'},
        {true, "de_DE", kVK_ANSI_Z, 'y', 'Y'},  {true, "de_DE", kVK_ANSI_Semicolon, 0xf6, 0xd6},
        {false, "de_DE", kVK_ANSI_Y, 'y', 'Y'}, {true, "fr_FR", kVK_ANSI_Q, 'a', 'A'},
        {true, "fr_FR", kVK_ANSI_2, 0xe9, '2'}, {true, "fr_FR", kVK_ANSI_M, ',', '?'},
        {true, "xx_XX", kVK_ANSI_Q, 'q', 'Q'},  {true, "fr_FR", kVK_Return, 0xff0d, 0xff0d}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale + " " + std::to_string(c.keyCode));
        KeyboardFixture f(c.mac, c.locale);
        EXPECT_EQ(f.keyboard.keysymForKeyCode(c.keyCode, false), c.keysym);
        EXPECT_EQ(f.keyboard.keysymForKeyCode(c.keyCode, true), c.shifted);
    }
}

TEST(SessionKeyboard, TheLocaleFollowsTheRemoteOrLocalLayout) {
    KeyboardFixture f(true);
    // The first argument is the remote layout and the second the local one. An empty remote layout
    // lets the local one decide.
    f.keyboard.resetCurrentLocale("", "xkb:de");
    EXPECT_EQ(f.keyboard.currentLocale(), "de_DE");
    EXPECT_EQ(f.keyboard.keysymForKeyCode(kVK_ANSI_Y, false), 'z');
    // A known remote layout wins over the local one: French here, although the local keyboard is
    // German.
    f.keyboard.resetCurrentLocale("com.apple.keylayout.FRENCH", "xkb:de");
    EXPECT_EQ(f.keyboard.currentLocale(), "fr_FR");
    // The variant in parentheses does not keep the layout from being recognised as French.
    f.keyboard.resetCurrentLocale("", "xkb:fr(mac)");
    EXPECT_EQ(f.keyboard.currentLocale(), "fr_FR");
    f.keyboard.resetCurrentLocale("", "xkb:zz");
    EXPECT_EQ(f.keyboard.currentLocale(), "en_US");
    testsupport::TemporaryFolder folder;
    // With an empty resource folder even the known layout xkb:de ends at en_US, so the lookup
    // depends on the files as well as on the name.
    f.keyboard.setResourceDirectory(folder.path());
    f.keyboard.resetCurrentLocale("", "xkb:de");
    EXPECT_EQ(f.keyboard.currentLocale(), "en_US");
}

TEST(SessionKeyboard, RemoteShortcutsUseTheMappingOnlyWhenItEndsInAKeysym) {
    const Array left = keys({"mod_ctrl", "XK_Left"});
    KeyboardFixture f(true);
    // No mapping is set yet, so the sequence passed in is sent as it stands.
    f.keyboard.sendShortcut(&left, 79);
    // The mapping has an entry for 79, but it ends in 0, which does not count as a keysym. The
    // passed sequence is sent a second time.
    f.keyboard.setRemoteHotKeysMapping(json({{"79", keys({"mod_ctrl", 0})}}));
    f.keyboard.sendShortcut(&left, 79);
    // 65361 is ff51, the left arrow, so this entry is complete and replaces the passed sequence,
    // modifier included.
    f.keyboard.setRemoteHotKeysMapping(json({{"79", keys({"mod_alt", 65361})}}));
    f.keyboard.sendShortcut(&left, 79);
    // With neither a mapping for 81 nor a sequence to fall back on, nothing is sent. That is why
    // four calls leave three sequences.
    f.keyboard.sendShortcut(nullptr, 81);
    EXPECT_EQ(f.input->take(), (Calls{"sequence mod_ctrl,XK_Left", "sequence mod_ctrl,XK_Left",
                                      "sequence mod_alt,65361"}));
}

TEST(SessionKeyboard, MalformedRemoteMappingsCountAsAbsent) {
    // Each entry but the kept ones breaks one rule: 33 is not an array, 64 has a fraction inside a
    // nested array, and banana is not a numeric name although its sequence is well formed. The
    // nested array in 79 is allowed because it holds a string and a whole number.
    const Value mapping = json({
        {"32", keys({"mod_ctrl", 5})},
        {"33", Value("not a sequence")},
        {"64", keys({"mod_super", keys({"a", 1.5})})},
        {"79", keys({"mod_ctrl", keys({"x", 7})})},
        {"banana", keys({"a"})},
        {"hotcorners", json({{"wvous-tl-corner", json({{"modifiers", keys({"mod_alt"})}})},
                             {"wvous-tr-corner", json({{"modifiers", Value(3)}})},
                             {"wvous-xx-corner", json({{"modifiers", keys({})}})}})},
    });
    const Dictionary valid = TVORemoteHotKeys::validatedMapping(mapping);
    std::vector<std::string> names;
    for (const auto& [key, value] : valid) names.push_back(key);
    EXPECT_EQ(names, (std::vector<std::string>{"32", "79", "hotcorners"}));
    // Corners are checked one by one, so a bad one does not discard its neighbours. The top left
    // stays; the top right goes because its modifiers are a number, and wvous-xx-corner because
    // its name is not known.
    EXPECT_EQ(valid.at("hotcorners").count(), 1u);
    // The mapping must be a dictionary at the top. An array gives an empty result, not an error.
    EXPECT_TRUE(TVORemoteHotKeys::validatedMapping(Value(keys({"32"}))).empty());
    Array deep = keys({"a"});
    // Wraps the array twenty times, giving 21 levels. Each level is well formed, so the refusal
    // comes from the depth alone, which bounds the recursion on a mapping sent by the remote side.
    for (int i = 0; i < 20; ++i) deep = keys({Value(deep)});
    EXPECT_FALSE(TVORemoteHotKeys::isKeySequence(Value(deep)));

    // A Spotlight entry of the wrong shape falls back to the default.
    KeyboardFixture f(true);
    // The raw mapping goes in here, not the validated copy, so the keyboard has to do the
    // validation itself.
    f.keyboard.setRemoteHotKeysMapping(mapping);
    f.keyboard.hotKeyTriggered("ShortcutSpotlight");
    EXPECT_EQ(f.input->take(), (Calls{"sequence mod_super,XK_space"}));
}

TEST(SessionKeyboard, HotKeyActions) {
    KeyboardFixture mac(true);
    mac.flags(kVK_Control, kModifierControl);
    mac.input->take();
    mac.keyboard.hotKeyTriggered("ShortcutCommandTab");
    // The Control key held for the hot key is released first, or the remote side would see
    // Control-Command-Tab. Command then stays down after the tab, which keeps the remote switcher
    // open.
    EXPECT_EQ(mac.input->take(), (Calls{"up ffe3", "down ffeb", "text tab en_US"}));
    mac.flags(kVK_Control, kModifierControl);  // nothing held is released yet
    // Control is sent as a new press because the hot key released it and cleared the stored flags.
    // Command is not released, since a modifier is still held.
    EXPECT_EQ(mac.input->take(), (Calls{"down ffe3"}));
    mac.flags(kVK_Control, 0);  // Control first, then the held Command of the switch
    EXPECT_EQ(mac.input->take(), (Calls{"up ffe3", "up ffeb"}));
    EXPECT_FALSE(mac.keyboard.usingCommandTabShortcut());

    mac.keyboard.hotKeyTriggered("ShortcutLogOutUser");
    // The log-out shortcut only opens the confirmation. The Enter that answers it is scheduled for
    // 0.9 seconds later, so it must not appear in this record.
    EXPECT_EQ(mac.input->take(), (Calls{"sequence mod_super,mod_shift,q"}));
    ASSERT_EQ(mac.delayed.size(), 1u);
    EXPECT_DOUBLE_EQ(mac.delayed[0].seconds, 0.9);
    mac.delayed[0].action();
    EXPECT_EQ(mac.input->take(), (Calls{"text enter en_US"}));

    KeyboardFixture other(false);
    other.keyboard.hotKeyTriggered("ShortcutLogOutUser");
    other.keyboard.hotKeyTriggered("ShortcutBackslash");
    other.keyboard.hotKeyTriggered("ShortcutMissionControl");
    // Another server gets Command-L around a typed l instead of the Mac sequence. Mission Control
    // has no mapping here, so its default sequence is sent.
    EXPECT_EQ(other.input->take(), (Calls{"down ffeb", "text l en_US", "up ffeb", "text \\ en_US",
                                          "sequence mod_ctrl,XK_Up"}));
    // Two strings stand for keys: a newline is sent as enter and exactly four spaces as tab. Other
    // text, like the x, passes unchanged.
    other.keyboard.sendKey("\n");
    other.keyboard.sendKey("    ");
    other.keyboard.sendKey("x");
    EXPECT_EQ(other.input->take(), (Calls{"text enter en_US", "text tab en_US", "text x en_US"}));
}

TEST(SessionKeyboard, HotCornersMoveThePointerUnlessItIsThere) {
    KeyboardFixture f(true);
    f.keyboard.setRemoteHotKeysMapping(json(
        {{"hotcorners", json({{"wvous-br-corner", json({{"modifiers", keys({"mod_alt"})}})}})}}));
    // The pointer starts in the top left, so corner 1 has nowhere to move and schedules nothing.
    // The value 3 schedules nothing either.
    f.input->position = {0, 0};
    f.keyboard.performScreenEdgeGestureAtCorner(1);
    f.keyboard.performScreenEdgeGestureAtCorner(3);
    EXPECT_TRUE(f.delayed.empty());
    f.keyboard.performScreenEdgeGestureAtCorner(2);
    f.keyboard.performScreenEdgeGestureAtCorner(8);
    // An assertion, not an expectation, because the next lines index both entries.
    ASSERT_EQ(f.delayed.size(), 2u);
    EXPECT_EQ(f.delayed[0].seconds, 0.0);
    // The bottom right corner has modifiers in the mapping and waits half a second; the top right
    // has none and is scheduled with no delay.
    EXPECT_EQ(f.delayed[1].seconds, 0.5);
    for (auto& d : f.delayed) d.action();
    EXPECT_EQ(f.input->take(), (Calls{"move 800,0", "move 800,600"}));
}

TEST(SessionHotKeyCenter, StoredCombinationsRegisterAndMatch) {
    testsupport::TemporaryFolder folder;
    // The defaults live in the temporary folder, so the test neither reads nor changes the
    // settings of the user running it.
    platform::UserDefaults defaults(folder.path() + "/defaults.plist");
    defaults.setObject("ShortcutCtrlAltDel",
                       json({{"keyCode", Value(static_cast<int>(kVK_ForwardDelete))},
                             {"modifierFlags", Value(kModifierControl | kModifierOption)}}));
    defaults.setObject("ShortcutBackslash", json({{"keyCode", Value(300)}}));  // no such key
    defaults.setObject("ShortcutSpotlight", Value("space"));
    KeyboardFixture f(false);
    TVOHotKeyCenter center;
    f.keyboard.registerShortcuts(center, defaults);
    // Of the three stored values one registers. The key code 300 and the plain string are skipped
    // without stopping the others.
    EXPECT_EQ(center.count(), 1u);
    // All stored modifiers must be held: Control alone does not match Control-Option. Caps Lock is
    // ignored in the comparison, so leaving it on does not disable the hot keys.
    EXPECT_FALSE(center.keyPressed(kVK_ForwardDelete, kModifierControl));
    EXPECT_TRUE(center.keyPressed(kVK_ForwardDelete,
                                  kModifierControl | kModifierOption | kModifierCapsLock));
    EXPECT_EQ(f.input->take(),
              (Calls{"down ffe3", "down ffe9", "down ffff", "up ffff", "up ffe9", "up ffe3"}));
    // The release belongs to the hot key only once, after a press that matched. The second call
    // finds nothing pressed and leaves the event to others.
    EXPECT_TRUE(center.keyReleased(kVK_ForwardDelete));
    EXPECT_FALSE(center.keyReleased(kVK_ForwardDelete));
    f.keyboard.unregisterShortcuts(center);
    EXPECT_EQ(center.count(), 0u);
}

TEST(SessionKeyCodeTable, PhysicalKeysAndQtKeys) {
    struct Case {
        uint32_t scanCode;
        int qtKey;
        int keyCode;
    };
    // A nonzero scan code decides by position and the Qt key is the fallback. This matters for
    // German: scan code 29 must give the Y position, which the de_DE table turns into z. Going by
    // the Qt key Z would give the Z position, and the table would turn that into y.
    const std::vector<Case> cases{
        {38, Qt::Key_A, kVK_ANSI_A},      // X keycode 38 is evdev 30
        {29, Qt::Key_Z, kVK_ANSI_Y},      // German layout: the Y position types z
        {52, Qt::Key_Y, kVK_ANSI_Z},      //
        {9, Qt::Key_Escape, kVK_Escape},  //
        {110, Qt::Key_Home, kVK_Home},    //
        {71, Qt::Key_F5, kVK_F5},         //
        {50, Qt::Key_Shift, kVK_Shift},   //
        {108, Qt::Key_AltGr, kVK_RightOption},
        {133, Qt::Key_Meta, kVK_Command},  //
        {0, Qt::Key_Q, kVK_ANSI_Q},        // offscreen: the Qt key decides
        {0, Qt::Key_Return, kVK_Return},   //
        {0, Qt::Key_F12, kVK_F12},         //
        {0, Qt::Key_Exclam, kVK_ANSI_1},   //
        {0, Qt::Key_Menu, kNoKeyCode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.scanCode) + " " + std::to_string(c.qtKey));
        EXPECT_EQ(TVOKeyCodeTable::macKeyCodeForKey(c.scanCode, c.qtKey), c.keyCode);
    }
    // Qt's Meta modifier becomes Command, in line with the Meta key above.
    EXPECT_EQ(TVOKeyCodeTable::modifierFlagsForQtModifiers(Qt::ShiftModifier | Qt::MetaModifier),
              kModifierShift | kModifierCommand);
    EXPECT_FALSE(TVOKeyCombo::fromDictionary(json({{"keyCode", Value(-1)}})));
    // The key code must be stored as a number; a string holding digits is not converted.
    EXPECT_FALSE(TVOKeyCombo::fromDictionary(json({{"keyCode", Value("12")}})));
    const auto combo = TVOKeyCombo::fromDictionary(
        json({{"keyCode", Value(48)}, {"modifierFlags", Value(kModifierCommand | 0x100)}}));
    ASSERT_TRUE(combo);
    // The extra bit 0x100 is no modifier the combination knows and is masked out. Kept, it would
    // stop the stored flags from ever equalling those of a key press.
    EXPECT_EQ(combo->modifierFlags, kModifierCommand);
}

TEST(SessionKeyEventTranslator, ModifierKeysBecomeFlagsChangedWithTheFlagsAfterThem) {
    struct Step {
        QEvent::Type qtType;
        int qtKey;
        uint32_t scanCode;
        uint32_t nativeState;
        const char* text;
        bool repeat;
        int type;  // 0: nothing comes out
        int keyCode;
        uint64_t flags;
    };
    const auto press = QEvent::KeyPress;
    const auto release = QEvent::KeyRelease;
    // The steps share one translator and build on each other, so their order matters. Releasing
    // the left Shift keeps the Shift flag because the right one is still down; it clears with the
    // second release. For Caps Lock the native state, 2 when locked, is the state before the
    // event: a press at 0 locks, a press at 2 unlocks.
    const std::vector<Step> steps{
        {press, Qt::Key_Shift, 50, 0, "", false, kEventTypeFlagsChanged, kVK_Shift, kModifierShift},
        {press, Qt::Key_Shift, 62, 0, "", false, kEventTypeFlagsChanged, kVK_RightShift,
         kModifierShift},
        {release, Qt::Key_Shift, 50, 0, "", false, kEventTypeFlagsChanged, kVK_Shift,
         kModifierShift},
        {press, Qt::Key_A, 38, 0, "A", false, kEventTypeKeyDown, kVK_ANSI_A, kModifierShift},
        // A held key repeats its key down only.
        {release, Qt::Key_A, 38, 0, "A", true, 0, 0, 0},
        {press, Qt::Key_A, 38, 0, "A", true, kEventTypeKeyDown, kVK_ANSI_A, kModifierShift},
        {release, Qt::Key_A, 38, 0, "A", false, kEventTypeKeyUp, kVK_ANSI_A, kModifierShift},
        {release, Qt::Key_Shift, 62, 0, "", false, kEventTypeFlagsChanged, kVK_RightShift, 0},
        // Caps Lock locks on its first press and unlocks on its second.
        {press, Qt::Key_CapsLock, 66, 0, "", false, kEventTypeFlagsChanged, kVK_CapsLock,
         kModifierCapsLock},
        {release, Qt::Key_CapsLock, 66, 2, "", false, kEventTypeFlagsChanged, kVK_CapsLock,
         kModifierCapsLock},
        {press, Qt::Key_CapsLock, 66, 2, "", false, kEventTypeFlagsChanged, kVK_CapsLock, 0},
        {press, Qt::Key_Menu, 0, 0, "", false, 0, 0, 0},
    };
    TVOKeyEventTranslator translator;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const Step& step = steps[i];
        // The event claims no Qt modifiers at all, so the expected flags can only come from what
        // the translator tracked and from the native state.
        const QKeyEvent event(step.qtType, step.qtKey, Qt::NoModifier, step.scanCode, 0,
                              step.nativeState, QString::fromUtf8(step.text), step.repeat);
        const auto translated = translator.translate(event);
        if (step.type == 0) {
            EXPECT_FALSE(translated);
            continue;
        }
        // Stops the test before the dereferences below if no event came out.
        ASSERT_TRUE(translated);
        EXPECT_EQ(translated->type, step.type);
        EXPECT_EQ(translated->keyCode, step.keyCode);
        EXPECT_EQ(translated->modifierFlags, step.flags);
    }
    // Without a layout the Qt key gives the characters.
    const auto a = translator.translate(QKeyEvent(press, Qt::Key_A, Qt::NoModifier, 38, 0, 0, "a"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->characters, "a");
    EXPECT_EQ(a->charactersIgnoringModifiers, "a");
}
