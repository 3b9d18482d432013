// Frame-buffer updates against the scripted server: the rectangle loop, its failures, the
// cursors, the first full screen and the requests that follow it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <mutex>
#include <thread>

#include "tests/support/JpegWriter.h"
#include "tests/support/PeerReadyLimit.h"
#include "tests/support/ThreadsNamed.h"
#include "tests/support/filetransfer/SyncFlushDeflater.h"
#include "tests/velmora/updates/UpdatesTestSupport.h"

namespace vnc_client_updates_tests {

using namespace velmora;
using namespace testsupport;
using namespace updatestest;

namespace {

Bytes bell() {
    return {2};
}

template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds timeout = testsupport::kPeerReadyLimit) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// Apple's cursor record after the identifier and length: zlib data of w × h pixels blue,
// green, red, unused, then w × h alpha bytes.
Bytes appleCursorData(uint16_t w, uint16_t h, uint32_t rgb, uint8_t alpha) {
    Bytes planes;
    for (int i = 0; i < w * h; ++i)
        planes.insert(planes.end(), {uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16), 0});
    planes.insert(planes.end(), size_t(w) * h, alpha);
    uLongf size = compressBound(planes.size());
    Bytes out(size);
    EXPECT_EQ(compress(out.data(), &size, planes.data(), planes.size()), Z_OK);
    out.resize(size);
    return out;
}

Bytes appleCursorRect(uint16_t hotX, uint16_t hotY, uint16_t w, uint16_t h, uint32_t id,
                      const Bytes& data) {
    return cat({rectHeader(hotX, hotY, w, h, kVncPseudoEncodingAppleCursor), be32(id),
                be32(uint32_t(data.size())), data});
}

// A −239 cursor in the 32-bit format, all pixels `rgb`, all opaque.
Bytes richCursorRect(uint16_t hotX, uint16_t hotY, uint16_t w, uint16_t h, uint32_t rgb) {
    Bytes out = rectHeader(hotX, hotY, w, h, kVncPseudoEncodingCursor);
    for (int i = 0; i < w * h; ++i)
        out.insert(out.end(), {uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16), 0});
    out.insert(out.end(), size_t((w + 7) / 8) * h, 0xFF);
    return out;
}

}  // namespace

// The rectangle loop -----------------------------------------------------------------------------

TEST(VncClientUpdates, AnUpdateWithoutRectanglesReadsNothingMore) {
    Session s;
    connected38(s.server, 64, 48);
    s.server.sendBytes(cat({update(0, {}), bell()}));
    s.start();
    ASSERT_TRUE(s.delegate->waitFor("bell")) << s.delegate->transcript();
    EXPECT_FALSE(s.delegate->has("error")) << s.delegate->transcript();
}

TEST(VncClientUpdates, LastRectEndsAnUpdateThatAnnouncedMore) {
    Session s;
    connected38(s.server, 64, 48);
    s.server.sendBytes(cat({update(65535, {rawRect32(0, 0, 4, 4, 0xff2010),
                                           rectHeader(0, 0, 0, 0, kVncPseudoEncodingLastRect)}),
                            bell()}));
    s.start();
    ASSERT_TRUE(s.delegate->waitFor("bell")) << s.delegate->transcript();
    EXPECT_FALSE(s.delegate->has("error")) << s.delegate->transcript();
    EXPECT_EQ(s.pixel(3, 3), 0xff2010u);
    EXPECT_EQ(s.pixel(4, 4), 0u);
}

struct ErrorCase {
    std::string name;
    Bytes message;
    std::string error;  // the delegate's line
    bool closeAfter = false;
};

std::ostream& operator<<(std::ostream& out, const ErrorCase& c) {
    return out << c.name;
}

class VncClientUpdateErrors : public ::testing::TestWithParam<ErrorCase> {};

