// The spinner and its layer: drawing (the determinate pie, the lit fin's place), the steps on
// a virtual clock, fading out, hiding when stopped, and destruction while animating.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <cmath>
#include <memory>

#include "app/Controls/BRVSpinningProgressIndicator.h"
#include "app/Controls/BRVSpinningProgressIndicatorLayer.h"
#include "app/Shell/TVOQtScheduler.h"
#include "app/Shell/TVOVirtualScheduler.h"

using namespace std::chrono_literals;

namespace {

// Dark means the fin or pie colour (black) covers the pixel; light, the white background.
bool isDark(const QImage& image, int x, int y) {
    // The limits 64 and 192 leave a band between them in which a pixel is neither dark nor light,
    // so a half-covered edge pixel fails both checks. Sample points therefore belong well inside a
    // shape or well outside it.
    return qGray(image.pixel(x, y)) < 64;
}
bool isLight(const QImage& image, int x, int y) {
    return qGray(image.pixel(x, y)) > 192;
}

// At 100 by 100 the centre is (50, 50), and the pixel positions in the tests rely on that size. A
// scheduler passed in has to outlive the spinner, so the tests declare their clock first.
std::unique_ptr<BRVSpinningProgressIndicator> whiteSpinner(TVOScheduler* scheduler = nullptr) {
    auto spinner = std::make_unique<BRVSpinningProgressIndicator>(nullptr, scheduler);
    spinner->resize(100, 100);
    spinner->setBackgroundColor(Qt::white);
    spinner->setDrawsBackground(true);
    spinner->setColor(Qt::black);
    return spinner;
}

QImage grabOf(QWidget& widget) {
    return widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

}  // namespace

TEST(Spinner, TwentyFiveOfAHundredFillsTheQuarterFromTwelveToThreeOClock) {
    auto spinner = whiteSpinner();
    spinner->setDoubleValue(25);
    // Setting a value is enough to leave indeterminate mode; the test makes no separate call for
    // it.
    EXPECT_FALSE(spinner->isIndeterminate());
    const QImage image = grabOf(*spinner);
    // A display that scales its pixels would give a larger image and shift every sample point
    // below.
    ASSERT_EQ(image.size(), QSize(100, 100));
    // Inside the quarter, right up to both of its edges.
    EXPECT_TRUE(isDark(image, 70, 30));
    EXPECT_TRUE(isDark(image, 53, 15));  // just right of 12 o'clock
    EXPECT_TRUE(isDark(image, 85, 47));  // just above 3 o'clock
    // Outside it: the three other quarters stay empty within the ring.
    EXPECT_TRUE(isLight(image, 47, 15));  // just left of 12 o'clock
    EXPECT_TRUE(isLight(image, 85, 53));  // just below 3 o'clock
    EXPECT_TRUE(isLight(image, 30, 30));
    EXPECT_TRUE(isLight(image, 30, 70));
    EXPECT_TRUE(isLight(image, 70, 70));
    // The ring itself: radius (100 - 2) / 2.1 ≈ 46.7 around the centre.
    EXPECT_TRUE(isDark(image, 50, 96));
    // Row 96 is 46 points below the centre and hits the ring; row 99 is 49 points below and lies
    // past it.
    EXPECT_TRUE(isLight(image, 50, 99));
}

TEST(Spinner, PieTableOfValues) {
    // One sample point stands for each quarter, 20 points from the centre both ways and so about
    // 28 away, inside the ring. The filled share is value / maximum, clockwise from the top: 75 of
    // 100 leaves only the upper left empty. 250 of 100 is held to a full circle and -5 to an empty
    // one, while 1 of 2 matches 50 of 100, so the maximum does count.
    struct Case {
        double value, maximum;
        bool upperRight, lowerRight, lowerLeft, upperLeft;
    };
    const Case cases[] = {
        {0, 100, false, false, false, false}, {50, 100, true, true, false, false},
        {75, 100, true, true, true, false},   {100, 100, true, true, true, true},
        {250, 100, true, true, true, true},   {-5, 100, false, false, false, false},
        {1, 2, true, true, false, false},
    };
    for (const Case& c : cases) {
        auto spinner = whiteSpinner();
        spinner->setMaxValue(c.maximum);
        spinner->setDoubleValue(c.value);
        const QImage image = grabOf(*spinner);
        SCOPED_TRACE(testing::Message() << c.value << " of " << c.maximum);
        EXPECT_EQ(isDark(image, 70, 30), c.upperRight);
        EXPECT_EQ(isDark(image, 70, 70), c.lowerRight);
        EXPECT_EQ(isDark(image, 30, 70), c.lowerLeft);
        EXPECT_EQ(isDark(image, 30, 30), c.upperLeft);
    }
}

TEST(Spinner, AMaximumOfZeroOrEmptyBoundsDrawNothing) {
    auto spinner = whiteSpinner();
    // The share would be 25 / 0. Not even the ring may appear, so every pixel is checked.
    spinner->setMaxValue(0);
    spinner->setDoubleValue(25);
    const QImage image = grabOf(*spinner);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) ASSERT_TRUE(isLight(image, x, y)) << x << "," << y;

