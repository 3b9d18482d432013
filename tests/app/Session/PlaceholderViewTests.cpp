// The connecting placeholder offscreen: its default picture at the view's size, whatever
// part is repainted; the screenshot scaled in a window and at its own size in full screen;
// the progress indicator, the spinner and the fade.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QTest>
#include <QVBoxLayout>

#include "app/Controls/BRVSpinningProgressIndicator.h"
#include "app/Session/TVOPlaceholderScreenshotView.h"
#include "tests/app/Session/WidgetTestSupport.h"
#include "tests/support/PeerReadyLimit.h"

namespace tevalo::test {
namespace {

using Controller = TVOPlaceholderScreenshotController;

// The placeholder filling a top-level window, as in the session window.
struct Window {
    // Zero layout margins make the placeholder exactly as large as the window, so the tests can
    // give rectangles in window coordinates. Painting and layout are only settled once the window
    // is exposed, hence the wait. A timeout is reported with EXPECT because the ASSERT macros
    // return from the function and cannot be used in a constructor.
    explicit Window(QSize size) {
        auto* layout = new QVBoxLayout(&top);
        layout->setContentsMargins(0, 0, 0, 0);
        // Created without a parent; adding it to the layout hands it to `top`, which deletes it,
        // so the pointer is valid only as long as this struct.
        placeholder = new TVOPlaceholderScreenshotView;
        layout->addWidget(placeholder);
        top.resize(size);
        top.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(
            &top, static_cast<int>(testsupport::kPeerReadyLimit.count())));
    }
    // Rows above the progress indicator.
    QRect pictureArea() const {
        // The bar's y serves as the height, so the rectangle ends just above it and the bar's own
        // pixels never enter a comparison.
        return QRect(0, 0, placeholder->width(), placeholder->progressIndicator()->y());
    }

    QWidget top;
    TVOPlaceholderScreenshotView* placeholder = nullptr;
};

QImage solid(QSize size, QColor colour) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

// Spinning, not stopped or fading out.
bool spinning(const BRVSpinningProgressIndicator* spinner) {
    return spinner->isAnimating() && !spinner->isFadingOut();
}

int area(const QRect& rect) {
    return rect.width() * rect.height();
}

// Differing pixels of `area` (in points).
int differing(const QImage& a, const QImage& b, const QRect& area) {
    // The scale comes from `a` alone, so both images must have the same pixel size and ratio.
    // QRect's right() and bottom() are the last pixels inside the rectangle, which is why both
    // loops include them.
    int count = 0;
    const QRect pixels = devicePixels(a, area);
    for (int y = pixels.top(); y <= pixels.bottom(); ++y)
        for (int x = pixels.left(); x <= pixels.right(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y)) ++count;
    return count;
}

TEST(PlaceholderView, DefaultPictureFillsTheViewAtTwoSizes) {
    // One wide and one tall view, so the picture is checked in both orientations.
    for (QSize size : {QSize(640, 400), QSize(360, 480)}) {
        Window window(size);
        window.placeholder->setScreenshot(QImage(), 1);
        const QImage shot = grabWidget(
            *window.placeholder, QString("placeholder-%1x%2").arg(size.width()).arg(size.height()));
        // Drawn in device pixels: sharp on a high-density screen too.
        const qreal ratio = window.placeholder->devicePixelRatioF();
        // At a ratio of 2, the 640 × 400 view must give a 1280 × 800 image. This has to hold
        // before the comparison below, which reads the same coordinates from both images.
        ASSERT_EQ(shot.size(), size * ratio);
        const QImage expected = Controller::defaultScreenshotForOSType(1, shot.size())
                                    .convertToFormat(QImage::Format_ARGB32);
        EXPECT_EQ(differing(shot, expected, window.pictureArea()), 0)
            << size.width() << " at " << ratio;
        // A null screenshot selects the drawn picture: the bar stays and the separate screenshot
        // view is hidden.
        EXPECT_FALSE(window.placeholder->progressIndicator()->isHidden());
        EXPECT_TRUE(window.placeholder->screenshotView()->isHidden());
    }
}

TEST(PlaceholderView, APartialRepaintDrawsThePictureOfTheWholeView) {
    Window window(QSize(640, 400));
    window.placeholder->setScreenshot(QImage(), 4);
    const QImage whole = grabWidget(*window.placeholder, "placeholder-whole");
    // Only a small strip through the artwork needs drawing.
    const QRect dirty(250, 150, 140, 40);
    // Magenta marks what the repaint leaves untouched, so a gap in the strip shows up as differing
    // pixels. The ratio is copied from the whole picture so that both images use the same points.
    QImage partial(whole.size(), QImage::Format_ARGB32);
    partial.setDevicePixelRatio(whole.devicePixelRatio());
    partial.fill(Qt::magenta);
    // The region is drawn with its top left corner at the given offset. Passing the strip's own
    // corner puts it at (250, 150), where it also lies in the whole picture.
    window.placeholder->render(&partial, dirty.topLeft(), QRegion(dirty), QWidget::DrawChildren);
    EXPECT_EQ(differing(whole, partial, dirty), 0);
}

TEST(PlaceholderView, ScreenshotScalesToFitInAWindow) {
    Window window(QSize(400, 400));
    window.placeholder->setScreenshot(solid(QSize(100, 50), Qt::red), 1);
    EXPECT_FALSE(window.placeholder->screenshotView()->isHidden());
    const QImage shot = grabWidget(*window.placeholder, "placeholder-screenshot");
    // 100 × 50 grows to 400 × 200, centred.
    const QRect band(0, 105, 400, 190);
    // Equal counts mean that every device pixel of the band is red, at any screen ratio.
    EXPECT_EQ(countNear(shot, band, Qt::red, 8), area(devicePixels(shot, band)));
    EXPECT_EQ(countNear(shot, QRect(0, 0, 400, 95), Qt::red, 60), 0);
    EXPECT_EQ(countNear(shot, QRect(0, 305, 400, 40), Qt::red, 60), 0);

    window.top.resize(200, 400);  // and follows the window
    // Lets the new size reach the layout before the view is grabbed again.
    QApplication::processEvents();
    const QImage narrow = grabWidget(*window.placeholder, "placeholder-screenshot-narrow");
    // At a width of 200 the factor drops from 4 to 2: the picture is 200 × 100 and covers rows 150
    // to 249, again checked 5 points inside.
    const QRect narrowBand(0, 155, 200, 90);
    EXPECT_EQ(countNear(narrow, narrowBand, Qt::red, 8), area(devicePixels(narrow, narrowBand)));
    EXPECT_EQ(countNear(narrow, QRect(0, 0, 200, 145), Qt::red, 60), 0);
}

TEST(PlaceholderView, FullScreenShowsSpinnerAndStatusAndTheScreenshotAtItsSize) {
    Window window(QSize(800, 600));
    window.top.showFullScreen();
    QApplication::processEvents();
    ASSERT_TRUE(window.placeholder->isInFullScreenMode());
    window.placeholder->resize(800, 600);  // the offscreen screen may be another size
    window.placeholder->setScreenshot(solid(QSize(100, 50), Qt::red), 1);
    window.placeholder->setStatus("Connecting to “<b>Desk</b>”…");

    BRVSpinningProgressIndicator* spinner = window.placeholder->spinningProgressIndicator();
    EXPECT_FALSE(spinner->isHidden());
    EXPECT_TRUE(spinning(spinner));
    EXPECT_FALSE(window.placeholder->statusText()->isHidden());
    EXPECT_TRUE(window.placeholder->progressIndicator()->isHidden());
    // In 800 × 600 the centre is (400, 300), so a 240-point square starts at (280, 180). It ends
    // at 420, and the status text follows 30 points below.
    EXPECT_EQ(spinner->geometry(), QRect(280, 180, 240, 240));
    EXPECT_EQ(window.placeholder->statusText()->y(), 450);

    // Its fins light up from the first step on.
    ASSERT_TRUE(QTest::qWaitFor([&] { return spinner->position() != 1; }, 60000));
    const QImage shot = grabWidget(*window.placeholder, "placeholder-full-screen");
    // The screenshot keeps its 100 × 50 at the centre (the spinner's fins lie over it).
    EXPECT_GT(countNear(shot, QRect(350, 275, 100, 50), Qt::red, 8), 100 * 50 / 2);
    // The unscaled picture starts at row 275, so this strip just above it must hold no red; a
    // picture scaled to fit would cover it.
    EXPECT_EQ(countNear(shot, QRect(340, 265, 120, 8), Qt::red, 60), 0);
    EXPECT_GT(countNear(shot, QRect(280, 180, 240, 240), Qt::black, 60), 500);
}

TEST(PlaceholderView, ProgressTurnsDeterminateAndBack) {
    Window window(QSize(400, 300));
    window.placeholder->setScreenshot(QImage(), 3);
    QProgressBar* bar = window.placeholder->progressIndicator();
    // A QProgressBar whose minimum and maximum are both 0 shows a busy indicator instead of a
    // share.
    EXPECT_EQ(bar->maximum(), 0);  // busy
    window.placeholder->setProgressValue(3, 10);
    EXPECT_EQ(bar->minimum(), 1);
    EXPECT_EQ(bar->maximum(), 10);
    EXPECT_EQ(bar->value(), 3);
    // Negative values bring back the busy range of 0 to 0.
    window.placeholder->setProgressValue(-1, -1);
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), 0);
}

