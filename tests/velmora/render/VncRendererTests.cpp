#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/PeerReadyLimit.h"
#include "tests/velmora/render/RendererFixture.h"
#include "velmora/render/VncFramebufferDrawing.h"

using namespace velmora;
using velmora::testing::RendererTest;

namespace {

uint32_t patternPixel(int64_t x, int64_t y) {
    return uint32_t(x * 7 + y * 131) & 0x00FFFFFF;
}

struct Listener : VncRenderingNotificationListener {
    void renderingNotification(const VncRenderingNotification& n) override {
        received.push_back(n);
    }
    std::vector<VncRenderingNotification> received;
};

}  // namespace

// Set-up ------------------------------------------------------------------------------------

TEST_F(RendererTest, ScreenIsPaddedAndCutIntoTiles) {
    ASSERT_TRUE(renderer->setScreenSize({1366, 768}, 1.0, {0}));
    settle();
    vnc_framebuffer fb = framebuffer();
    EXPECT_EQ(fb.padded_width, 1368u);
    EXPECT_EQ(fb.padded_height, 768u);
    EXPECT_EQ(fb.padded_width * fb.padded_height * 4, 4202496u);
    EXPECT_EQ(renderer->framebufferSizePx(), (VncPixelSize{1366, 768}));

    const VncScreenTileGrid grid = host->grid();
    EXPECT_EQ(grid.columns, 6u);
    EXPECT_EQ(grid.rows, 3u);
    EXPECT_EQ(grid.tileRect(5), (VncPixelRect{1280, 0, 86, 256}));
    EXPECT_EQ(grid.tileRect(17), (VncPixelRect{1280, 512, 86, 256}));
    EXPECT_EQ(host->framebufferSizePt(), (VncSize{1366, 768}));
    for (uint32_t i = 0; i < 18; ++i) EXPECT_EQ(host->snapshotCount(i), 1u) << i;
    auto screen = host->screenImage();
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->width(), 1366u);
}

TEST_F(RendererTest, SameSizeDoesNothingAndANewScaleOnlyRebuildsTiles) {
    ASSERT_TRUE(renderer->setScreenSize({800, 600}, 1.0, {0}));
    settle();
    const uint8_t* memory = framebuffer().buffer;
    EXPECT_EQ(host->gridCount(), 1u);

    ASSERT_TRUE(renderer->setScreenSize({800, 600}, 1.0, {0}));
    settle();
    EXPECT_EQ(host->gridCount(), 1u);

    ASSERT_TRUE(renderer->setScreenSize({800, 600}, 2.0, {0}));
    settle();
    EXPECT_EQ(host->gridCount(), 2u);
    EXPECT_EQ(host->grid().pixelsPerPoint, 2.0);
    EXPECT_EQ(host->grid().tileFrame(1), (VncRect{128, 0, 128, 128}));
    EXPECT_EQ(framebuffer().buffer, memory);
    EXPECT_EQ(renderer->framebufferSizePt(), (VncSize{400, 300}));
    EXPECT_EQ(host->framebufferSizePt(), (VncSize{400, 300}));

    // One pixel narrower with the same padding keeps the memory but shows the new width.
    ASSERT_TRUE(renderer->setScreenSize({799, 600}, 2.0, {0}));
    settle();
    EXPECT_EQ(framebuffer().buffer, memory);
    EXPECT_EQ(host->grid().sizePx, (VncPixelSize{799, 600}));
}

TEST_F(RendererTest, OversizedScreenIsAnErrorAndNothingIsDrawn) {
    ASSERT_TRUE(renderer->setScreenSize({64, 64}, 1.0, {0}));
    settle();
    for (VncPixelSize size :
         {VncPixelSize{16385, 100}, VncPixelSize{100, 16385}, VncPixelSize{65535, 65535}}) {
        EXPECT_FALSE(renderer->setScreenSize(size, 1.0, {0}));
        settle();
        EXPECT_EQ(renderer->framebufferSizePx(), (VncPixelSize{0, 0}));
        EXPECT_EQ(host->grid().tileCount(), 0u);
        EXPECT_EQ(renderer->screenImage(), nullptr);
        EXPECT_EQ(framebuffer().buffer, nullptr);
        blit<uint32_t>(kVncPixelOutputFormatRGB8888, {0, 0, 8, 8}, [](auto, auto) { return 1u; });
        renderer->copyImageRectFrom({1, 1}, {0, 0, 4, 4});
        settle();
        EXPECT_EQ(budget->bytesInUse(), 0u);
    }
    // A lowered limit (as for fuzzing) applies to the next size.
    renderer->setMaxFramebufferDimension(64);
    EXPECT_FALSE(renderer->setScreenSize({65, 10}, 1.0, {0}));
    EXPECT_TRUE(renderer->setScreenSize({64, 10}, 1.0, {0}));
    // Decode buffers larger than any frame buffer are refused too.
    vnc_rect_buffer_descriptor buffer;
    EXPECT_FALSE(renderer->allocateBuffer(buffer, 0, 65, 1, nullptr));
}

TEST_F(RendererTest, SupportedPixelFormat) {
    struct Row {
        std::vector<int32_t> offered;
        int32_t chosen;
    } rows[] = {{{0}, 0}, {{0, 1}, 0}, {{3, 2}, 3}, {{2}, -1}, {{4}, -1}, {{}, -1}};
    for (const auto& row : rows)
        EXPECT_EQ(renderer->supportedPixelFormatInFormats(row.offered), row.chosen);
}