    // A spinner squeezed to nothing paints without complaint.
    auto flat = whiteSpinner();
    // A widget of no width has no pixels to grab, so it is rendered onto a canvas of its own that
    // must stay white.
    flat->resize(0, 40);
    QImage canvas(10, 40, QImage::Format_RGB32);
    canvas.fill(Qt::white);
    QPainter painter(&canvas);
    flat->render(&painter);
    painter.end();
    EXPECT_TRUE(isLight(canvas, 5, 20));
}

TEST(Spinner, TheLitFinStartsAtTwelveOClockAndWalksClockwiseEveryStep) {
    TVOVirtualScheduler clock;
    auto spinner = whiteSpinner(&clock);
    spinner->show();
    spinner->startAnimation();
    EXPECT_TRUE(spinner->isAnimating());
    EXPECT_EQ(clock.pendingCount(), 1u);

    // The position starts at 1 and counts down: 0 after 50 ms, then 11 after 100 ms, wrapping
    // around the twelve fins. Fin numbers run anticlockwise, so counting down moves the light
    // clockwise.
    clock.advance(49ms);
    EXPECT_EQ(spinner->position(), 1);
    clock.advance(1ms);
    EXPECT_EQ(spinner->position(), 0);
    EXPECT_DOUBLE_EQ(spinner->finColors()[0].alphaF(), 1.0);
    QImage image = grabOf(*spinner);
    // Fin 0 at 12 o'clock is black; fin 9 at 3 o'clock is dimmed to 0.15.
    EXPECT_TRUE(isDark(image, 50, 18));
    // Black at 0.15 on white gives a grey of about 217, far above the dark limit.
    EXPECT_FALSE(isDark(image, 82, 50));

    clock.advance(50ms);
    EXPECT_EQ(spinner->position(), 11);
    // A fin that is no longer lit keeps 0.85 of its alpha at each step.
    EXPECT_NEAR(spinner->finColors()[0].alphaF(), 0.85, 0.01);
    image = grabOf(*spinner);
    // Fin 11 sits at one o'clock: 30 degrees clockwise of the top.
    const double angle = 30 * M_PI / 180, r = 0.33 * 100;
    // With r = 33 the point is (50 + 16.5, 50 - 28.6), which is pixel (66, 21).
    EXPECT_TRUE(isDark(image, static_cast<int>(50 + r * std::sin(angle)),
                       static_cast<int>(50 - r * std::cos(angle))));
}

