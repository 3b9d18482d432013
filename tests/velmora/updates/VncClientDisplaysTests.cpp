// Apple's displays against the scripted server: the lists of 1101 and 1105 with hostile
// values, the shown display and the desktop scaling as the server receives them, and the
// screen size of a 3.889 server, which comes only with its display information.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "tests/support/ApplePasteboardServer.h"
#include "tests/support/PeerReadyLimit.h"
#include "tests/velmora/updates/UpdatesTestSupport.h"

namespace vnc_client_displays_tests {

using namespace velmora;
using namespace testsupport;
using namespace updatestest;

namespace {

// Copies the bits of the double unchanged and sends them most significant byte first. 0.5, for
// example, becomes 3F E0 followed by six zero bytes, the same form the scaling message is checked
// against further down.
Bytes be64f(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return be64(bits);
}

// One 28-byte entry of 1101.
Bytes displayInfo(uint32_t id, int16_t width, int16_t height) {
    // The sizes are signed here so that a test can send a negative one: the cast keeps the bit
    // pattern, and -5 goes out as 0xFFFB. The fields add up to 4 + 2 + 2 + 4 + 16 bytes.
    return cat({be32(id), be16(uint16_t(width)), be16(uint16_t(height)), be32(0), pixelFormat32()});
}

// The rectangle header is all zeros apart from the encoding; the size of the whole screen travels
// in the body. The count is taken from the entries, so here it always agrees with the data, unlike
// in displayInfo2Rect.
Bytes displayInfoRect(uint16_t width, uint16_t height, std::vector<Bytes> entries) {
    Bytes out = cat({rectHeader(0, 0, 0, 0, kVncPseudoEncodingAppleDisplayInfo), be16(width),
                     be16(height), be32(0), be16(uint16_t(entries.size()))});
    for (const auto& e : entries) out.insert(out.end(), e.begin(), e.end());
    return out;
}

// The order is that of the wire: top, left, bottom, right, as edges and not as a size. {0, 80, 40,
// 160} is therefore a display 80 wide and 40 high whose left edge is at x = 80.
struct Bounds {
    int16_t top, left, bottom, right;
};

// One 56-byte entry of 1105.
Bytes displayInfo2(double pxPerPt, double scale, uint32_t id, Bounds pt, Bounds px) {
    // Two doubles, the identifier, eight 16-bit edges, four spare bytes and the pixel format: 8 +
    // 8 + 4 + 16 + 4 + 16 = 56. The table below relies on this size to cut an entry in the middle.
    return cat({be64f(pxPerPt), be64f(scale), be32(id), be16(uint16_t(pt.top)),
                be16(uint16_t(pt.left)), be16(uint16_t(pt.bottom)), be16(uint16_t(pt.right)),
                be16(uint16_t(px.top)), be16(uint16_t(px.left)), be16(uint16_t(px.bottom)),
                be16(uint16_t(px.right)), be32(0), pixelFormat32()});
}

// 1105 with `count` in its header and the entries given; `length` overrides the block length.
Bytes displayInfo2Rect(uint16_t width, uint16_t height, uint16_t count, std::vector<Bytes> entries,
                       std::optional<uint16_t> length = {}) {
    // The fixed part before the entries is 20 bytes: five 16-bit values, two 32-bit ones and the
    // count. The count is the caller's and may promise more entries than follow.
    Bytes block =
        cat({be16(1), be16(2), be16(3), be16(width), be16(height), be32(4), be32(5), be16(count)});
    for (const auto& e : entries) block.insert(block.end(), e.begin(), e.end());
    // The resize comes before the length is written, so the length field matches the bytes really
    // sent even for a cut block. The stream stays in step, and only the contents are inconsistent
    // with the count. A length above the block's own size would pad it with zeros.
    if (length) block.resize(*length);
    return cat({rectHeader(0, 0, 0, 0, kVncPseudoEncodingAppleDisplayInfo2),
                be16(uint16_t(block.size())), block});
}

// Polls every 10 ms for state that the session's threads change without a delegate line to wait
// for. The predicate runs on the test's thread.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds timeout = testsupport::kPeerReadyLimit) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline catches a change that came during the final sleep, and
    // makes a zero timeout still test once.
    return done();
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInfinity = std::numeric_limits<double>::infinity();

}  // namespace

// The three entries are 30 x 20 = 600 pixels, 40 x 10 = 400, and one with a negative width that
// counts as no area. 600 is thus the number of drawn pixels that ends the first full screen,
// although the whole screen has 70 x 20 = 1400.
TEST(VncClientDisplays, TwoDisplaysOf1101AndThePixelCountThatEndsTheFirstFullScreen) {
    Session s;
    connectedApple(s.server, 64, 48);
    s.server.step("first request", awaitMessage(3, updateRequest(false, 64, 48)));
    s.server.sendBytes(update(1, {displayInfoRect(70, 20,
                                                  {displayInfo(1, 30, 20), displayInfo(2, 40, 10),
                                                   displayInfo(3, -5, 100)})}));
    // The new size must bring a full, not incremental, request for 70 x 20 before the script sends
    // any pixels.
    s.server.step("full request", awaitMessage(3, updateRequest(false, 70, 20)));
    // 600 pixels, as many as the largest display has, far from the bottom-right corner.
    s.server.sendBytes(update(1, {rawRect32(0, 0, 30, 20, 0x445566)}));
    s.start();
    ASSERT_TRUE(s.delegate->waitFor("resolution 70x20")) << s.delegate->transcript();
    auto displays = s.client->attachedDisplays();
    ASSERT_EQ(displays.size(), 3u);
    EXPECT_EQ(displays[0].displayId(), 1u);
    EXPECT_EQ(displays[0].resolution(), (VncSize{30, 20}));
    EXPECT_EQ(displays[1].resolution(), (VncSize{40, 10}));
    // The bad width is clamped to 0, but the entry itself stays in the list and keeps its height,
    // which is why three displays are counted above.
    EXPECT_EQ(displays[2].resolution(), (VncSize{0, 100})) << "a negative width is none";
    // 1101 carries neither a position nor a scale, so the bounds stay empty and the scale is 1.
    // For the same reason it does not count as full layout information, even with displays in the
    // list.
    EXPECT_EQ(displays[0].relativeBounds(), VncRect{});
    EXPECT_EQ(displays[0].pixelsPerPoint(), 1.0);
    EXPECT_EQ(displays[0].underlyingDisplayInfo().px_width, 30);
    EXPECT_FALSE(displays[0].hasMenuBar());
    EXPECT_FALSE(s.client->receivedFullDisplayLayoutInformation());
    ASSERT_TRUE(s.delegate->waitFor("fullscreen")) << s.delegate->transcript();
    EXPECT_EQ(s.server.failure(), "");
}

// One row of the table: the rectangle to send and what the client must report afterwards. The
// defaults expected when nothing usable arrives are 0 displays and 1.0 for both scales.
struct Info2Case {
    std::string name;
    Bytes rect;
    size_t displays;
    double desktopScaling;
    double pixelsPerPt;
    std::string resolution;  // the delegate's line, or empty when the size stays
};

// GoogleTest prints a parameter with this operator, so a failing row shows its name instead of a
// dump of its bytes.
std::ostream& operator<<(std::ostream& out, const Info2Case& c) {
    return out << c.name;
}

class VncClientDisplayInfo2 : public ::testing::TestWithParam<Info2Case> {};

TEST_P(VncClientDisplayInfo2, TakesWhatIsSaneAndNothingElse) {
    const Info2Case& c = GetParam();
    Session s;
    connectedApple(s.server, 64, 48);
    s.server.step("first request", awaitMessage(3, updateRequest(false, 64, 48)));
    // The bell follows in the same send. It is recognised only if the client consumed exactly the
    // length of the block, so it proves that even a cut or short block leaves the stream in step.
    s.server.sendBytes(cat({update(1, {c.rect}), {2}}));
    s.start();
    ASSERT_TRUE(s.delegate->waitFor("bell")) << s.delegate->transcript();
    if (!c.resolution.empty()) {
        EXPECT_TRUE(s.delegate->waitFor(c.resolution)) << s.delegate->transcript();
    }
    EXPECT_FALSE(s.delegate->has("error")) << s.delegate->transcript();
    EXPECT_EQ(s.client->attachedDisplays().size(), c.displays);
    EXPECT_EQ(s.client->desktopScaling(), c.desktopScaling);
    EXPECT_EQ(s.client->pixelsPerPt(), c.pixelsPerPt);
    // 1105 counts as full layout information only when at least one entry was usable; the short
    // block leaves it false.
    EXPECT_EQ(s.client->receivedFullDisplayLayoutInformation(), c.displays > 0);
}

// In these rows the pixels per point are the product of an entry's two scales, and the resolution
// is the screen divided by it: 2.0 x 0.5 = 1.0 leaves 1440 x 900, while 1.0 x 2.0 = 2.0 turns 100
// x 50 into 50 x 25. The desktop scaling is the second scale, but not above 1. Each unusable scale
// is replaced on its own: 1e300 and 1e-300 would multiply to about 1, and only the desktop scaling
// shows the replacement. The cut row holds 20 + 56 + 30 bytes, one whole entry and part of
// another.
INSTANTIATE_TEST_SUITE_P(
    Table, VncClientDisplayInfo2,
    ::testing::Values(
        Info2Case{
            "ARetinaDisplayShownAtHalfScale",
            displayInfo2Rect(1440, 900, 1,
                             {displayInfo2(2.0, 0.5, 7, {0, 0, 900, 1440}, {0, 0, 900, 1440})}),
            1, 0.5, 1.0, "resolution 1440x900"},
        Info2Case{"ScalesAboveOneLeaveTheDesktopUnscaled",
                  displayInfo2Rect(100, 50, 2,
                                   {displayInfo2(1.0, 2.0, 1, {0, 0, 50, 50}, {0, 0, 50, 50}),
                                    displayInfo2(1.0, 2.0, 2, {0, 50, 50, 100}, {0, 50, 50, 100})}),
                  2, 1.0, 2.0, "resolution 50x25"},
        Info2Case{"NotANumberCountsAsOne",
                  displayInfo2Rect(80, 40, 1,
                                   {displayInfo2(kNaN, kNaN, 1, {0, 0, 40, 80}, {0, 0, 40, 80})}),
                  1, 1.0, 1.0, "resolution 80x40"},
        Info2Case{"InfinityCountsAsOne",
                  displayInfo2Rect(80, 40, 1,
                                   {displayInfo2(kInfinity, -kInfinity, 1, {0, 0, 40, 80},
                                                 {0, 0, 40, 80})}),
                  1, 1.0, 1.0, "resolution 80x40"},
        Info2Case{"ZeroAndNegativeCountAsOne",
                  displayInfo2Rect(80, 40, 1,
                                   {displayInfo2(0.0, -0.5, 1, {0, 0, 40, 80}, {0, 0, 40, 80})}),
                  1, 1.0, 1.0, "resolution 80x40"},
        Info2Case{
            "AbsurdlyLargeCountsAsOne",
            displayInfo2Rect(80, 40, 1,
                             {displayInfo2(1e300, 1e-300, 1, {0, 0, 40, 80}, {0, 0, 40, 80})}),
            1, 1.0, 1.0, "resolution 80x40"},
        Info2Case{"ACountBeyondTheDataUsesTheEntriesPresent",
                  displayInfo2Rect(80, 40, 5,
                                   {displayInfo2(1.0, 1.0, 1, {0, 0, 40, 80}, {0, 0, 40, 80}),
                                    displayInfo2(1.0, 1.0, 2, {0, 80, 40, 160}, {0, 80, 40, 160})}),
                  2, 1.0, 1.0, "resolution 80x40"},
        Info2Case{"AnEntryCutByTheLengthIsNotUsed",
                  displayInfo2Rect(80, 40, 2,
                                   {displayInfo2(1.0, 1.0, 1, {0, 0, 40, 80}, {0, 0, 40, 80}),
                                    displayInfo2(1.0, 1.0, 2, {0, 80, 40, 160}, {0, 80, 40, 160})},
                                   20 + 56 + 30),
                  1, 1.0, 1.0, "resolution 80x40"},
        Info2Case{"AShortBlockIsIgnored", displayInfo2Rect(80, 40, 1, {}, 12), 0, 1.0, 1.0, ""}),
    [](const auto& info) { return info.param.name; });

// The size comes from differences of signed edges: 0 - (-1440) = 1440 wide and 800 - (-100) = 900
// high. Read as unsigned, the left edge would land far to the right. Only the point bounds are
// set, so the resolution expected here follows from them too.
TEST(VncClientDisplays, ADisplayLeftOfTheMainOneKeepsItsNegativeOrigin) {
    VncAppleDisplayInfo2 info;
    info.px_per_pt = 2.0;
    info.viewer_scale = 0.5;
    info.display_id = 4;
    info.pt_top = -100;
    info.pt_left = -1440;
    info.pt_bottom = 800;
    info.pt_right = 0;
    VncDisplay display(info);
    EXPECT_EQ(display.relativeBounds(), (VncRect{-1440, -100, 1440, 900}));
    EXPECT_EQ(display.resolution(), (VncSize{1440, 900}));
    EXPECT_FALSE(display.hasMenuBar());
    EXPECT_EQ(display.description(), "<VncDisplay> id:4 bounds:{{-1440, -100}, {1440, 900}}");
}

// What the server receives when the host chooses displays and scaling.
TEST(VncClientDisplays, SelectionAndScalingMessages) {
    Session s;
    connectedApple(s.server, 64, 48);
    s.server.step("first request", awaitMessage(3, updateRequest(false, 64, 48)));
    s.server.sendBytes(
        update(1, {displayInfo2Rect(
                      160, 40, 2,
                      {displayInfo2(1.0, 1.0, 1, {0, 0, 40, 80}, {0, 0, 40, 80}),
                       displayInfo2(1.0, 1.0, 0x01020304, {0, 80, 40, 160}, {0, 80, 40, 160})})}));
    // Display 2 has an identifier with four different bytes, so a wrong byte order in the message
    // would show. Selecting all displays sets the second byte to 1 and sends 0xFFFFFFFF as the
    // identifier.
    s.server.step("select", awaitMessage(13, exactly({13, 0, 0, 0, 1, 2, 3, 4})));
    s.server.step("all", awaitMessage(13, exactly({13, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF})));
    s.server.step("scaling", awaitMessage(8, exactly({0x08, 0x00, 0x3F, 0xE0, 0, 0, 0, 0, 0, 0})));
    // Looks at whatever still arrives until 700 ms pass without a message. Other message types are
    // allowed; only another selection fails the step.
    s.server.step("nothing for a stranger", [](ScriptedConnection& c, std::string& failure) {
        Bytes message;
        while (readClientMessage(c, message, 700ms)) {
            if (message[0] == 13) {
                failure = "a display outside the list was selected";
                return false;
            }
        }
        return true;
    });
    s.start();
    ASSERT_TRUE(s.delegate->waitFor("resolution 160x40")) << s.delegate->transcript();
    // The list is polled for on its own, since the resolution line does not say that both displays
    // can be read yet.
    ASSERT_TRUE(eventually([&] { return s.client->attachedDisplays().size() == 2; }));
    const auto displays = s.client->attachedDisplays();
    EXPECT_TRUE(displays[0].hasMenuBar());
    s.client->setActiveDisplay(displays[1]);
    // The script expects its messages in a fixed order; the pauses let each one go out before the
    // next change is made.
    std::this_thread::sleep_for(100ms);
    s.client->setActiveDisplay(std::nullopt);
    std::this_thread::sleep_for(100ms);
    s.client->setDesktopScaling(0.5);
    std::this_thread::sleep_for(100ms);
    // Identifier 99 is in no list the server sent, so choosing it must send nothing. The last step
    // of the script checks that.
    VncAppleDisplayInfo2 stranger;
    stranger.display_id = 99;
    s.client->setActiveDisplay(VncDisplay(stranger));
    ASSERT_TRUE(s.server.waitFinished());
    EXPECT_EQ(s.server.failure(), "");
    // The frame is given by the edges in the list, left 80 to right 160. Without a display there
    // is no frame, and the result is an empty rectangle, not the whole screen.
    EXPECT_EQ(s.client->frameForDisplay(displays[1]), (VncRect{80, 0, 80, 40}));
    EXPECT_EQ(s.client->frameForDisplay(std::nullopt), VncRect{});
}

// A new list keeps the shown display by its identifier, and losing it shows all displays.
TEST(VncClientDisplays, TheShownDisplayFollowsNewLists) {
    Session s;
    connectedApple(s.server, 64, 48);
    s.server.step("first request", awaitMessage(3, updateRequest(false, 64, 48)));
    s.server.sendBytes(
        update(1, {displayInfoRect(70, 20, {displayInfo(1, 30, 20), displayInfo(2, 40, 20)})}));
    s.server.step("select 2", awaitMessage(13, exactly({13, 0, 0, 0, 0, 0, 0, 2})));
    s.server.sendBytes(update(1, {displayInfoRect(40, 30, {displayInfo(2, 40, 30)})}));
    // Leaves the second list in force long enough for the test's thread to see display 2 at its
    // new size. Without the pause the third list could remove it before activeDisplay() is read.
    s.server.step("pause", [](ScriptedConnection&, std::string&) {
        std::this_thread::sleep_for(300ms);
        return true;
    });
    // Display 2 is missing from this list. The test makes no call at this point: the client itself
    // has to send the message that selects all displays.
    s.server.sendBytes(update(1, {displayInfoRect(30, 20, {displayInfo(1, 30, 20)})}));
    s.server.step("all", awaitMessage(13, exactly({13, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF})));
    s.start();
    ASSERT_TRUE(s.delegate->waitFor("resolution 70x20")) << s.delegate->transcript();
    ASSERT_TRUE(eventually([&] { return s.client->attachedDisplays().size() == 2; }));
    // Index 1 is the entry with identifier 2. In the next list the same display is at index 0, so
    // a selection kept by position would be lost.
    s.client->setActiveDisplay(s.client->attachedDisplays()[1]);
    ASSERT_TRUE(s.delegate->waitFor("resolution 40x30")) << s.delegate->transcript();
    ASSERT_TRUE(s.client->activeDisplay());
    EXPECT_EQ(s.client->activeDisplay()->resolution(), (VncSize{40, 30}));
    ASSERT_TRUE(s.server.waitFinished());
    EXPECT_EQ(s.server.failure(), "");
    // Read only after the server has received the message for all displays, so the client has
    // already dropped its selection.
    EXPECT_FALSE(s.client->activeDisplay());
}

// A 3.889 server leaves the size of ServerInit unused (here 64 x 48) and describes its
// displays on its own after the set-up; the first update request must cover that size, and
// none may go out before it.
TEST(VncClientDisplays, A3889ServerSizesTheFirstRequestWithItsDisplayInformation) {
    struct Row {
        const char* name;
        uint64_t featureBits;
        Bytes displays;
        uint16_t width, height;
    };
    // Neither row's size is 64 x 48, so a request made from ServerInit would be noticed. The 1101
    // row has two displays side by side, 20 + 30 = 50 wide.
    const std::vector<Row> rows = {
        {"1105, client version", 1ull << 30,
         displayInfo2Rect(80, 30, 1, {displayInfo2(1.0, 1.0, 9, {0, 0, 30, 80}, {0, 0, 30, 80})}),
         80, 30},
        {"1101, no client version", 0,
         displayInfoRect(50, 40, {displayInfo(1, 20, 40), displayInfo(2, 30, 40)}), 50, 40},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new session for each row, so that no size, display list or script step carries over
        // from the row before.
        Session s;
        appleNoneHandshake(s.server, row.featureBits, 64, 48);
        s.server.sendBytes(update(1, {row.displays}));
        s.server.step("first request", [&row](ScriptedConnection& c, std::string& failure) {
            Bytes message;
            while (readClientMessage(c, message, 10s)) {
                // Set-up messages are passed over, but the very first update request decides: it
                // must be full, start at 0,0 and have the described size. An earlier request for
                // 64 x 48 is not skipped; it fails the step.
                if (message[0] != 3) continue;
                failure = exactly(
                    cat({{3, 0}, be16(0), be16(0), be16(row.width), be16(row.height)}))(message);
                return failure.empty();
            }
            failure = "no update request came";
            return false;
        });
        s.server.sendBytes(update(1, {rawRect32(0, 0, row.width, row.height, 0x336699)}));
        s.server.mark("drawn");
        s.client->setUseAppleSessionSelection(true);
        s.start();
        ASSERT_TRUE(s.delegate->waitFor("fullscreen", 30s)) << s.server.failure() << "\n"
                                                            << s.delegate->transcript();
        // The bottom-right pixel shows that the frame buffer took the described size as well as
        // the request.
        EXPECT_EQ(s.pixel(row.width - 1, row.height - 1), 0x336699u);
        EXPECT_EQ(s.client->protocol(), kVncProtocolAppleSessionSelection);
        EXPECT_FALSE(s.delegate->has("error")) << s.delegate->transcript();
        EXPECT_EQ(s.server.failure(), "");
    }
}

// A 3.889 server that never describes its displays leaves the session without a size to
// ask for: it ends with a reason once the limit has passed, having asked for nothing.
TEST(VncClientDisplays, A3889ServerWithoutDisplayInformationEndsTheSessionWithAReason) {
    Session s;
    appleNoneHandshake(s.server, 1ull << 30, 64, 48);
    s.server.step("asks for nothing", [](ScriptedConnection& c, std::string& failure) {
        Bytes message;
        while (readClientMessage(c, message, 30s)) {
            // Both ways of asking count: message 3 is the ordinary update request, 9 the one for
            // automatic updates. Otherwise the loop runs until reading fails, as it does when the
            // client ends the session.
            if (message[0] == 3 || message[0] == 9) {
                failure = "the client asked for updates: message " + std::to_string(message[0]);
                return false;
            }
        }
        return true;
    });
    s.client->setUseAppleSessionSelection(true);
    // Set before the start, so that it applies to this session's wait. The same number reappears
    // in the text of the error expected below.
    s.client->setAppleDisplayInformationTimeout(0.5);
    EXPECT_EQ(s.client->appleDisplayInformationTimeout(), 0.5);
    s.start();
    ASSERT_TRUE(s.delegate->waitFor(
        "error 1 reason=No display information from the Apple server within 0.5 s", 30s))
        << s.delegate->transcript();
    EXPECT_TRUE(s.delegate->waitFor("state 11")) << s.delegate->transcript();
    ASSERT_TRUE(s.server.waitFinished(30s));
    EXPECT_EQ(s.server.failure(), "");
    // The unused 64 x 48 must not reach the delegate as a resolution either.
    EXPECT_FALSE(s.delegate->has("resolution")) << s.delegate->transcript();
}

// The same after the user was asked to share the logged-in session and the server allowed
// it: the size comes with the display information, or the session ends with the reason.
TEST(VncClientDisplays, AfterAnAllowedSessionSelectionTheDisplayInformationGivesTheSize) {
    // Both outcomes share the handshake and the user's choice; they differ only in whether the
    // script goes on to describe a display.
    for (const bool describes : {true, false}) {
        SCOPED_TRACE(describes ? "displays described" : "no display information");
        Session s;
        s.server.version("RFB 003.889\n").expectVersion("RFB 003.889\n");
        s.server.securityTypes({1}).expectBytes({1}).securityResult(0).expectBytes({0xC1});
        // The user name fills a 64-byte field padded with zeros: 5 letters and 59 zeros, after 12
        // bytes that are left at zero.
        const Bytes info = cat({zeros(12), text("alice"), zeros(59)});
        s.server.appleServerInit(64, 48, 6, 0, 0, "Mac").sendBytes(info);
        // The client's answer starts with the length of what follows: 2 + 4 + 2 + 64 = 72, with
        // the name passed to requestToShareExistingUserSession in the same kind of padded field.
        s.server.expectBytes(cat({be16(72), be16(1), be32(0), {0, 0}, text("probe"), zeros(59)}));
        // The reply is built alike: 0x0050 is 80, the 2 + 14 + 64 bytes after the length.
        s.server.sendBytes(cat({{0x00, 0x50, 0x00, 0x01}, zeros(14), zeros(64)}));
        s.server.expectMessage(2).expectMessage(0);
        if (describes) {
            s.server.sendBytes(update(
                1, {displayInfo2Rect(
                       80, 30, 1, {displayInfo2(1.0, 1.0, 9, {0, 0, 30, 80}, {0, 0, 30, 80})})}));
            s.server.step("first request", awaitMessage(3, updateRequest(false, 80, 30)));
            s.server.sendBytes(update(1, {rawRect32(0, 0, 80, 30, 0x336699)}));
        }
        s.client->setUseAppleSessionSelection(true);
        // Only the case that must run into the limit shortens it; the other keeps the default and
        // cannot fail merely because the set-up took half a second.
        if (!describes) s.client->setAppleDisplayInformationTimeout(0.5);
        s.start();
        // The choice may be made only once the session has stopped to ask for it, and by then the
        // name sent by the server can be read.
        ASSERT_TRUE(s.delegate->waitFor("state 6", 30s)) << s.delegate->transcript();
        EXPECT_EQ(s.client->sharedSessionUsername(), "alice");
        s.client->requestToShareExistingUserSession(true, "probe");
        if (describes) {
            ASSERT_TRUE(s.delegate->waitFor("fullscreen", 30s)) << s.server.failure() << "\n"
                                                                << s.delegate->transcript();
            EXPECT_TRUE(s.delegate->waitFor("resolution 80x30")) << s.delegate->transcript();
            EXPECT_FALSE(s.delegate->has("error")) << s.delegate->transcript();
        } else {
            EXPECT_TRUE(s.delegate->waitFor(
                "error 1 reason=No display information from the Apple server within 0.5 s", 30s))
                << s.delegate->transcript();
        }
        EXPECT_EQ(s.server.failure(), "");
    }
}

}  // namespace vnc_client_displays_tests
