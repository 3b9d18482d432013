// The session view as a widget, on the offscreen platform: layout and its debounced relayout,
// the surround's pixels and the pause overlay, mouse and keys reaching a recording session at
// full size and fitted, and when the hot keys are registered.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <cstdlib>

#include "app/Session/TVOConnectionView.h"
#include "app/Session/TVOHotKeyCenter.h"
#include "app/Session/TVOMacKeyCodes.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/app/Session/RecordingRemoteInput.h"
#include "tests/support/PeerProcess.h"
#include "velmora/codecs/VncPixelFormat.h"
#include "velmora/view/VncScreenViewQuartz.h"

using Calls = std::vector<std::string>;

namespace {

// Runs the event loop until `done` holds (QTRY_* report to QTest, not to GoogleTest).
template <class Condition>
bool waitUntil(Condition done) {
    return QTest::qWaitFor(done, static_cast<int>(testsupport::kPeerReadyLimit.count()));
}

// A shown view of `size` on a recording session of 800 × 600 points, laid out.
struct ViewFixture {
    explicit ViewFixture(QSize size, bool scaling = true) {
        // The screen widget scales by its renderer's frame buffer, as the session gives it.
        EXPECT_TRUE(view.screenView()->renderer()->setScreenSize(
            {800, 600}, 1.0, {velmora::kVncPixelOutputFormatRGB8888}));
        EXPECT_TRUE(waitUntil([&] { return view.screenView()->sizeHint() == QSize(800, 600); }));
        view.setUserDefaults(nullptr);
        view.setRemoteInput(input);
        view.setInControlMode(true);
        view.setScalingEnabled(scaling);
        view.resize(size);
        view.show();
        settle();
        input->take();
    }
    ~ViewFixture() { view.cleanUp(); }
    void settle() {
        // A loaded machine may deliver the window's own resize after show(), starting one more
        // relayout: wait for the window to be exposed, then for a quiet layout.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(
            &view, static_cast<int>(testsupport::kPeerReadyLimit.count())));
        // Input is taken again only when the last relayout has run.
        EXPECT_TRUE(waitUntil([&] {
            QCoreApplication::processEvents();
            return !view.relayoutPending() && view.pointer().userInteractionsEnabled();
        }));
    }
    QImage grab() { return view.grab().toImage().convertToFormat(QImage::Format_RGB32); }
    Calls moves() {
        Calls all = input->take(), moves;
        std::copy_if(all.begin(), all.end(), std::back_inserter(moves),
                     [](const std::string& c) { return c.rfind("move", 0) == 0; });
        return moves;
    }
    std::shared_ptr<RecordingRemoteInput> input = std::make_shared<RecordingRemoteInput>();
    TVOConnectionView view;
};

int gray(const QImage& image, int x, int y) {
    return qGray(image.pixel(x, y));
}

}  // namespace

TEST(SessionView, LaysTheScreenOutCentredOrFitted) {
    ViewFixture f(QSize(1000, 800));
    velmora::VncScreenViewQuartz* screen = f.view.screenView();
    EXPECT_EQ(screen->geometry(), QRect(100, 100, 800, 600));
    EXPECT_DOUBLE_EQ(screen->imageScaling(), 1.0);

    f.view.resize(400, 400);
    f.settle();
    EXPECT_EQ(screen->geometry(), QRect(0, 50, 400, 300));
    EXPECT_DOUBLE_EQ(screen->imageScaling(), 0.5);

    f.view.setScalingEnabled(false);
    f.settle();
    EXPECT_EQ(screen->size(), QSize(800, 600));
    EXPECT_EQ(f.view.croppedRect(), QRectF(0, 0, 200, 150));

    // The remote screen changes its size: laid out again without a window resize.
    f.view.setScalingEnabled(true);
    f.view.resize(1000, 800);
    f.settle();
    f.input->size = {1000, 500};
    ASSERT_TRUE(screen->renderer()->setScreenSize({1000, 500}, 1.0,
                                                  {velmora::kVncPixelOutputFormatRGB8888}));
    EXPECT_TRUE(waitUntil([&] { return screen->geometry() == QRect(0, 150, 1000, 500); }))
        << screen->geometry().x() << "," << screen->geometry().y() << " "
        << screen->geometry().width() << "x" << screen->geometry().height();
}