TEST(Spinner, StoppingFadesTheFinsOutInABoundedNumberOfStepsThenStops) {
    for (bool displayedWhenStopped : {true, false}) {
        TVOVirtualScheduler clock;
        auto spinner = whiteSpinner(&clock);
        spinner->setDisplayedWhenStopped(displayedWhenStopped);
        spinner->show();
        spinner->startAnimation();
        clock.advance(1s);
        spinner->stopAnimation();
        // Stopping only begins the fade: the spinner still counts as animating until the last fin
        // has reached its floor.
        EXPECT_TRUE(spinner->isFadingOut());
        EXPECT_TRUE(spinner->isAnimating());
        int steps = 0;
        // The cap of 100 steps turns a fade that never ends into a failed check instead of a hang.
        while (spinner->isAnimating() && steps < 100) {
            clock.advance(50ms);
            ++steps;
        }
        SCOPED_TRACE(displayedWhenStopped);
        // From full alpha, 0.85 per step reaches 0.15 within 12 steps (0.01: 29).
        EXPECT_LE(steps, displayedWhenStopped ? 12 : 29);
        EXPECT_GE(steps, 2);
        EXPECT_FALSE(spinner->isAnimating());
        EXPECT_EQ(clock.pendingCount(), 0u);
        // Only a spinner that is not displayed when stopped hides itself, and only once the fade
        // is over.
        EXPECT_EQ(spinner->isVisible(), displayedWhenStopped);

        // Starting again has to bring back a spinner that hid itself and schedule a single step.
        spinner->startAnimation();
        EXPECT_TRUE(spinner->isVisible());
        EXPECT_EQ(clock.pendingCount(), 1u);
    }
}

TEST(Spinner, ASpinnerStartedBeforeItIsShownAnimatesOnceShownAndPausesWhileHidden) {
    TVOVirtualScheduler clock;
    auto spinner = whiteSpinner(&clock);
    spinner->startAnimation();
    EXPECT_TRUE(spinner->isAnimating());
    // Being started and having a step scheduled are separate states: the step exists only while
    // the spinner is visible, whereas isAnimating() also holds when it is hidden.
    EXPECT_EQ(clock.pendingCount(), 0u);
    spinner->show();
    EXPECT_EQ(clock.pendingCount(), 1u);
    clock.advance(50ms);
    EXPECT_EQ(spinner->position(), 0);
    spinner->hide();
    EXPECT_EQ(clock.pendingCount(), 0u);
    EXPECT_TRUE(spinner->isAnimating());
    spinner->show();
    EXPECT_EQ(clock.pendingCount(), 1u);
}

TEST(Spinner, StartingTwiceKeepsOneStepAndDeterminateModeStopsTheAnimation) {
    TVOVirtualScheduler clock;
    auto spinner = whiteSpinner(&clock);
    spinner->show();
    spinner->startAnimation();
    spinner->startAnimation();
    EXPECT_EQ(clock.pendingCount(), 1u);
    // Setting a value in mid-spin turns the spinner determinate and starts the fade, which the
    // start that follows must not undo.
    spinner->setDoubleValue(10);
    spinner->startAnimation();  // nothing to spin in determinate mode
    EXPECT_TRUE(spinner->isFadingOut());
    // Two seconds are 40 steps, more than the 29 that the longest fade takes.
    clock.advance(2s);
    EXPECT_FALSE(spinner->isAnimating());
    EXPECT_EQ(clock.pendingCount(), 0u);
}

TEST(Spinner, DestroyingAnAnimatingSpinnerStopsItAtOnce) {
    TVOVirtualScheduler clock;
    auto spinner = whiteSpinner(&clock);
    spinner->show();
    spinner->startAnimation();
    // Between the steps at 100 and 150 ms, so one step is pending when the spinner goes.
    clock.advance(120ms);
    spinner.reset();
    EXPECT_EQ(clock.pendingCount(), 0u);
    clock.advance(1s);  // nothing left to call
}

