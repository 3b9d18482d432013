// Pointer and key input over the scripted server: events that change nothing are not sent,
// clicks press and release, positions are clamped and scaled, Apple servers get middle and
// right swapped, key sequences nest and release in reverse, table loops and fans stop, and
// the platform of the tables follows the server's version.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/velmora/input/InputSessionSupport.h"
#include "tests/velmora/input/InputTestEnvironment.h"
#include "velmora/input/VncKeyboardMapping.h"

using namespace velmora;
using namespace inputtest;
using namespace testsupport;
using platform::Array;

// Registered while the program's statics are initialised, so gtest runs its SetUp before the first
// test. overrideFolder() reads $XDG_DATA_HOME at each call and therefore gives the private folder
// only from inside a test.
INPUT_TEST_ENVIRONMENT;

namespace {

constexpr int64_t kShift = 0xffe1, kControl = 0xffe3;

// The ASSERT leaves only this helper, not the test that called it. The script has to finish first,
// since failure() is complete only then.
void expectScriptPassed(Session& s) {
    ASSERT_TRUE(s.server.waitFinished());
    EXPECT_EQ(s.server.failure(), "") << s.delegate->transcript();
}

}  // namespace

// Five steps give four events, because the repeated move adds none. Were it sent, a second (0, 10,
// 20) would arrive where (1, 10, 20) is expected and the script would fail at event 1.
TEST(VncClientInput, MovesThatChangeNothingAreNotSentAndAClickPressesAndReleases) {
    Session s;
    connected38(s.server);
    expectEventsOfType(s.server, 5,
                       {pointerEvent(0, 10, 20), pointerEvent(1, 10, 20), pointerEvent(0, 10, 20),
                        pointerEvent(0, 99, 98)});
    s.start();
    ASSERT_TRUE(s.waitUntilInitialised());
    s.client->moveMousePointerTo({10, 20});
    s.client->moveMousePointerTo({10, 20});
    s.client->mouseClickWithButtons(1);
    s.client->moveMousePointerTo({99, 98});
    expectScriptPassed(s);
    EXPECT_TRUE(s.delegate->waitFor("cursor 99,98"));
    EXPECT_EQ(s.client->mousePosition().x, 99);
    EXPECT_EQ(s.client->downMouseButtons(), 0);
    auto lines = s.delegate->lines();
    // One line for two moves and a click at the same place: neither the repeated move nor the
    // press and release reports the cursor again.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "cursor 10,20"), 1)
        << s.delegate->transcript();
}

// The upper bound is the screen size itself, so 1000 becomes 640, not 639. With scaling 2, 5000 is
// clamped to 640 and then halved to 320; halving first would give 2500 and send 640. The fraction
// is dropped: 301 / 2 is sent as 150.
TEST(VncClientInput, PositionsAreClampedToTheScreenThenScaled) {
    struct Case {
        double scaling;
        VncPoint point;
        Bytes sent;
    } cases[] = {
        {1.0, {-5, 10}, pointerEvent(0, 0, 10)},
        {1.0, {1000, 900}, pointerEvent(0, 640, 480)},
        {2.0, {301, 200}, pointerEvent(0, 150, 100)},
        {2.0, {5000, 5000}, pointerEvent(0, 320, 240)},
    };
    for (const auto& c : cases) {
        Session s;
        connected38(s.server);
        expectEventsOfType(s.server, 5, {c.sent});
        s.start([&](VncClient& client) { client.setDesktopScaling(c.scaling); });
        ASSERT_TRUE(s.waitUntilInitialised());
        s.client->moveMousePointerTo(c.point);
        expectScriptPassed(s);
    }
}

// Bits 2 and 4 change places on the wire and bit 1 stays, so mask 3 (1 + 2) goes out as 5 (1 + 4).
// Each mask differs from the one before it, so none is dropped as a change of nothing.
TEST(VncClientInput, AppleServersGetMiddleAndRightSwapped) {
    const std::vector<int32_t> masks = {2, 4, 3, 1};
    for (bool apple : {true, false}) {
        Session s;
        std::vector<Bytes> sent;
        if (apple) {
            appleNoneHandshake(s.server, 1ull << 40);
            for (uint8_t wire : {4, 2, 5, 1}) sent.push_back(pointerEvent(wire, 0, 0));
        } else {
            connected38(s.server);
            for (int32_t mask : masks) sent.push_back(pointerEvent(uint8_t(mask), 0, 0));
        }
        expectEventsOfType(s.server, 5, sent);
        s.start([&](VncClient& client) { client.setUseAppleSessionSelection(apple); });
        ASSERT_TRUE(s.waitUntilInitialised());
        for (int32_t mask : masks) s.client->setMouseButtons(mask);
        expectScriptPassed(s);
        EXPECT_EQ(s.client->adjustedMouseButtonBitField(2), apple ? 4u : 2u);
    }
}

