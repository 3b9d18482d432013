// The screen view under the offscreen platform: what it paints against the renderer's frame
// buffer, which tiles an update repaints, the fitting scale, coordinate mapping and the
// remote cursor.
#include <QEvent>
#include <QPaintEvent>
#include <QRegion>
#include <vector>

#include "ViewTestSupport.h"
#include "tests/support/PeerReadyLimit.h"

namespace velmora::testing {
namespace {

// Each test gets its own view, and the view brings its own renderer, so screen size, fitting and
// cursor never carry over from one test to the next.
class ScreenViewTest : public ::testing::Test {
  protected:
    // A failed assertion in here returns from this helper only. The calling test records the
    // failure but carries on with a view that has no new screen.
    void setScreen(int64_t width, int64_t height, double pixelsPerPoint = 1.0) {
        ASSERT_TRUE(view.renderer()->setScreenSize({width, height}, pixelsPerPoint,
                                                   {kVncPixelOutputFormatRGB8888}));
        QTest::qWait(0);  // the grid arrives on the main queue
    }

    VncScreenViewQuartz view;
};

// Records the rectangles the view is asked to repaint.
class PaintRecorder : public QObject {
  public:
    // Returning false passes the event on, so the view still paints while it is being watched.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            regions.push_back(static_cast<QPaintEvent*>(event)->region());
        return false;
    }
    // One entry per paint event, in arrival order. Tests clear it between updates to tell their
    // repaints apart.
    std::vector<QRegion> regions;
};

TEST_F(ScreenViewTest, AtScaleOneTheWidgetShowsTheFramebufferPixelForPixel) {
    // 3 × 2 tiles, the last column and row cut short, and a width that is padded.
    setScreen(701, 500);
    view.resize(701, 500);
    blit(*view.renderer(), {0, 0, 701, 500},
         [](int64_t x, int64_t y) { return patternPixel(x, y); });
    // Columns 250 to 279 and rows 240 to 279 straddle the tile borders at 256. The other seed
    // gives pixels that differ from the first drawing, so a tile that missed this update would
    // show.
    blit(*view.renderer(), {250, 240, 30, 40}, [](int64_t x, int64_t y) {
        return patternPixel(x, y, 7);  // across four tiles
    });
    // 600 + 101 and 400 + 100 end exactly on the screen's right and bottom edges, so the copy
    // involves the shortened last tile.
    view.renderer()->copyImageRectFrom({600, 400}, {0, 0, 101, 100});
    EXPECT_DOUBLE_EQ(view.imageScaling(), 1.0);
    // The expected picture is taken once, when the wait starts, so all drawing must come before
    // this call.
    EXPECT_EQ(waitUntilShowsFramebuffer(view), 0);

    // Later updates, past every tile's redraw interval, show as well.
    QTest::qWait(150);
    blit(*view.renderer(), {690, 490, 11, 10}, [](int64_t, int64_t) { return 0x00FF8000u; });
    EXPECT_EQ(waitUntilShowsFramebuffer(view), 0);
    // Column 700 of row 499 is the very last pixel. The grab is in RGB32, which reads back as
    // opaque, hence the FF on top.
    EXPECT_EQ(grabbed(view).pixel(700, 499), 0xFFFF8000u);
}

TEST_F(ScreenViewTest, AnUpdateRepaintsOnlyTheTilesItTouches) {
    // Exactly 3 × 2 whole tiles of 256, so each expected region below is made of full squares.
    setScreen(768, 512);
    view.resize(768, 512);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(
        &view, static_cast<int>(testsupport::kPeerReadyLimit.count())));
    blit(*view.renderer(), {0, 0, 768, 512},
         [](int64_t x, int64_t y) { return patternPixel(x, y); });
    // Paints left over from showing the window and from the full drawing must be finished before
    // recording starts, or the first recorded region could be one of theirs.
    ASSERT_EQ(waitUntilShowsFramebuffer(view), 0);
    QTest::qWait(150);

    PaintRecorder recorder;
    view.installEventFilter(&recorder);
    // Inside tile 1 (second column, first row), then one across tiles 3 and 4.
    blit(*view.renderer(), {300, 10, 5, 5}, [](int64_t, int64_t) { return 0x00123456u; });
    // Polls the recorder rather than the pixels, because grabbing a widget makes it paint and
    // would add regions of its own.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder.regions.empty(); }, 5000));
    EXPECT_EQ(recorder.regions.front(), QRegion(256, 0, 256, 256));

    recorder.regions.clear();
    blit(*view.renderer(), {250, 300, 10, 5}, [](int64_t, int64_t) { return 0x00654321u; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder.regions.empty(); }, 5000));
    // The wait above ends at the first paint, but the two tiles may be painted in separate events.
    // This leaves time for the second.
    QTest::qWait(50);
    QRegion painted;
    for (const QRegion& region : recorder.regions) painted += region;
    // The union is the first two tiles of the lower row. The third, from column 512, must stay out
    // of it.
    EXPECT_EQ(painted, QRegion(0, 256, 512, 256));
    view.removeEventFilter(&recorder);
    EXPECT_EQ(waitUntilShowsFramebuffer(view), 0);
}