// Each fails the session at once with its error, reading no more than the message holds.
TEST_P(VncClientUpdateErrors, EndTheSessionWithTheirError) {
    const ErrorCase& c = GetParam();
    Session s;
    connected38(s.server, 640, 480);
    s.server.sendBytes(c.message);
    if (c.closeAfter) s.server.closeNow();
    s.start();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.delegate->waitFor("state 11")) << s.delegate->transcript();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(s.delegate->count(c.error), 1) << s.delegate->transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Table, VncClientUpdateErrors,
    ::testing::Values(
        ErrorCase{"ARectOnePixelBeyondTheRightEdge", update(1, {rawRect32(637, 0, 4, 1, 0)}),
                  "error 16"},
        // 65535 + 1 wraps to 0 in 16 bits.
        ErrorCase{"ARectWhoseBottomWrapsSixteenBits",
                  update(1, {rectHeader(0, 65535, 1, 1, kVncEncodingRaw)}), "error 16"},
        ErrorCase{"HextileIsNotOffered", update(1, {rectHeader(0, 0, 1, 1, 5)}),
                  "error 13 reason=Codec type : 5"},
        ErrorCase{"RreIsNotOffered", update(1, {rectHeader(0, 0, 1, 1, 2)}),
                  "error 13 reason=Codec type : 2"},
        ErrorCase{"ACursorLargerThan512",
                  update(1, {rectHeader(0, 0, 513, 1, kVncPseudoEncodingCursor)}),
                  "error 15 reason=Cursor of 513 x 1 pixels at 32 bits a pixel refused"},
        // 17 GB of cursor data, never read.
        ErrorCase{"ACursorOfSixteenGigabytes",
                  update(1, {rectHeader(0, 0, 65535, 65535, kVncPseudoEncodingCursor)}),
                  "error 15 reason=Cursor of 65535 x 65535 pixels at 32 bits a pixel refused"},
        ErrorCase{"AnAppleCursorLongerThanAnyCursor",
                  update(1, {cat({rectHeader(0, 0, 16, 16, kVncPseudoEncodingAppleCursor), be32(1),
                                  be32(0xFFFFFFF0)})}),
                  "error 15 reason=Apple cursor data of 4294967280 bytes refused"},
        ErrorCase{"AnAppleCursorCutShort",
                  update(2, {cat({rectHeader(0, 0, 4, 4, kVncPseudoEncodingAppleCursor), be32(1),
                                  be32(100), zeros(10)})}),
                  "error 1 reason=Couldn't read Apple cursor data", true}),
    [](const auto& info) { return info.param.name; });

TEST(VncClientUpdates, ACopyRectOutsideTheFrameBufferIsIgnored) {
    Session s;
    connected38(s.server, 64, 48);
    s.server.sendBytes(
        cat({update(4, {rawRect32(0, 0, 8, 8, 0x102030),
                        // source beyond the bottom-right corner
                        cat({rectHeader(0, 0, 8, 8, kVncEncodingCopyRect), be16(60), be16(44)}),
                        // destination beyond the right edge
                        cat({rectHeader(60, 0, 8, 8, kVncEncodingCopyRect), be16(0), be16(0)}),
                        // and one that fits
                        cat({rectHeader(20, 10, 8, 8, kVncEncodingCopyRect), be16(0), be16(0)})}),
             bell()}));
    s.start();
    ASSERT_TRUE(s.delegate->waitFor("bell")) << s.delegate->transcript();
    EXPECT_FALSE(s.delegate->has("error")) << s.delegate->transcript();
    EXPECT_EQ(s.pixel(0, 0), 0x102030u);
    EXPECT_EQ(s.pixel(7, 7), 0x102030u);
    EXPECT_EQ(s.pixel(60, 0), 0u);
    EXPECT_EQ(s.pixel(20, 10), 0x102030u);
    EXPECT_EQ(s.pixel(27, 17), 0x102030u);
}