TEST(SessionView, ABurstOfResizesGivesOneRelayoutAndNoInputMeanwhile) {
    ViewFixture f(QSize(900, 700));
    QSignalSpy relayouts(&f.view, &TVOConnectionView::documentViewRelaidOut);
    for (int i = 0; i < 5; ++i) f.view.resize(900 + 10 * i, 700);
    EXPECT_FALSE(f.view.pointer().userInteractionsEnabled());
    QTest::mouseClick(f.view.screenView(), Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_TRUE(f.moves().empty());
    EXPECT_TRUE(waitUntil([&] { return relayouts.count() == 1; }));
    QTest::qWait(2 * TVOConnectionView::kRelayoutDelayMs);
    EXPECT_EQ(relayouts.count(), 1);
    EXPECT_TRUE(f.view.pointer().userInteractionsEnabled());
}

TEST(SessionView, TheSurroundIsDarkWithAHaloAndThePauseDimsIt) {
    ViewFixture f(QSize(1000, 800));
    QImage shot = f.grab();
    EXPECT_EQ(shot.pixel(3, 3), qRgb(26, 26, 26));
    // Just outside the screen's left edge the halo is darker than the surround far away.
    EXPECT_LT(gray(shot, 95, 400), gray(shot, 20, 400));
    EXPECT_LT(gray(shot, 95, 400), 20);
    f.view.pause();
    QCoreApplication::processEvents();
    shot = f.grab();
    EXPECT_NEAR(gray(shot, 3, 3), 21, 1);  // 80 % of 26
    f.view.pause();
    f.view.resume();
    QCoreApplication::processEvents();
    EXPECT_EQ(f.grab().pixel(3, 3), qRgb(26, 26, 26));
    EXPECT_EQ(f.view.screenshot().size(), QSize(800, 600));
    if (const char* path = std::getenv("TEVALO_SESSION_VIEW_SHOT")) f.view.grab().save(path);
}

TEST(SessionView, ClicksLandAtRemotePointsAtFullSizeAndFitted) {
    ViewFixture full(QSize(1000, 800));
    QTest::mouseClick(full.view.screenView(), Qt::LeftButton, {}, QPoint(10, 20));
    QTest::mouseClick(full.view.screenView(), Qt::RightButton, {}, QPoint(799, 599));
    EXPECT_EQ(full.moves(),
              (Calls{"move 10,20 1", "move 10,20 0", "move 799,599 4", "move 799,599 0"}));

    ViewFixture fitted(QSize(400, 300));
    QTest::mouseClick(fitted.view.screenView(), Qt::MiddleButton, {}, QPoint(10, 20));
    EXPECT_EQ(fitted.moves(), (Calls{"move 20,40 2", "move 20,40 0"}));

    // Observe mode: nothing reaches the session.
    fitted.view.setInControlMode(false);
    QTest::mouseClick(fitted.view.screenView(), Qt::LeftButton, {}, QPoint(10, 20));
    QTest::mouseMove(fitted.view.screenView(), QPoint(30, 30));
    EXPECT_TRUE(fitted.moves().empty());
}

TEST(SessionView, KeysReachTheSession) {
    ViewFixture f(QSize(900, 700));
    QWidget* screen = f.view.screenView();
    QTest::keyClick(screen, Qt::Key_A);
    QTest::keyClick(screen, 'A', Qt::ShiftModifier);
    QTest::keyClick(screen, Qt::Key_Home);
    QTest::keyClick(screen, Qt::Key_Tab);
    QTest::keyClick(screen, Qt::Key_F5, Qt::ControlModifier);
    EXPECT_EQ(f.input->take(),
              (Calls{"text a en_US", "down ffe1", "text A en_US", "up ffe1", "down ff50", "up ff50",
                     "down ff09", "up ff09", "down ffe3", "down ffc2", "up ffc2", "up ffe3"}));
    f.view.setInControlMode(false);
    QTest::keyClick(screen, Qt::Key_B);
    EXPECT_TRUE(f.input->take().empty());
}

TEST(SessionView, HotKeysBelongToTheActiveWindowInControlMode) {
    testsupport::TemporaryFolder folder;
    platform::UserDefaults defaults(folder.path() + "/defaults.plist");
    platform::Dictionary combo{
        {"keyCode", platform::Value(static_cast<int>(tvokeys::kVK_ForwardDelete))},
        {"modifierFlags", platform::Value(tvokeys::kModifierControl | tvokeys::kModifierOption)}};
    defaults.setObject("ShortcutCtrlAltDel", platform::Value(combo));
    TVOHotKeyCenter center;
    {
        ViewFixture f(QSize(900, 700));
        f.view.setInControlMode(false);
        f.view.setUserDefaults(&defaults);
        f.view.setHotKeyCenter(&center);
        f.view.windowDidBecomeKey();
        EXPECT_EQ(center.count(), 0u);
        f.view.setInControlMode(true);
        EXPECT_EQ(center.count(), 1u);
        // The combination runs Ctrl-Alt-Del and never reaches the view as keys.
        QTest::keyClick(f.view.screenView(), Qt::Key_Delete, Qt::ControlModifier | Qt::AltModifier);
        const Calls calls = f.input->take();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "down ffff"), 1);
        f.view.windowDidResignKey();
        EXPECT_EQ(center.count(), 0u);
        f.view.windowDidBecomeKey();
        EXPECT_EQ(center.count(), 1u);
    }
    EXPECT_EQ(center.count(), 0u);  // cleaned up with the view
}