TEST(Spinner, DestroyingMidAnimationOnTheRealEventLoopIsClean) {
    // The QTimer steps, and a spinner that goes while a step is due: run under ASan, a
    // step reaching the dead spinner would be a use after free.
    TVOQtScheduler scheduler;
    // The extra waits of 0, 13, 26, 39 and 52 ms move the destruction to different points within
    // the 50 ms step.
    for (int round = 0; round < 5; ++round) {
        auto spinner = whiteSpinner(&scheduler);
        spinner->show();
        spinner->startAnimation();
        QElapsedTimer elapsed;
        elapsed.start();
        // Position 1 is the value before the first step, so the loop ends at the first step or
        // gives up after a minute.
        while (spinner->position() == 1 && elapsed.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        ASSERT_NE(spinner->position(), 1) << "the spinner never stepped";
        QTest::qWait(round * 13);
        spinner.reset();
        // Longer than two step periods, so a timer left running would fire within this wait.
        QTest::qWait(120);
    }
}

TEST(SpinnerLayer, LightsTheNextFinEveryFiftyMillisecondsAndFadesThemAfterAStop) {
    TVOVirtualScheduler clock;
    BRVSpinningProgressIndicatorLayer layer(nullptr, &clock);
    EXPECT_EQ(layer.numFins(), 12);
    EXPECT_EQ(layer.bounds(), QRectF(0, 0, 10, 10));
    layer.setHidden(true);
    layer.startProgressAnimation();
    layer.startProgressAnimation();
    EXPECT_FALSE(layer.isHidden());
    EXPECT_EQ(clock.pendingCount(), 1u) << "a second start makes no second timer";
    // Runs what is due without moving the clock, so the fade times below count from this moment.
    clock.runDue();  // the first step comes at once
    EXPECT_EQ(layer.position(), 0u);
    EXPECT_DOUBLE_EQ(layer.opacityOfFin(0), 1.0);
    clock.advance(50ms);
    EXPECT_EQ(layer.position(), 1u);
    // The fade is linear over 700 ms: after 50 ms the opacity is 1 - 50/700, about 0.929. The
    // layer also counts its position upwards, where the widget counts down.
    EXPECT_NEAR(layer.opacityOfFin(0), 1.0 - 50.0 / 700.0, 1e-9);
    // 50 + 550 = 600 ms make twelve steps, a full round back to fin 0.
    clock.advance(550ms);
    EXPECT_EQ(layer.position(), 0u) << "wraps after the twelfth fin";

    layer.stopProgressAnimation();
    EXPECT_FALSE(layer.isRunning());
    // The fin lit last needs the full 700 ms to fade, so all twelve are at the floor only now.
    // Unlike the widget's option, stopping does not hide the layer.
    clock.advance(700ms);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(layer.opacityOfFin(i), layer.fadeDownOpacity()) << i;
    EXPECT_FALSE(layer.isHidden());
    clock.advance(100ms);
    EXPECT_EQ(clock.pendingCount(), 0u) << "the steps end once every fin has faded";
}

TEST(SpinnerLayer, GeometryFollowsTheBoundsAndEmptyBoundsDrawNothing) {
    TVOVirtualScheduler clock;
    BRVSpinningProgressIndicatorLayer layer(nullptr, &clock);
    layer.setBounds(QRectF(0, 0, 200, 100));
    // The fins are as large as in the 100 by 100 bounds used below; the extra width changes
    // nothing.
    EXPECT_NEAR(layer.finBoundsForCurrentBounds().width(), 9.5, 1e-9);
    EXPECT_NEAR(layer.finBoundsForCurrentBounds().height(), 30, 1e-9);
    // The anchor is measured in fin heights: 0.63 × 30 = 18.9 points from the centre to the fin's
    // inner end, and 18.9 + 30 = 48.9 to its outer end.
    EXPECT_NEAR(layer.finAnchorPointForCurrentBounds().y(), -0.63, 1e-9);

    layer.setBounds(QRectF(0, 0, 100, 100));
    layer.startProgressAnimation();
    clock.runDue();
    QImage image(100, 100, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        // The inner scope ends the painting before the image is read.
        QPainter painter(&image);
        layer.paint(painter);
    }
    // The lit fin 0 stands above the centre, from 18.9 to 48.9 points up.
    EXPECT_TRUE(isDark(image, 50, 50 - 30));
    // Ten points up is still inside the empty middle, which reaches to 18.9.
    EXPECT_TRUE(isLight(image, 50, 50 - 10));
    EXPECT_TRUE(isLight(image, 50 + 30, 50)) << "the other fins are faded out";

    // The layer is still running with fin 0 lit, so only the empty bounds can keep the second
    // image white.
    layer.setBounds(QRectF(0, 0, 0, 100));
    QImage untouched(10, 10, QImage::Format_RGB32);
    untouched.fill(Qt::white);
    {
        QPainter painter(&untouched);
        layer.paint(painter);
    }
    EXPECT_TRUE(isLight(untouched, 0, 5));
}