// Codec rectangles that do not take the direct road (Tight fill and palette) and CopyRect
// are drawn within the update's hand-over to the renderer, in order: the CopyRect copies
// the palette rectangle drawn just before it. In millions the codecs write into the frame
// buffer itself; in thousands their 16-bit pixels are widened into it.
struct InSliceCase {
    const char* name;
    const char* colorMode;
    Bytes fill, first, second;  // pixels as the server sends them
    uint32_t fillRgb, firstRgb, secondRgb;
};

class VncClientUpdatesInSlice : public ::testing::TestWithParam<InSliceCase> {};

TEST_P(VncClientUpdatesInSlice, DrawsEveryRectangleInOrder) {
    const InSliceCase& c = GetParam();
    Session s(c.colorMode);
    connected38(s.server, 64, 48);
    // Tight: fill; a two-colour palette, 8 × 2, rows of bits sent uncompressed (under 12
    // bytes): entry 0 then 1 on the first row, the reverse on the second.
    const Bytes tightFill = cat({rectHeader(0, 0, 16, 8, kVncEncodingTight), {0x80}, c.fill});
    const Bytes tightPalette = cat({rectHeader(16, 0, 8, 2, kVncEncodingTight),
                                    {0x40, 0x01, 0x01},
                                    c.first,
                                    c.second,
                                    {0x0F, 0xF0}});
    const Bytes copy = cat({rectHeader(0, 8, 8, 2, kVncEncodingCopyRect), be16(16), be16(0)});
    s.server.sendBytes(cat({update(3, {tightFill, tightPalette, copy}), bell()}));
    s.start();
    ASSERT_TRUE(s.delegate->waitFor("bell")) << s.delegate->transcript();
    EXPECT_FALSE(s.delegate->has("error")) << s.delegate->transcript();
    EXPECT_EQ(s.pixel(0, 0), c.fillRgb);
    EXPECT_EQ(s.pixel(15, 7), c.fillRgb);
    EXPECT_EQ(s.pixel(16, 0), c.firstRgb);
    EXPECT_EQ(s.pixel(20, 0), c.secondRgb);
    EXPECT_EQ(s.pixel(16, 1), c.secondRgb);
    EXPECT_EQ(s.pixel(23, 1), c.firstRgb);
    // The copy of the palette rectangle over the fill.
    EXPECT_EQ(s.pixel(0, 8), c.firstRgb);
    EXPECT_EQ(s.pixel(4, 8), c.secondRgb);
    EXPECT_EQ(s.pixel(7, 9), c.firstRgb);
    EXPECT_EQ(s.pixel(0, 10), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    ColourDepths, VncClientUpdatesInSlice,
    ::testing::Values(
        // Tight's 24-bit pixels: red, green, blue.
        InSliceCase{"Millions", kVncColorModeMillionsOfColor, Bytes{0x10, 0x20, 0x30},
                    Bytes{0xA0, 0xB0, 0xC0}, Bytes{0x01, 0x02, 0x03}, 0x102030, 0xA0B0C0, 0x010203},
        // x-5-5-5, little-endian: blue, red, green at full.
        InSliceCase{"Thousands", kVncColorModeThousandsOfColor, Bytes{0x1F, 0x00},
                    Bytes{0x00, 0x7C}, Bytes{0xE0, 0x03}, 0x0000FF, 0xFF0000, 0x00FF00}),
    [](const auto& info) { return info.param.name; });

// ZRLE rectangles of raw tiles, each pixel the colour `rgb(x, y)`, deflated into one
// stream for the session as a server does.
class ZrleWriter {
  public:
    template <typename Colour>
    Bytes rect(uint16_t x0, uint16_t y0, uint16_t w, uint16_t h, Colour rgb) {
        Bytes tiles;
        for (uint32_t ty = 0; ty < h; ty += 64)
            for (uint32_t tx = 0; tx < w; tx += 64) {
                tiles.push_back(0);  // raw
                for (uint32_t y = ty; y < std::min<uint32_t>(ty + 64, h); ++y)
                    for (uint32_t x = tx; x < std::min<uint32_t>(tx + 64, w); ++x) {
                        const uint32_t c = rgb(x0 + x, y0 + y);
                        tiles.insert(tiles.end(), {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16)});
                    }
            }
        const Bytes out = deflater_.piece(tiles);
        return cat({rectHeader(x0, y0, w, h, kVncEncodingZRLE), be32(uint32_t(out.size())), out});
    }

  private:
    testsupport::filetransfer::SyncFlushDeflater deflater_{6};
};