TEST(VncClientInput, KeyEventsAndSequencesGoOutInOrder) {
    // The tests of this program share one override folder, so tables left by another test are
    // removed before these are written.
    std::filesystem::remove_all(DataHomeEnvironment::overrideFolder());
    Array many;
    for (int k = 1; k <= 300; ++k) many.push_back(k);
    platform::Dictionary xx;
    xx["loop"] = "loop";         // a → "a"
    xx["ping"] = Array{"pong"};  // a → b → a
    xx["pong"] = Array{"ping"};
    // fan → 40 × fan: each level multiplies the look-ups by 40 (40^8 in all, unbounded).
    xx["fan"] = Array(40, platform::Value("fan"));
    xx["d"] = 0x64;
    // Shift stays down around the loop, which adds no key: Shift down, e down, e up, Shift up.
    xx["E"] = Array{kShift, "loop", 0x65};
    xx["many"] = many;
    // The table is called "xx" but the keys are sent for "xx_XX", so this also needs the look-up
    // to reach the table of the language alone.
    writeTables(DataHomeEnvironment::overrideFolder(), {{"xx", xx}});
    std::vector<Bytes> sent = {keyEvent(true, 0x1234), keyEvent(false, 0x01000000 + 0x20ac),
                               // [Control, [Shift, X]]
                               keyEvent(true, kControl), keyEvent(true, kShift),
                               keyEvent(true, 'X'), keyEvent(false, 'X'), keyEvent(false, kShift),
                               keyEvent(false, kControl),
                               // the loops and the fan type nothing; then d, then E
                               // around its loop
                               keyEvent(true, 'd'), keyEvent(false, 'd'), keyEvent(true, kShift),
                               keyEvent(true, 'e'), keyEvent(false, 'e'), keyEvent(false, kShift)};
    // The 300 keys of "many" are cut off after kMaxKeySequencePresses. The keys that were pressed
    // are all held until the last one is down, then released from the last to the first.
    for (int k = 1; k <= VncClient::kMaxKeySequencePresses; ++k) sent.push_back(keyEvent(true, k));
    for (int k = VncClient::kMaxKeySequencePresses; k >= 1; --k) sent.push_back(keyEvent(false, k));
    sent.push_back(keyEvent(true, 'z'));

    Session s;
    connected38(s.server);
    expectEventsOfType(s.server, 4, sent);
    s.start();
    ASSERT_TRUE(s.waitUntilInitialised());
    s.client->sendKeyDown(0x1234);
    s.client->sendKeyUp(0x01000000 + 0x20ac);
    s.client->sendKeySequence({kControl, Array{kShift, int64_t('X')}}, "xx_XX");
    for (const char* key : {"loop", "ping", "fan", "d", "E", "many", "not in any table"})
        s.client->sendKeyString(key, "xx_XX");
    // Marks the end of the script: had a loop, the fan or the unknown name typed anything, that
    // event would be compared with an expected one and fail before this key.
    s.client->sendKeyDown('z');
    expectScriptPassed(s);
    std::filesystem::remove_all(DataHomeEnvironment::overrideFolder());
}

TEST(VncClientInput, KeyNamesAreTheirKeysWhateverTheTables) {
    std::filesystem::remove_all(DataHomeEnvironment::overrideFolder());
    // The table maps "enter" to 0x61, yet 0xFF0D is expected below: a key name wins over a table
    // entry of the same name.
    writeTables(DataHomeEnvironment::overrideFolder(), {{"xx_XX", {{"enter", 0x61}}}});
    Session s;
    connected38(s.server);
    std::vector<Bytes> sent;
    // In the order of the names sent below; XK_Right comes before XK_Up, hence 0xFF53 before
    // 0xFF52.
    for (int64_t keysym : {0xFF0D, 0xFF09, 0x20, 0xFF51, 0xFF53, 0xFF52, 0xFF54}) {
        sent.push_back(keyEvent(true, keysym));
        sent.push_back(keyEvent(false, keysym));
    }
    // Ctrl-Shift-Super-Left pressed in order and released in reverse.
    for (int64_t keysym : {0xFFE3, 0xFFE1, 0xFFEB, 0xFF51}) sent.push_back(keyEvent(true, keysym));
    for (int64_t keysym : {0xFF51, 0xFFEB, 0xFFE1, 0xFFE3}) sent.push_back(keyEvent(false, keysym));
    expectEventsOfType(s.server, 4, sent);
    s.start();
    ASSERT_TRUE(s.waitUntilInitialised());
    for (const char* name : {"enter", "tab", "XK_space", "XK_Left", "XK_Right", "XK_Up", "XK_Down"})
        s.client->sendKeyString(name, "xx_XX");
    s.client->sendKeySequence(Array{platform::Value("mod_ctrl"), platform::Value("mod_shift"),
                                    platform::Value("mod_super"), platform::Value("XK_Left")},
                              "xx_XX");
    expectScriptPassed(s);
    std::filesystem::remove_all(DataHomeEnvironment::overrideFolder());
}

TEST(VncClientInput, TablesFollowThePlatformOfTheServersVersion) {
    std::filesystem::remove_all(DataHomeEnvironment::overrideFolder());
    // There is no plain "xx_XX" table, so "m" can only come from a platform table, and its two
    // values tell which one was used.
    writeTables(DataHomeEnvironment::overrideFolder(),
                {{"xx_XX_mac", {{"m", 0x6d}}}, {"xx_XX_win", {{"m", 0x77}}}});
    for (const char* version : {"RFB 003.889\n", "RFB 003.008\n"}) {
        const bool mac = std::string(version) == "RFB 003.889\n";
        Session s;
        // The client answers 3.8 to both versions, so the choice of table depends on what the
        // server announced, not on what was agreed.
        connected38(s.server, version);
        expectEventsOfType(s.server, 4, {keyEvent(true, mac ? 0x6d : 0x77)});
        s.start();
        ASSERT_TRUE(s.waitUntilInitialised());
        s.client->sendKeyString("m", "xx_XX");
        expectScriptPassed(s);
    }
    std::filesystem::remove_all(DataHomeEnvironment::overrideFolder());
}