// Blits -------------------------------------------------------------------------------------

TEST_F(RendererTest, BlitsOfEachOutputFormat) {
    ASSERT_TRUE(renderer->setScreenSize({30, 20}, 1.0, {0}));
    // Format 0 across the full padded width (one copy) and in part; the fourth byte stays in
    // the frame buffer but never reaches an image.
    blit<uint32_t>(0, {0, 0, 32, 2},
                   [](auto x, auto y) { return 0x12000000u | patternPixel(x, y); });
    blit<uint32_t>(0, {5, 4, 3, 2}, [](auto, auto) { return 0x00A1B2C3u; });
    // Format 3 (5-5-5): white, and the smallest step of each component.
    blit<uint16_t>(3, {0, 10, 2, 1}, [](auto x, auto) { return uint16_t(x ? 0x0421 : 0x7FFF); });
    settle();
    EXPECT_FALSE(
        VncFramebufferBlitRect(framebuffer(), {}, 0, kVncPixelOutputFormatRGB565, {0, 0, 0, 0}));

    auto screen = renderer->screenImage();
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->width(), 30u);
    EXPECT_EQ(screen->format(), VncImage::Format::RGB32);
    EXPECT_EQ(screen->pixel(3, 1), 0xFF000000u | patternPixel(3, 1));
    EXPECT_EQ(screen->pixel(29, 0), 0xFF000000u | patternPixel(29, 0));
    EXPECT_EQ(screen->pixel(6, 5), 0xFFA1B2C3u);
    EXPECT_EQ(screen->pixel(0, 10), 0xFFFFFFFFu);
    EXPECT_EQ(screen->pixel(1, 10), 0xFF080808u);

    vnc_framebuffer fb = framebuffer();
    uint32_t raw;
    std::memcpy(&raw, fb.buffer + 4 * 4, 4);
    EXPECT_EQ(raw, 0x12000000u | patternPixel(4, 0));

    // Format 4 (2-3-3) through the drawing function: the renderer takes no 8-bit buffers.
    std::vector<uint8_t> bgr233 = {0xFF, 0x00, 0b00100101, 0b11100000};
    renderer->queue()->sync([&] {
        EXPECT_TRUE(
            VncFramebufferBlitRect(fb, bgr233, 4, kVncPixelOutputFormatBGR233, {0, 12, 4, 1}));
    });
    screen = renderer->screenImage();
    EXPECT_EQ(screen->pixel(0, 12), 0xFFFFFFFFu);
    EXPECT_EQ(screen->pixel(1, 12), 0xFF000000u);
    EXPECT_EQ(screen->pixel(2, 12), 0xFF242455u);  // red 1, green 1, blue 1
    EXPECT_EQ(screen->pixel(3, 12), 0xFFFF0000u);

    // The host's picture, put together from tile snapshots, shows the same once the row
    // written behind the renderer's back is invalidated.
    renderer->invalidateRegion({0, 12, 4, 1});
    auto matches = [&] {
        settle();
        auto shown = host->screenImage();
        if (!shown) return false;
        for (uint32_t y = 0; y < 20; ++y)
            for (uint32_t x = 0; x < 30; ++x)
                if (shown->pixel(x, y) != screen->pixel(x, y)) return false;
        return true;
    };
    EXPECT_TRUE(dispatcher->runUntil(matches, std::chrono::seconds(5)));
}

TEST_F(RendererTest, BuffersThatCannotBeDrawnAreReturned) {
    ASSERT_TRUE(renderer->setScreenSize({30, 20}, 1.0, {0}));
    vnc_rect_buffer_descriptor buffer;
    EXPECT_FALSE(renderer->allocateBuffer(buffer, kVncPixelOutputFormatBGR233, 4, 4, nullptr));
    EXPECT_FALSE(renderer->allocateBuffer(buffer, kVncPixelOutputFormatRGB565, 4, 4, nullptr));
    EXPECT_FALSE(renderer->allocateBuffer(buffer, kVncPixelOutputFormatYUVPlanar, 4, 4, nullptr));
    EXPECT_FALSE(renderer->allocateBuffer(buffer, 0, 0, 4, nullptr));
    EXPECT_FALSE(buffer.hasBuffer());

    // Outside the padded frame buffer, also where 16-bit sums would wrap.
    for (VncPixelRect outside :
         {VncPixelRect{30, 0, 3, 1}, VncPixelRect{0, 20, 1, 1}, VncPixelRect{65535, 0, 2, 2}}) {
        ASSERT_TRUE(renderer->allocateBuffer(buffer, 0, uint32_t(outside.width),
                                             uint32_t(outside.height), nullptr));
        EXPECT_GT(budget->bytesInUse(), 0u);
        renderer->renderAndReleaseBuffer(buffer, outside);
        settle();
        EXPECT_EQ(budget->bytesInUse(), 0u);
    }
    // A rectangle larger than its buffer is not drawn from beyond the buffer.
    ASSERT_TRUE(renderer->allocateBuffer(buffer, 0, 2, 2, nullptr));
    renderer->renderAndReleaseBuffer(buffer, {0, 0, 8, 8});
    settle();
    EXPECT_EQ(budget->bytesInUse(), 0u);
}