uint32_t gradient(uint32_t x, uint32_t y) {
    return (x * 7 & 0xFF) << 16 | (y * 5 & 0xFF) << 8 | 0x40;
}

// The last rectangle of an update is drawn at once, since the update waits for it anyway:
// a whole screen in one ZRLE rectangle (over a megabyte inflated) wakes no tile helper,
// and a small one after a large one the helper draws lands on top of it.
TEST(VncClientUpdates, AnUpdatesLastZrleRectangleIsDrawnAtOnceAndOnTop) {
    const auto red = [](uint32_t, uint32_t) { return 0xFF0000u; };
    const auto inverse = [](uint32_t x, uint32_t y) { return ~gradient(x, y) & 0xFFFFFF; };
    {
        const size_t helpers = threadsNamed("zrle-tiles").size();
        Session s;
        connected38(s.server, 800, 480);
        ZrleWriter zrle;
        s.server.sendBytes(cat({update(1, {zrle.rect(0, 0, 800, 480, inverse)}),
                                update(1, {zrle.rect(0, 0, 800, 480, gradient)}), bell()}));
        s.start();
        ASSERT_TRUE(s.delegate->waitFor("bell")) << s.delegate->transcript();
        EXPECT_FALSE(s.delegate->has("error")) << s.delegate->transcript();
        EXPECT_LE(threadsNamed("zrle-tiles").size(), helpers);
        for (const auto& [x, y] : {std::pair{0u, 0u}, {799u, 0u}, {333u, 222u}, {799u, 479u}})
            EXPECT_EQ(s.pixel(x, y), gradient(x, y)) << x << "," << y;
    }
    Session s;
    connected38(s.server, 800, 480);
    ZrleWriter zrle;
    s.server.sendBytes(
        cat({update(2, {zrle.rect(0, 0, 800, 480, inverse), zrle.rect(100, 100, 70, 70, red)}),
             bell()}));
    s.start();
    ASSERT_TRUE(s.delegate->waitFor("bell")) << s.delegate->transcript();
    EXPECT_FALSE(s.delegate->has("error")) << s.delegate->transcript();
    EXPECT_EQ(s.pixel(100, 100), 0xFF0000u);
    EXPECT_EQ(s.pixel(169, 169), 0xFF0000u);
    EXPECT_EQ(s.pixel(99, 100), inverse(99, 100));
    EXPECT_EQ(s.pixel(170, 169), inverse(170, 169));
    EXPECT_EQ(s.pixel(799, 479), inverse(799, 479));
}