// With fitting on, the expected scale is the smaller of view width over screen width and view
// height over screen height, with the screen measured in points. Otherwise it is 1.
struct ScaleCase {
    const char* name;
    QSize viewSize;
    VncPixelSize screenPx;
    double pixelsPerPoint;
    bool fit;
    double scale;
};

class ScreenViewScaleTest : public ScreenViewTest,
                            public ::testing::WithParamInterface<ScaleCase> {};

TEST_P(ScreenViewScaleTest, ScaleFollowsTheFittingRule) {
    const ScaleCase& c = GetParam();
    // An empty size stands for a view that never got a screen, so the renderer is left untouched.
    if (!c.screenPx.isEmpty()) setScreen(c.screenPx.width, c.screenPx.height, c.pixelsPerPoint);
    view.resize(c.viewSize);
    // Set after the resize, because a resize event turns fitting back on.
    view.setScaleImageToView(c.fit);
    EXPECT_DOUBLE_EQ(view.imageScaling(), c.scale);
}

// The last case takes the smaller of 800/400 and 600/200, so fitting enlarges as well as shrinks.
// The lambda makes the case names part of the test names.
INSTANTIATE_TEST_SUITE_P(Cases, ScreenViewScaleTest,
                         ::testing::Values(
                             // The smaller of 800/1600 and 600/900.
                             ScaleCase{
                                 "HalfOfAWideScreen", {800, 600}, {1600, 900}, 1.0, true, 0.5},
                             ScaleCase{"TallerScreen", {800, 600}, {1000, 1200}, 1.0, true, 0.5},
                             ScaleCase{"NoScreenYet", {800, 600}, {0, 0}, 1.0, true, 1.0},
                             ScaleCase{"FittingOff", {800, 600}, {1600, 900}, 1.0, false, 1.0},
                             // 1600 × 900 pixels at two pixels per point are 800 × 450 points.
                             ScaleCase{"PointsNotPixels", {800, 600}, {1600, 900}, 2.0, true, 1.0},
                             ScaleCase{"SmallScreenGrows", {800, 600}, {400, 200}, 1.0, true, 2.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScreenViewTest, AResizeTurnsFittingOn) {
    setScreen(1600, 900);
    view.show();  // a hidden widget hears of its new size when it is shown
    view.resize(800, 600);
    view.setScaleImageToView(false);
    ASSERT_DOUBLE_EQ(view.imageScaling(), 1.0);
    // The smaller of 400/1600 and 600/900 is 0.25.
    view.resize(400, 600);
    EXPECT_TRUE(view.scaleImageToView());
    EXPECT_DOUBLE_EQ(view.imageScaling(), 0.25);
}

TEST_F(ScreenViewTest, ScaledImageIsFilteredWithoutSeamsAndCoordinatesMapToTheScreen) {
    setScreen(1000, 700);
    view.resize(600, 420);  // 0.6: tile edges fall between pixels
    view.setScaleImageToView(true);
    // Two flat halves meet at screen column 500, which lands on view column 300 at scale 0.6.
    // Anything else showing through between tiles counts as a wrong pixel.
    blit(*view.renderer(), {0, 0, 1000, 700},
         [](int64_t x, int64_t) { return x < 500 ? 0x00336699u : 0x00FFFFFFu; });
    ASSERT_DOUBLE_EQ(view.imageScaling(), 0.6);
    // Every pixel away from the colour edge (at 300) keeps its colour: no gaps between tiles.
    // The tiles redraw one by one in no fixed order, so the wait is for all of them.
    const auto wrongPixels = [&] {
        const QImage shot = grabbed(view);
        int64_t wrong = 0;
        for (int y = 0; y < 420; ++y)
            for (int x = 0; x < 600; ++x) {
                // Filtering blends the two colours around the edge, so these four columns have no
                // exact expected value.
                if (x >= 298 && x <= 301) continue;
                if (shot.pixel(x, y) != (x < 300 ? 0xFF336699u : 0xFFFFFFFFu)) ++wrong;
            }
        return wrong;
    };
    (void)QTest::qWaitFor([&] { return wrongPixels() == 0; }, 5000);
    EXPECT_EQ(wrongPixels(), 0);

    // View to screen divides by the scale: 300 / 0.6 = 500 and 60 / 0.6 = 100.
    const VncPoint remote = view.framebufferPointFromViewPoint(QPointF(300, 60));
    EXPECT_DOUBLE_EQ(remote.x, 500);
    EXPECT_DOUBLE_EQ(remote.y, 100);
    EXPECT_EQ(view.viewPointFromFramebufferPoint({1000, 700}), QPointF(600, 420));
    // The bounds keep the unscaled size of the screen, while the image rectangle is the scaled
    // one.
    EXPECT_EQ(view.boundsSize(), QSizeF(1000, 700));
    EXPECT_EQ(view.imageRect(), QRectF(0, 0, 600, 420));
}

TEST_F(ScreenViewTest, OutsideTheImageTheBackgroundShows) {
    setScreen(512, 256);
    view.show();
    // Leaves a strip 88 pixels wide on the right and one 44 high below the image. The view is
    // already shown, so the resize takes effect before fitting is switched off.
    view.resize(600, 300);
    view.setScaleImageToView(false);
    blit(*view.renderer(), {0, 0, 512, 256}, [](int64_t, int64_t) { return 0x00FF0000u; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return grabbed(view).pixel(511, 255) == 0xFFFF0000u; },
                                static_cast<int>(testsupport::kPeerReadyLimit.count())));
    const QRgb background = view.palette().window().color().rgb();
    EXPECT_EQ(grabbed(view).pixel(599, 10), background);
    EXPECT_EQ(grabbed(view).pixel(10, 299), background);
}

// Cursor --------------------------------------------------------------------------------------

std::shared_ptr<VncImage> cursorImage(uint32_t width, uint32_t height, VncImage::Format format) {
    auto image = VncImage::create(width, height, format);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            // Pixels whose x + y divides by 3 are fully transparent and the rest vary: (1, 2) gets
            // 0, (1, 1) gets 50.
            const uint32_t alpha = (x + y) % 3 == 0 ? 0u : (x * 40 + y * 10) & 0xFF;
            // Premultiplied components never exceed alpha.
            const uint32_t c = format == VncImage::Format::ARGB32Premultiplied ? alpha / 2 : 0x80;
            image->setPixel(x, y,
                            alpha << 24 | c << 16 | (c / 2) << 8 | (x * 7 & 0xFF & (alpha | c)));
        }
    return image;
}