// CopyRect ----------------------------------------------------------------------------------

// Each direction against a copy made through a temporary.
TEST(VncFramebufferCopyImageRect, OverlappingCopiesInFourDirections) {
    constexpr int64_t W = 16, H = 16;
    struct Move {
        const char* name;
        VncPixelPoint to;
    } moves[] = {{"right", {4, 3}},
                 {"left", {2, 3}},
                 {"down", {3, 4}},
                 {"up", {3, 2}},
                 {"same place", {3, 3}}};
    const VncPixelRect source{3, 3, 8, 9};
    for (const auto& move : moves) {
        SCOPED_TRACE(move.name);
        std::vector<uint32_t> memory(W * H), expected(W * H);
        for (int64_t i = 0; i < W * H; ++i) memory[i] = patternPixel(i % W, i / W);
        expected = memory;
        std::vector<uint32_t> temp = memory;
        for (int64_t y = 0; y < source.height; ++y)
            for (int64_t x = 0; x < source.width; ++x)
                expected[(move.to.y + y) * W + move.to.x + x] =
                    temp[(source.y + y) * W + source.x + x];
        vnc_framebuffer fb;
        fb.buffer = reinterpret_cast<uint8_t*>(memory.data());
        fb.user_width = fb.padded_width = W;
        fb.user_height = fb.padded_height = H;
        EXPECT_TRUE(VncFramebufferCopyImageRect(fb, move.to, source));
        EXPECT_EQ(memory, expected);
    }
}

TEST_F(RendererTest, CopyRectLeavingTheFramebufferIsIgnored) {
    ASSERT_TRUE(renderer->setScreenSize({30, 20}, 1.0, {0}));
    blit<uint32_t>(0, {0, 0, 32, 20}, [](auto x, auto y) { return patternPixel(x, y); });
    settle();
    auto before = renderer->screenImage();
    struct Case {
        VncPixelPoint to;
        VncPixelRect from;
    } cases[] = {
        {{0, 0}, {25, 0, 8, 4}},     // source past the padded edge
        {{28, 0}, {0, 0, 8, 4}},     // destination past it
        {{0, 21}, {0, 0, 4, 4}},     // destination below the padded 24 rows
        {{65535, 0}, {0, 0, 2, 2}},  // would wrap at 16 bits
        {{0, 0}, {0, 65534, 4, 4}},  // likewise
        {{-1, 0}, {0, 0, 2, 2}},     // negative
    };
    for (const auto& c : cases) renderer->copyImageRectFrom(c.to, c.from);
    settle();
    auto after = renderer->screenImage();
    EXPECT_EQ(0, std::memcmp(before->bits(), after->bits(), before->byteCount()));

    // A copy inside works and is shown.
    renderer->copyImageRectFrom({10, 10}, {0, 0, 4, 4});
    settle();
    after = renderer->screenImage();
    EXPECT_EQ(after->pixel(11, 12), 0xFF000000u | patternPixel(1, 2));
}

// Invalidation -------------------------------------------------------------------------------

TEST_F(RendererTest, InvalidationRedrawsTheTilesItTouches) {
    ASSERT_TRUE(renderer->setScreenSize({1000, 600}, 1.0, {0}));  // 4 × 3 tiles
    waitOutThrottle();
    struct Case {
        VncPixelRect rect;
        std::vector<uint32_t> tiles;
    } cases[] = {
        {{0, 0, 1, 1}, {0}},
        {{255, 255, 2, 2}, {0, 1, 4, 5}},
        {{256, 0, 256, 256}, {1}},
        {{990, 590, 10, 10}, {11}},
        {{0, 0, 1200, 10}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},  // past the grid: all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.rect.x << "," << c.rect.y << " " << c.rect.width << "x" << c.rect.height);
        host->resetCounts();
        renderer->invalidateRegion(c.rect);
        settle();
        for (uint32_t i = 0; i < 12; ++i) {
            bool wanted = std::find(c.tiles.begin(), c.tiles.end(), i) != c.tiles.end();
            // A tile marked twice may show twice once its interval has passed.
            if (wanted)
                EXPECT_GE(host->snapshotCount(i), 1u) << "tile " << i;
            else
                EXPECT_EQ(host->snapshotCount(i), 0u) << "tile " << i;
        }
        waitOutThrottle();
    }
}

// A host that shows no tiles is told of the grid but given no tile pictures (nothing copies
// them), and the renderer's own screen is whole: a tool without a window loses nothing.
TEST_F(RendererTest, AHostThatShowsNoTilesGetsNoSnapshots) {
    renderer.reset();
    dispatcher->runPending();
    host = std::make_shared<VncHeadlessRendererHost>(false);
    renderer = VncQuartzTiledLayerRenderer::create(host, budget);
    ASSERT_TRUE(renderer->setScreenSize({600, 300}, 1.0, {0}));  // 3 x 2 tiles
    waitOutThrottle();
    EXPECT_EQ(host->gridCount(), 1u);
    EXPECT_EQ(host->grid().tileCount(), 6u);
    blit<uint32_t>(0, {0, 0, 600, 300}, [](int64_t x, int64_t y) { return patternPixel(x, y); });
    waitOutThrottle();
    EXPECT_EQ(host->snapshotCount(), 0u);
    EXPECT_EQ(host->screenImage(), nullptr);
    auto screen = renderer->screenImage();
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->pixel(0, 0), patternPixel(0, 0) | 0xFF000000u);
    EXPECT_EQ(screen->pixel(599, 299), patternPixel(599, 299) | 0xFF000000u);
}