// Tight palettes go to the helper after a run of them; the update's last rectangle, a fill
// over the last palette, is drawn here after it, not under it.
TEST(VncClientUpdates, AnUpdatesLastTightRectangleLandsOnThePalettesBeforeIt) {
    Session s;
    connected38(s.server, 64, 48);
    const auto palette = [](uint16_t x) {
        return cat({rectHeader(x, 0, 8, 2, kVncEncodingTight),
                    {0x40, 0x01, 0x01, 0xA0, 0xB0, 0xC0, 0x01, 0x02, 0x03, 0x0F, 0xF0}});
    };
    const Bytes fill = cat({rectHeader(32, 0, 8, 2, kVncEncodingTight), {0x80, 0xFF, 0x00, 0x00}});
    s.server.sendBytes(
        cat({update(6, {palette(0), palette(8), palette(16), palette(24), palette(32), fill}),
             bell()}));
    s.start();
    ASSERT_TRUE(s.delegate->waitFor("bell")) << s.delegate->transcript();
    EXPECT_FALSE(s.delegate->has("error")) << s.delegate->transcript();
    EXPECT_GE(threadsNamed("tight-rows").size(), 1u);  // the helper took some
    for (const uint32_t x : {0u, 8u, 16u, 24u}) {
        EXPECT_EQ(s.pixel(x, 0), 0xA0B0C0u) << x;
        EXPECT_EQ(s.pixel(x + 7, 0), 0x010203u) << x;
        EXPECT_EQ(s.pixel(x, 1), 0x010203u) << x;
    }
    for (const auto& [x, y] : {std::pair{32u, 0u}, {39u, 0u}, {32u, 1u}, {39u, 1u}})
        EXPECT_EQ(s.pixel(x, y), 0xFF0000u) << x << "," << y;
}

// Tight JPEG: the control byte, the compact length, the image.
Bytes tightJpegRect(uint16_t x, uint16_t y, uint16_t w, uint16_t h, const Bytes& jpeg) {
    return cat({rectHeader(x, y, w, h, kVncEncodingTight),
                {0x90},
                compactLength(uint32_t(jpeg.size())),
                jpeg});
}

// A large image goes to Tight's helper while the session reads on. What follows it in the
// update and reads or covers it waits for it: a CopyRect of it, a Raw rectangle over it. A
// damaged one the helper has ends the session with an error.
TEST(VncClientUpdates, AnImageTheHelperDecodesIsDoneBeforeWhatCopiesOrCoversIt) {
    // Mid grey comes out of JPEG exactly.
    const Bytes grey = jpegOf(std::vector<uint32_t>(240 * 120, 0x808080), 240, 120, 95);
    {
        Session s;
        connected38(s.server, 320, 160);
        const Bytes copy =
            cat({rectHeader(280, 10, 16, 16, kVncEncodingCopyRect), be16(200), be16(100)});
        s.server.sendBytes(cat({update(3, {tightJpegRect(0, 0, 240, 120, grey), copy,
                                           rawRect32(50, 50, 8, 8, 0xFF0000)}),
                                bell()}));
        s.start();
        ASSERT_TRUE(s.delegate->waitFor("bell")) << s.delegate->transcript();
        EXPECT_FALSE(s.delegate->has("error")) << s.delegate->transcript();
        for (const auto& [x, y] : {std::pair{0u, 0u}, {239u, 119u}, {280u, 10u}, {295u, 25u}})
            EXPECT_EQ(s.pixel(x, y), 0x808080u) << x << "," << y;
        EXPECT_EQ(s.pixel(50, 50), 0xFF0000u);
        EXPECT_EQ(s.pixel(57, 57), 0xFF0000u);
    }
    Session s;
    connected38(s.server, 320, 160);
    const Bytes damaged(grey.begin(), grey.begin() + long(grey.size() / 2));
    s.server.sendBytes(
        cat({update(2, {tightJpegRect(0, 0, 240, 120, damaged), rawRect32(50, 50, 8, 8, 0xFF0000)}),
             bell()}));
    s.start();
    ASSERT_TRUE(s.delegate->waitFor("state 11")) << s.delegate->transcript();
    EXPECT_EQ(s.delegate->count("error 15"), 1) << s.delegate->transcript();
    EXPECT_FALSE(s.delegate->has("bell")) << s.delegate->transcript();
}

TEST(VncClientUpdates, APseudoRectangleOutsideTheScreenIsHandled) {
    Session s;
    connected38(s.server, 64, 48);
    s.server.sendBytes(
        cat({update(1, {rectHeader(64, 48, 1, 1, kVncPseudoEncodingCursorPosition)}), bell()}));
    s.start();
    ASSERT_TRUE(s.delegate->waitFor("bell")) << s.delegate->transcript();
    EXPECT_TRUE(s.delegate->waitFor("cursor-position 64,48")) << s.delegate->transcript();
    EXPECT_EQ(s.client->mousePosition(), (VncPoint{64, 48}));
}