TEST(PlaceholderView, FadedOutItStopsAndLetsClicksThrough) {
    Window window(QSize(800, 600));
    window.top.showFullScreen();
    QApplication::processEvents();
    window.placeholder->setScreenshot(QImage(), 1);
    BRVSpinningProgressIndicator* spinner = window.placeholder->spinningProgressIndicator();
    ASSERT_TRUE(spinning(spinner));

    // Half faded still counts as showing: the spinner runs, the status stays and the placeholder
    // keeps taking the mouse.
    window.placeholder->setAlphaValue(0.5);
    EXPECT_TRUE(spinning(spinner));
    EXPECT_FALSE(window.placeholder->statusText()->isHidden());
    EXPECT_FALSE(window.placeholder->testAttribute(Qt::WA_TransparentForMouseEvents));

    // Set by name, the way a Qt property animation does it. An undeclared name would only create a
    // dynamic property and never reach the setter, so the checks below also prove that the
    // property is declared.
    window.placeholder->setProperty("alphaValue", 0.0);  // as the fade-out animation ends
    EXPECT_FALSE(spinning(spinner));
    // Stricter than the check before it, which a spinner that is still fading out would pass too.
    EXPECT_TRUE(spinner->isHidden());
    EXPECT_TRUE(window.placeholder->statusText()->isHidden());
    EXPECT_TRUE(window.placeholder->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(window.placeholder->property("alphaValue").toDouble(), 0.0);

    // A new attempt brings it back.
    window.placeholder->setScreenshot(QImage(), 1);
    // Raising the alpha again must undo both effects of reaching zero: the stopped spinner and the
    // mouse events passing through.
    window.placeholder->setAlphaValue(1.0);
    EXPECT_TRUE(spinning(spinner));
    EXPECT_FALSE(window.placeholder->testAttribute(Qt::WA_TransparentForMouseEvents));
}

}  // namespace
}  // namespace tevalo::test