TEST_F(RendererTest, ATileIsRedrawnAtMostOnceAnInterval) {
    ASSERT_TRUE(renderer->setScreenSize({100, 100}, 1.0, {0}));
    waitOutThrottle();
    host->resetCounts();
    const auto start = std::chrono::steady_clock::now();
    blit<uint32_t>(0, {0, 0, 1, 1}, [](auto, auto) { return 0x111111u; });
    settle();
    EXPECT_EQ(host->snapshotCount(0), 1u);
    blit<uint32_t>(0, {1, 0, 1, 1}, [](auto, auto) { return 0x222222u; });
    blit<uint32_t>(0, {2, 0, 1, 1}, [](auto, auto) { return 0x333333u; });
    settle();
    // Due, but not yet (unless a loaded machine let the interval pass meanwhile).
    if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(90)) {
        EXPECT_EQ(host->snapshotCount(0), 1u);
    }
    ASSERT_TRUE(dispatcher->runUntil(
        [&] {
            renderer->queue()->sync([] {});
            return host->snapshotCount(0) == 2;
        },
        std::chrono::seconds(2)));
    settle();
    EXPECT_EQ(host->snapshotCount(0), 2u);
    EXPECT_EQ(host->screenImage()->pixel(2, 0), 0xFF333333u);
}

// A session that keeps drawing into a tile whose redraw is already set for later does not
// wake the main queue for it; that redraw still shows the last pixels, and a tile without
// one hears of its change at once.
TEST_F(RendererTest, DrawingIntoATileWhoseRedrawIsSetForLaterWakesNoMainQueue) {
    ASSERT_TRUE(renderer->setScreenSize({600, 300}, 1.0, {0}));  // 3 x 2 tiles
    waitOutThrottle();
    host->resetCounts();
    const auto start = std::chrono::steady_clock::now();
    blit<uint32_t>(0, {0, 0, 1, 1}, [](auto, auto) { return 0x111111u; });
    settle();
    ASSERT_EQ(host->snapshotCount(0), 1u);
    blit<uint32_t>(0, {1, 0, 1, 1}, [](auto, auto) { return 0x222222u; });
    settle();  // tile 0 is set for later now
    uint64_t mainTasks = 0;
    for (uint32_t i = 0; i < 20; ++i) {
        blit<uint32_t>(0, {2 + i, 3, 1, 1}, [i](auto, auto) { return 0x333300u + i; });
        renderer->queue()->sync([] {});
        mainTasks += dispatcher->runPending();
    }
    // Unless a loaded machine let the interval pass meanwhile.
    if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(90)) {
        EXPECT_EQ(mainTasks, 0u);
        EXPECT_EQ(host->snapshotCount(0), 1u);
    }
    blit<uint32_t>(0, {300, 260, 2, 2}, [](auto, auto) { return 0x444444u; });  // tile 4
    renderer->queue()->sync([] {});
    EXPECT_GE(dispatcher->runPending(), 1u);
    settle();
    EXPECT_EQ(host->snapshotCount(4), 1u);
    ASSERT_TRUE(dispatcher->runUntil(
        [&] {
            renderer->queue()->sync([] {});
            return host->snapshotCount(0) >= 2;
        },
        std::chrono::seconds(2)));
    settle();
    auto shown = host->screenImage();
    EXPECT_EQ(shown->pixel(1, 0), 0xFF222222u);
    EXPECT_EQ(shown->pixel(21, 3), 0xFF333313u);
    EXPECT_EQ(shown->pixel(301, 261), 0xFF444444u);
}

TEST_F(RendererTest, RegionNotificationsWhenWanted) {
    ASSERT_TRUE(renderer->setScreenSize({100, 100}, 1.0, {0}));
    auto listener = std::make_shared<Listener>();
    renderer->addRenderingListener(listener);
    blit<uint32_t>(0, {0, 0, 4, 4}, [](auto, auto) { return 0u; });
    settle();
    EXPECT_TRUE(listener->received.empty());

    renderer->setWantsRegionUpdatedNotifications(true);
    EXPECT_TRUE(renderer->wantsRegionUpdatedNotifications());
    blit<uint32_t>(0, {8, 8, 4, 2}, [](auto, auto) { return 0u; });
    settle();
    ASSERT_EQ(listener->received.size(), 1u);
    EXPECT_EQ(listener->received[0].name, kVncRenderingDelegateRegionUpdatedNotification);
    EXPECT_EQ(listener->received[0].region, (VncPixelRect{8, 8, 4, 2}));
    EXPECT_EQ(listener->received[0].object, static_cast<const void*>(renderer.get()));
}

// Snapshots ----------------------------------------------------------------------------------