// Cursors ------------------------------------------------------------------------------------

TEST(VncClientUpdates, ACursorArrivesWithItsHotSpotAndAnEmptyOneIsNoError) {
    Session s;
    connected38(s.server, 64, 48);
    s.server.sendBytes(cat({update(2, {rectHeader(0, 0, 0, 0, kVncPseudoEncodingCursor),
                                       richCursorRect(2, 3, 4, 5, 0x00ff00)}),
                            bell()}));
    s.start();
    ASSERT_TRUE(s.delegate->waitFor("bell")) << s.delegate->transcript();
    EXPECT_FALSE(s.delegate->has("error")) << s.delegate->transcript();
    ASSERT_TRUE(eventually([&] { return s.host->cursorImage() != nullptr; }));
    EXPECT_EQ(s.host->cursorImage()->size(), (VncPixelSize{4, 5}));
    EXPECT_EQ(s.host->cursorHotSpot(), (VncPixelPoint{2, 3}));
}

// An identifier with no data shows the cursor sent under it before; an unknown one changes
// nothing.
TEST(VncClientUpdates, TheAppleCursorCacheShowsAKnownCursorAgain) {
    Session s;
    connectedApple(s.server, 64, 48);
    s.server.step("first request", awaitMessage(3, updateRequest(false, 64, 48)));
    const Bytes arrow = appleCursorData(6, 7, 0x0000ff, 0xff);
    s.server.sendBytes(update(1, {appleCursorRect(1, 2, 6, 7, 7, arrow)}));
    s.server.step("wait", [](ScriptedConnection&, std::string&) {
        std::this_thread::sleep_for(300ms);
        return true;
    });
    s.server.sendBytes(update(1, {richCursorRect(0, 0, 2, 2, 0xffffff)}));
    s.server.step("wait", [](ScriptedConnection&, std::string&) {
        std::this_thread::sleep_for(300ms);
        return true;
    });
    s.server.sendBytes(
        update(2, {appleCursorRect(0, 0, 6, 7, 7, {}), appleCursorRect(0, 0, 6, 7, 9, {})}));
    s.server.sendBytes(bell());
    s.start();
    auto cursorSize = [&] {
        auto image = s.host->cursorImage();
        return image ? image->size() : VncPixelSize{};
    };
    ASSERT_TRUE(eventually([&] {
        return cursorSize() == VncPixelSize{6, 7};
    })) << s.delegate->transcript();
    EXPECT_EQ(s.host->cursorHotSpot(), (VncPixelPoint{1, 2}));
    EXPECT_EQ(s.host->cursorImage()->pixel(0, 0), 0xff0000ffu);
    ASSERT_TRUE(eventually([&] { return cursorSize() == VncPixelSize{2, 2}; }));
    ASSERT_TRUE(s.delegate->waitFor("bell")) << s.delegate->transcript();
    ASSERT_TRUE(eventually([&] { return cursorSize() == VncPixelSize{6, 7}; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(cursorSize(), (VncPixelSize{6, 7})) << "the unknown identifier changed nothing";
    EXPECT_FALSE(s.delegate->has("error")) << s.delegate->transcript();
}

// The first full screen --------------------------------------------------------------------------

// Rectangles that miss the bottom-right pixel each ask for more; the one that covers it ends
// the cycle. The delegate hears of it once per session, also after a new size.
TEST(VncClientUpdates, TheFirstFullScreenIsReportedOnce) {
    Session s;
    connected38(s.server, 64, 48);
    s.server.sendBytes(update(1, {rawRect32(0, 0, 64, 24, 0x111111)}));
    s.server.step("more", awaitMessage(3, updateRequest(true, 64, 48)));
    s.server.sendBytes(update(1, {rawRect32(0, 24, 64, 24, 0x222222)}));
    s.server.sendBytes(update(1, {rectHeader(0, 0, 32, 16, kVncPseudoEncodingDesktopSize)}));
    s.server.step("full request", awaitMessage(3, updateRequest(false, 32, 16)));
    s.server.sendBytes(cat({update(1, {rawRect32(0, 0, 32, 16, 0x333333)}), bell()}));
    s.start();
    ASSERT_TRUE(s.delegate->waitFor("bell")) << s.delegate->transcript();
    ASSERT_TRUE(s.server.waitFinished());
    EXPECT_EQ(s.server.failure(), "");
    EXPECT_EQ(s.delegate->count("fullscreen"), 1) << s.delegate->transcript();
    EXPECT_TRUE(s.delegate->waitFor("resolution 32x16"));
    EXPECT_TRUE(s.client->gotFullScreen());
    EXPECT_EQ(s.pixel(31, 15), 0x333333u);
    auto image = s.renderer->screenImage();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), (VncPixelSize{32, 16}));
}

// An update with no codec rectangle (a cursor alone, as Xvnc may send first) does not end
// the cycle's requests: the session asks again, and the screen arrives.
TEST(VncClientUpdates, AnUpdateOfPseudoRectanglesAloneStillAsksForTheScreen) {
    Session s;
    connected38(s.server, 64, 48);  // up to the first request
    s.server.sendBytes(update(65535, {rectHeader(0, 0, 0, 0, kVncPseudoEncodingCursor),
                                      rectHeader(0, 0, 0, 0, kVncPseudoEncodingLastRect)}));
    s.server.step("asked again", awaitMessage(3, updateRequest(true, 64, 48)));
    s.server.sendBytes(cat({update(1, {rawRect32(0, 0, 64, 48, 0x445566)}), bell()}));
    s.start();
    ASSERT_TRUE(s.delegate->waitFor("bell")) << s.delegate->transcript();
    ASSERT_TRUE(s.server.waitFinished());
    EXPECT_EQ(s.server.failure(), "");
    EXPECT_TRUE(s.delegate->waitFor("fullscreen")) << s.delegate->transcript();
    EXPECT_EQ(s.pixel(63, 47), 0x445566u);
}

// Update requests --------------------------------------------------------------------------------

// Toggling pause and resume within one interval leaves one chain of requests, not one more
// per resume.
TEST(VncClientUpdates, PauseAndResumeKeepOneChainOfRequests) {
    // Before the session: its server thread records into them until it is stopped.
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> requests;
    Session s;
    s.client->setTimeIntervalBetweenUpdates(0.1);
    connected38(s.server, 64, 48);
    s.server.sendBytes(update(1, {rawRect32(0, 0, 64, 48, 0x123456)}));
    s.server.step("count requests", [&](ScriptedConnection& c, std::string&) {
        Bytes message;
        const auto end = std::chrono::steady_clock::now() + 4s;
        while (std::chrono::steady_clock::now() < end && readClientMessage(c, message, 2s)) {
            if (message[0] != 3) continue;
            std::lock_guard lock(mutex);
            requests.push_back(std::chrono::steady_clock::now());
        }
        return true;
    });
    s.start();
    ASSERT_TRUE(s.delegate->waitFor("fullscreen")) << s.delegate->transcript();
    for (int i = 0; i < 20; ++i) {
        s.client->pauseScreenUpdates();
        s.client->resumeScreenUpdates();
        std::this_thread::sleep_for(2ms);
    }
    const auto from = std::chrono::steady_clock::now() + 200ms;
    std::this_thread::sleep_for(1200ms + 200ms);
    std::lock_guard lock(mutex);
    const auto inWindow = std::count_if(requests.begin(), requests.end(),
                                        [&](auto t) { return t >= from && t < from + 1s; });
    EXPECT_GE(inWindow, 3);
    EXPECT_LE(inWindow, 14) << "one request every 0.1 s";
}

TEST(VncClientUpdates, APausedSessionStopsRequestingAndResumesAtOnce) {
    // Before the session: its server thread records into them until it is stopped.
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> requests;
    Session s;
    s.client->setTimeIntervalBetweenUpdates(0.5);
    connected38(s.server, 64, 48);
    s.server.sendBytes(update(1, {rawRect32(0, 0, 64, 48, 0x123456)}));
    s.server.step("record requests", [&](ScriptedConnection& c, std::string&) {
        Bytes message;
        while (readClientMessage(c, message, 3s)) {
            if (message[0] != 3) continue;
            std::lock_guard lock(mutex);
            requests.push_back(std::chrono::steady_clock::now());
        }
        return true;
    });
    auto countFrom = [&](auto from, auto to) {
        std::lock_guard lock(mutex);
        return std::count_if(requests.begin(), requests.end(),
                             [&](auto t) { return t >= from && t < to; });
    };
    s.start();
    ASSERT_TRUE(s.delegate->waitFor("fullscreen")) << s.delegate->transcript();
    s.client->pauseScreenUpdates();
    EXPECT_FALSE(s.client->isReceivingScreenUpdates());
    std::this_thread::sleep_for(100ms);  // a request already on its way
    const auto pausedAt = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(700ms);  // more than an interval
    const auto resumedAt = std::chrono::steady_clock::now();
    s.client->resumeScreenUpdates();
    // At once: well within the interval that the chain would wait.
    EXPECT_TRUE(eventually(
        [&] { return countFrom(resumedAt, std::chrono::steady_clock::time_point::max()) >= 1; },
        300ms));
    EXPECT_EQ(countFrom(pausedAt, resumedAt), 0);
}

// Apple servers: the automatic-update request goes out when updates are switched on or off,
// once per change.
TEST(VncClientUpdates, AppleAutomaticUpdatesFollowPauseAndResume) {
    Session s;
    connectedApple(s.server, 64, 48);
    s.server.step("first request", awaitMessage(3, updateRequest(false, 64, 48)));
    s.server.sendBytes(update(1, {rawRect32(0, 0, 64, 48, 0x123456)}));
    auto autoUpdate = [](uint32_t flag) {
        return exactly(cat({{9, 0}, be16(1), be32(flag), be16(0), be16(0), be16(64), be16(48)}));
    };
    s.server.step("on", awaitMessage(9, autoUpdate(0)));
    s.server.step("off", awaitMessage(9, autoUpdate(0xFFFFFFFF)));
    s.server.step("on again", awaitMessage(9, autoUpdate(0)));
    s.server.step("only once", [](ScriptedConnection& c, std::string& failure) {
        Bytes message;
        while (readClientMessage(c, message, 700ms)) {
            if (message[0] == 9) {
                failure = "a second automatic-update request";
                return false;
            }
        }
        return true;
    });
    s.start();
    ASSERT_TRUE(s.delegate->waitFor("fullscreen")) << s.delegate->transcript();
    s.client->pauseScreenUpdates();
    std::this_thread::sleep_for(100ms);
    s.client->resumeScreenUpdates();
    s.client->resumeScreenUpdates();
    ASSERT_TRUE(s.server.waitFinished());
    EXPECT_EQ(s.server.failure(), "");
}

// Without a renderer no buffer can be had: a codec rectangle fails the session with the
// codec error instead of being read into nowhere.
TEST(VncClientUpdates, WithoutARendererACodecRectangleFails) {
    Session s;
    s.client->setRenderingDelegate({});
    connected38(s.server, 64, 48);
    s.server.sendBytes(update(1, {rawRect32(0, 0, 4, 4, 0xffffff)}));
    s.start();
    ASSERT_TRUE(s.delegate->waitFor("state 11")) << s.delegate->transcript();
    EXPECT_EQ(s.delegate->count("error 15"), 1) << s.delegate->transcript();
}

}  // namespace vnc_client_updates_tests