QImage premultiplied(const VncImage& image) {
    const QImage::Format format = image.format() == VncImage::Format::ARGB32
                                      ? QImage::Format_ARGB32
                                      : QImage::Format_ARGB32_Premultiplied;
    // Wraps the image's own memory. If it is already premultiplied, the conversion copies nothing,
    // so the result must not outlive the image.
    return QImage(image.bits(), image.width(), image.height(), image.bytesPerLine(), format)
        .convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

TEST_F(ScreenViewTest, TheRemoteCursorBecomesTheWidgetsCursorWithItsHotSpot) {
    setScreen(320, 200);
    EXPECT_FALSE(view.hasRemoteCursor());
    for (auto format : {VncImage::Format::ARGB32Premultiplied, VncImage::Format::ARGB32}) {
        SCOPED_TRACE(static_cast<int>(format));
        auto image = cursorImage(13, 17, format);
        // The two rounds use different hot spots, so the wait below cannot be satisfied by the
        // previous round's cursor. Column 12 is also the last one of a 13-pixel-wide image.
        const QPoint hotSpot(format == VncImage::Format::ARGB32 ? 3 : 12, 5);
        view.renderer()->didReceiveNewCursor(image, {hotSpot.x(), hotSpot.y()});
        ASSERT_TRUE(QTest::qWaitFor([&] { return view.cursor().hotSpot() == hotSpot; }, 5000));
        EXPECT_TRUE(view.hasRemoteCursor());
        const QImage shown =
            view.cursor().pixmap().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        // Both sides are compared premultiplied, so colour stored under fully transparent pixels
        // makes no difference.
        EXPECT_EQ(shown, premultiplied(*image));
    }
}

TEST_F(ScreenViewTest, ACursorHotSpotOutsideItsImageIsKeptOnTheEdge) {
    setScreen(320, 200);
    view.renderer()->didReceiveNewCursor(cursorImage(8, 6, VncImage::Format::ARGB32), {40, -3});
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.hasRemoteCursor(); }, 5000));
    // 40 is pulled back to the last column, 8 - 1 = 7, and -3 up to row 0.
    EXPECT_EQ(view.cursor().hotSpot(), QPoint(7, 0));
}

// The renderer holds the view weakly: a renderer that outlives its view tells nobody.
TEST(ScreenViewLifetime, ARendererOutlivingItsViewIsHarmless) {
    std::shared_ptr<VncQuartzTiledLayerRenderer> renderer;
    {
        VncScreenViewQuartz view;
        renderer = view.renderer();
        ASSERT_TRUE(renderer->setScreenSize({300, 300}, 1.0, {kVncPixelOutputFormatRGB8888}));
        // The Qt loop does not run between this drawing and the end of the block, so whatever is
        // still queued for the view comes due after the view is gone.
        blit(*renderer, {0, 0, 300, 300}, [](int64_t, int64_t) { return 0u; });
    }
    blit(*renderer, {0, 0, 300, 300}, [](int64_t, int64_t) { return 1u; });
    renderer->didReceiveNewCursor(cursorImage(4, 4, VncImage::Format::ARGB32), {1, 1});
    // Runs the loop so that queued work from both drawings and the cursor gets its turn without a
    // view.
    QTest::qWait(200);
    EXPECT_TRUE(renderer->screenImage());
}

}  // namespace
}  // namespace velmora::testing