// What the view puts together from the tile snapshots equals the frame buffer, whether the
// tiles come from a frame buffer nothing was drawn into yet (shared black tiles), from one
// with pixels (copies, in several rendering-queue tasks for a large screen), or from new
// memory after a resize (black again, not the old pixels).
TEST_F(RendererTest, TheViewsTilesEqualTheFramebufferAtEveryGridSetUp) {
    uint64_t grids = 0;  // set-ups so far
    auto everyTile = [&] {
        if (host->gridCount() < grids || host->grid().tileCount() == 0) return false;
        for (uint32_t i = 0; i < host->grid().tileCount(); ++i)
            if (host->snapshotCount(i) == 0) return false;
        return true;
    };
    auto same = [&](const char* when) {
        SCOPED_TRACE(when);
        ++grids;
        // A large screen's snapshots come in several tasks, each queued behind the last.
        for (int round = 0; round < 1000 && !everyTile(); ++round) settle();
        ASSERT_TRUE(everyTile());
        auto shown = host->screenImage();
        auto truth = renderer->screenImage();
        ASSERT_TRUE(shown && truth);
        ASSERT_EQ(shown->size(), truth->size());
        for (uint32_t y = 0; y < truth->height(); ++y)
            ASSERT_EQ(std::memcmp(shown->scanLine(y), truth->scanLine(y), truth->bytesPerLine()), 0)
                << "row " << y;
    };
    struct Case {
        VncPixelSize size;
        VncPixelSize next;  // new memory
    } cases[] = {{{1000, 600}, {1100, 700}}, {{3840, 2160}, {1000, 600}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.size.width << "x" << c.size.height);
        ASSERT_TRUE(renderer->setScreenSize(c.size, 1.0, {0}));
        same("fresh");
        EXPECT_EQ(host->screenImage()->pixel(uint32_t(c.size.width - 1), 0), 0xFF000000u);

        const VncPixelRect all{0, 0, c.size.width, c.size.height};
        blit<uint32_t>(0, all, [](int64_t x, int64_t y) {
            return uint32_t(patternPixel(x, y) | uint32_t(x & 1) << 24);  // a fourth byte too
        });
        settle();
        ASSERT_TRUE(renderer->setScreenSize(c.size, 2.0, {0}));  // same memory, new tiles
        same("drawn");
        EXPECT_EQ(host->screenImage()->pixel(1, 1), 0xFF000000u | patternPixel(1, 1));

        ASSERT_TRUE(renderer->setScreenSize(c.next, 1.0, {0}));
        same("new memory");
        waitOutThrottle();
    }
}

// Every step's tiles equal the frame buffer: a lone pixel on a fresh screen's black tiles,
// then snapshots in memory that earlier ones of other pixels gave back, including tiles whose
// memory came from a tile of the same pixel count but another shape.
TEST_F(RendererTest, SnapshotsShowOnlyPixelsOfTheirOwnTile) {
    const auto matches = [&](const char* step) {
        SCOPED_TRACE(step);
        waitOutThrottle();
        auto shown = host->screenImage();
        auto truth = renderer->screenImage();
        ASSERT_TRUE(shown && truth);
        ASSERT_EQ(shown->size(), truth->size());
        int64_t wrong = 0;
        for (uint32_t y = 0; y < truth->height(); ++y)
            for (uint32_t x = 0; x < truth->width(); ++x)
                wrong += shown->pixel(x, y) != truth->pixel(x, y);
        EXPECT_EQ(wrong, 0);
    };
    struct Step {
        const char* name;
        VncPixelSize size;  // a new size first, when not empty
        VncPixelRect rect;
        uint32_t seed;
    } steps[] = {
        {"one pixel on black", {611, 355}, {300, 10, 1, 1}, 1},
        {"whole screen", {}, {0, 0, 611, 355}, 2},
        {"whole screen again", {}, {0, 0, 611, 355}, 3},
        {"a corner", {}, {500, 300, 111, 55}, 4},
        // Edge tiles of 99 x 256 and 256 x 99: the same pixel count, and rows that end past a
        // multiple of four.
        {"new shape", {355, 611}, {0, 0, 355, 611}, 5},
        {"one pixel again", {}, {354, 610, 1, 1}, 6},
    };
    for (const Step& step : steps) {
        if (!step.size.isEmpty()) {
            ASSERT_TRUE(renderer->setScreenSize(step.size, 1.0, {0}));
            matches("fresh");
        }
        blit<uint32_t>(0, step.rect, [&](int64_t x, int64_t y) {
            return patternPixel(x + step.seed * 17, y * step.seed);
        });
        matches(step.name);
    }
}

TEST(VncImagePool, MemoryOfAnImageThatWentServesTheNextOfItsSize) {
    auto pool = std::make_shared<VncImage::Pool>(2);
    auto image = VncImage::createForOverwrite(256, 256, VncImage::Format::RGB32, pool);
    ASSERT_TRUE(image);
    const uint8_t* memory = image->bits();
    image.reset();
    auto again = VncImage::createForOverwrite(256, 256, VncImage::Format::RGB32, pool);
    EXPECT_EQ(again->bits(), memory);
    EXPECT_EQ(pool->reuses(), 1u);
    // Another size gets memory of its own.
    auto other = VncImage::createForOverwrite(100, 256, VncImage::Format::RGB32, pool);
    ASSERT_TRUE(other);
    EXPECT_EQ(pool->reuses(), 1u);
    // The pool keeps no more than its capacity, and images may outlive it.
    auto a = VncImage::createForOverwrite(8, 8, VncImage::Format::RGB32, pool);
    auto b = VncImage::createForOverwrite(8, 8, VncImage::Format::RGB32, pool);
    auto c = VncImage::createForOverwrite(8, 8, VncImage::Format::RGB32, pool);
    a.reset();
    b.reset();
    c.reset();
    pool.reset();
    other->setPixel(99, 255, 1);
    other.reset();
    again.reset();
    EXPECT_EQ(VncImage::createForOverwrite(0, 8, VncImage::Format::RGB32, nullptr), nullptr);
}

// Large images made and let go on one thread after another leave at most one image's memory
// resident, even after malloc freed a mapping of that size: its threshold for mappings then
// rises, and memory it hands out below that stays resident once freed.
TEST(VncImagePool, LargeImagesLetGoLeaveAtMostOneResident) {
    const uint32_t width = 3840, height = 2160;
    std::free(std::malloc(size_t(width) * height * 4));
    auto residentMiB = [] {
        uint64_t size = 0, resident = 0;
        std::ifstream("/proc/self/statm") >> size >> resident;
        return resident * uint64_t(sysconf(_SC_PAGESIZE)) >> 20;
    };
    const uint64_t before = residentMiB();
    for (int i = 0; i < 3; ++i)
        std::thread([&] {
            for (const auto& pool : {std::shared_ptr<VncImage::Pool>(), VncImage::Pool::shared()}) {
                auto image =
                    VncImage::createForOverwrite(width, height, VncImage::Format::RGB32, pool);
                ASSERT_TRUE(image);
                std::memset(image->bits(), 1, image->byteCount());
            }
        }).join();
    EXPECT_LT(residentMiB(), before + (uint64_t(width) * height * 4 >> 20) + 8);
    // The one kept serves the next image of its size, zeroed when asked to be.
    auto image = VncImage::create(width, height, VncImage::Format::RGB32);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixel(width - 1, height - 1), 0u);
    EXPECT_LT(residentMiB(), before + (uint64_t(width) * height * 4 >> 20) + 8);
}

// A large image's memory is a mapping of whole huge pages, its last one too; when another
// image's mapping is kept in its place, all of it goes, not the pixels' length of it.
TEST(VncImagePool, ALargeImagesWholeMappingGoesWithIt) {
    auto mapped = [](const uint8_t* address) {
        std::ifstream maps("/proc/self/maps");
        std::string line;
        const auto at = reinterpret_cast<uintptr_t>(address);
        while (std::getline(maps, line)) {
            uintptr_t start = 0, end = 0;
            if (std::sscanf(line.c_str(), "%lx-%lx", &start, &end) == 2 && start <= at && at < end)
                return true;
        }
        return false;
    };
    auto image = VncImage::createForOverwrite(1024, 768, VncImage::Format::RGB32);  // 3 MiB
    ASSERT_TRUE(image);
    const uint8_t* first = image->bits();
    const uint8_t* pastThePixels = first + (uint64_t(3) << 20) + (uint64_t(512) << 10);
    EXPECT_TRUE(mapped(pastThePixels));
    image.reset();  // kept for the next image of its size
    auto other = VncImage::createForOverwrite(2048, 1024, VncImage::Format::RGB32);  // 8 MiB
    ASSERT_TRUE(other);
    other.reset();  // kept in place of the first, which goes
    EXPECT_FALSE(mapped(first));
    EXPECT_FALSE(mapped(pastThePixels));
}

// Whatever the pool holds, it never holds more than its bytes or its count of buffers, and a
// buffer larger than its bytes is not kept at all.
TEST(VncImagePool, KeepsNoMoreThanItsBytesAndBuffers) {
    struct Case {
        size_t capacity;
        uint64_t maxBytes;
        std::vector<uint32_t> sides;  // square images given back in turn
        uint64_t spareBytes;
    } cases[] = {
        {8, 3 * 4096, {32, 32, 32, 32}, 3 * 4096},  // the bytes bound the count
        {2, 1 << 20, {32, 32, 32}, 2 * 4096},       // the count binds
        {8, 4096, {64}, 0},                         // larger than the pool
        {8, 5 * 4096, {32, 64, 32}, 4096 + 16384},  // the oldest makes room
    };
    for (const Case& c : cases) {
        auto pool = std::make_shared<VncImage::Pool>(c.capacity, c.maxBytes);
        std::vector<std::shared_ptr<VncImage>> images;
        for (uint32_t side : c.sides)
            images.push_back(
                VncImage::createForOverwrite(side, side, VncImage::Format::RGB32, pool));
        images.clear();
        EXPECT_EQ(pool->spareBytes(), c.spareBytes) << c.capacity << " " << c.maxBytes;
    }
}

// A session's renderer goes with it; the next session's frame buffer, tile snapshots and screen
// image are made in memory the first one's gave back, not in fresh pages.
TEST_F(RendererTest, ANewRenderersImagesReuseTheMemoryOfOneThatWent) {
    const VncPixelSize size{700, 300};
    auto drawAll = [&](uint32_t seed) {
        ASSERT_TRUE(renderer->setScreenSize(size, 1.0, {0}));
        settle();
        blit<uint32_t>(0, {0, 0, size.width, size.height},
                       [&](int64_t x, int64_t y) { return patternPixel(x + seed, y); });
        waitOutThrottle();
    };
    drawAll(1);
    ASSERT_TRUE(renderer->screenImage());  // given back at once
    settle();
    const vnc_framebuffer firstFramebuffer = framebuffer();
    renderer.reset();
    dispatcher->runPending();

    const uint64_t reusesBefore = VncImage::Pool::shared()->reuses();
    host = std::make_shared<VncHeadlessRendererHost>();
    renderer = VncQuartzTiledLayerRenderer::create(host, budget);
    drawAll(2);
    auto screen = renderer->screenImage();
    ASSERT_TRUE(screen);
    // The host's screen, 3 tile shapes of the grid, and the screen image.
    EXPECT_GE(VncImage::Pool::shared()->reuses() - reusesBefore, 5u);
    // So is the frame buffer (zeroed on reuse: the spare mappings' own tests).
    const vnc_framebuffer secondFramebuffer = framebuffer();
    EXPECT_EQ(secondFramebuffer.buffer, firstFramebuffer.buffer);
    // Reused memory holds this session's pixels only.
    auto shown = host->screenImage();
    ASSERT_TRUE(shown);
    int64_t wrong = 0;
    for (uint32_t y = 0; y < screen->height(); ++y)
        for (uint32_t x = 0; x < screen->width(); ++x)
            wrong += (screen->pixel(x, y) != (patternPixel(x + 2, y) | 0xFF000000u)) +
                     (shown->pixel(x, y) != screen->pixel(x, y));
    EXPECT_EQ(wrong, 0);
}

// Direct path --------------------------------------------------------------------------------

TEST_F(RendererTest, DirectPathWritesIntoTheFramebuffer) {
    ASSERT_TRUE(renderer->setScreenSize({20, 10}, 1.0, {0}));
    EXPECT_EQ(renderer->directPathForRect({0, 0, 1, 1}, 0), nullptr);  // not on its queue
    auto provider = renderer->directPathProvider();
    ASSERT_TRUE(provider);
    provider->queue()->sync([&] {
        EXPECT_EQ(provider->directPathForRect({0, 0, 2, 2}, kVncPixelOutputFormatRGB555), nullptr);
        EXPECT_EQ(provider->directPathForRect({0, 0, 2, 2}, kVncPixelOutputFormatBGR233), nullptr);
        EXPECT_EQ(provider->directPathForRect({20, 0, 5, 1}, 0), nullptr);
        EXPECT_EQ(provider->directPathForRect({0, 65535, 1, 2}, 0), nullptr);
        auto path = provider->directPathForRect({2, 3, 2, 2}, 0);
        ASSERT_TRUE(path);
        for (auto row = path->nextScreenData(); !row.empty(); row = path->nextScreenData()) {
            ASSERT_EQ(row.size(), 8u);
            uint32_t pixels[2] = {0xABCDEF, 0x123456};
            std::memcpy(row.data(), pixels, 8);
        }
        provider->commitDirectPathForRect({2, 3, 2, 2});
    });
    settle();
    auto screen = renderer->screenImage();
    EXPECT_EQ(screen->pixel(2, 4), 0xFFABCDEFu);
    EXPECT_EQ(screen->pixel(3, 3), 0xFF123456u);
}

// A direct path holds the frame buffer it was given, so a resize cannot pull it away.
TEST_F(RendererTest, DirectPathKeepsItsMemoryAcrossAResize) {
    ASSERT_TRUE(renderer->setScreenSize({64, 64}, 1.0, {0}));
    std::unique_ptr<VncRenderingDirectPath> path;
    renderer->queue()->sync([&] { path = renderer->directPathForRect({0, 0, 64, 64}, 0); });
    ASSERT_TRUE(path);
    ASSERT_TRUE(renderer->setScreenSize({8, 8}, 1.0, {0}));
    auto block = path->nextScreenData();
    ASSERT_EQ(block.size(), 64u * 64 * 4);
    std::memset(block.data(), 0x5A, block.size());  // still mapped
    path.reset();
    settle();
}

// Decode budget -------------------------------------------------------------------------------

class BudgetTest : public RendererTest {
  protected:
    void SetUp() override {
        RendererTest::SetUp();
        budget = VncDecodeBudget::create(1000);
        renderer = VncQuartzTiledLayerRenderer::create(host, budget);
        ASSERT_TRUE(renderer->setScreenSize({64, 64}, 1.0, {0}));
    }
    bool waitForWaiters(size_t n) {
        const auto limit = std::chrono::steady_clock::now() + testsupport::kPeerReadyLimit;
        while (budget->waiterCount() != n && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return budget->waiterCount() == n;
    }
};

TEST_F(BudgetTest, AnAllocationOverTheLimitWaitsUntilBytesComeBack) {
    vnc_rect_buffer_descriptor first;
    ASSERT_TRUE(renderer->allocateBuffer(first, 0, 10, 20, nullptr));  // 800 bytes
    EXPECT_EQ(budget->bytesInUse(), 800u);

    std::atomic<bool> done{false};
    std::thread session([&] {
        vnc_rect_buffer_descriptor second;
        EXPECT_TRUE(renderer->allocateBuffer(second, 0, 10, 10, nullptr));  // 400 more
        done = true;
    });
    ASSERT_TRUE(waitForWaiters(1));
    EXPECT_FALSE(done);
    renderer->renderAndReleaseBuffer(first, {0, 0, 10, 20});  // drawing gives the bytes back
    session.join();
    EXPECT_TRUE(done);
    settle();
    EXPECT_EQ(budget->bytesInUse(), 0u);

    // A buffer larger than the whole budget is allowed while nothing else is out.
    vnc_rect_buffer_descriptor big;
    ASSERT_TRUE(renderer->allocateBuffer(big, 0, 30, 30, nullptr));
    EXPECT_EQ(budget->bytesInUse(), 3600u);
    renderer->releaseBuffer(big);
    EXPECT_EQ(budget->bytesInUse(), 0u);

    // A descriptor dropped without release gives its bytes back too.
    {
        vnc_rect_buffer_descriptor dropped;
        ASSERT_TRUE(renderer->allocateBuffer(dropped, 3, 10, 10, nullptr));
        EXPECT_EQ(budget->bytesInUse(), 200u);
    }
    EXPECT_EQ(budget->bytesInUse(), 0u);
}

TEST_F(BudgetTest, AClosingSessionWakesItsWaiter) {
    vnc_rect_buffer_descriptor held;
    ASSERT_TRUE(renderer->allocateBuffer(held, 0, 10, 20, nullptr));
    auto closing = std::make_shared<VncCancellationToken>();
    std::atomic<int> result{-1};
    std::thread session([&] {
        vnc_rect_buffer_descriptor waiting;
        result = renderer->allocateBuffer(waiting, 0, 10, 10, closing) ? 1 : 0;
    });
    ASSERT_TRUE(waitForWaiters(1));
    closing->cancel();
    session.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(budget->bytesInUse(), 800u);
    // Once closed, it no longer waits at all.
    vnc_rect_buffer_descriptor later;
    EXPECT_FALSE(renderer->allocateBuffer(later, 0, 10, 10, closing));
    EXPECT_EQ(budget->waiterCount(), 0u);
}

TEST_F(BudgetTest, TwoRenderersShareOneBudget) {
    auto otherHost = std::make_shared<VncHeadlessRendererHost>();
    auto other = VncQuartzTiledLayerRenderer::create(otherHost, budget);
    ASSERT_TRUE(other->setScreenSize({64, 64}, 1.0, {0}));

    vnc_rect_buffer_descriptor first;
    ASSERT_TRUE(renderer->allocateBuffer(first, 0, 10, 20, nullptr));
    std::atomic<bool> done{false};
    std::thread session([&] {
        vnc_rect_buffer_descriptor second;
        EXPECT_TRUE(other->allocateBuffer(second, 0, 10, 10, nullptr));
        other->renderAndReleaseBuffer(second, {0, 0, 10, 10});
        done = true;
    });
    ASSERT_TRUE(waitForWaiters(1));
    EXPECT_FALSE(done);
    renderer->renderAndReleaseBuffer(first, {0, 0, 10, 20});
    session.join();
    other->queue()->sync([] {});
    settle();
    EXPECT_EQ(budget->bytesInUse(), 0u);
}

TEST_F(BudgetTest, NoAllocationOnARenderingQueue) {
    bool allocated = true;
    renderer->queue()->sync([&] {
        vnc_rect_buffer_descriptor buffer;
        allocated = renderer->allocateBuffer(buffer, 0, 1, 1, nullptr);
    });
    EXPECT_FALSE(allocated);
}

// Cursor -------------------------------------------------------------------------------------

TEST_F(RendererTest, CursorLayerFollowsThePointerAtItsScale) {
    auto image = VncImage::create(16, 16, VncImage::Format::ARGB32Premultiplied);
    renderer->setCursorScaling(2.0);
    renderer->cursorPositionChanged({100, 100});
    renderer->didReceiveNewCursor(image, {4, 4});
    settle();
    ASSERT_TRUE(host->cursorLayer());
    EXPECT_EQ(host->cursorLayer()->frame, (VncRect{92, 92, 32, 32}));
    EXPECT_TRUE(host->cursorLayer()->hidden);
    EXPECT_EQ(host->cursorImage(), image);
    EXPECT_EQ(host->cursorHotSpot(), (VncPixelPoint{4, 4}));

    auto listener = std::make_shared<Listener>();
    renderer->addRenderingListener(listener);
    renderer->setWantsRegionUpdatedNotifications(true);
    renderer->cursorPositionChanged({110, 90});
    settle();
    EXPECT_EQ(host->cursorPosition(), (VncPoint{110, 90}));
    EXPECT_EQ(host->cursorLayer()->frame, (VncRect{102, 82, 32, 32}));
    EXPECT_FALSE(host->cursorLayer()->animated);
    ASSERT_EQ(listener->received.size(), 1u);
    EXPECT_EQ(listener->received[0].name, kVncRenderingDelegateCursorUpdatedNotification);
    EXPECT_EQ(listener->received[0].frame, (VncRect{102, 82, 32, 32}));
    EXPECT_EQ(listener->received[0].contents, image);

    renderer->setShowLocalCursorLayer(true);
    settle();
    EXPECT_FALSE(host->cursorLayer()->hidden);
}
