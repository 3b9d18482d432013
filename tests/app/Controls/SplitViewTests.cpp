// The split view: divider keys read and move dividers, a pane that collapses hides and one
// that opens shows, animated moves count per divider and drop a pane's fixed size along
// the axis only.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <memory>

#include "app/Controls/BRVSplitView.h"
#include "app/Shell/TVOVirtualScheduler.h"
#include "tests/support/PeerReadyLimit.h"

using namespace std::chrono_literals;

namespace {

// Three labelled panes of 200 points in a shown view whose animations run on a virtual clock, so a
// test decides exactly how far a move has come.
struct SplitFixture {
    explicit SplitFixture(Qt::Orientation orientation = Qt::Horizontal)
        : view(orientation, nullptr, &clock) {
        for (const char* name : {"saved", "discovered", "extra"}) {
            auto* pane = new QLabel(name);
            pane->setMinimumSize(0, 0);
            // The view takes ownership of the pane; `panes` only borrows the pointers.
            view.addWidget(pane);
            panes.push_back(pane);
        }
        // Three 200-point panes and two handles.
        view.resize(600 + 2 * view.handleWidth(), 600 + 2 * view.handleWidth());
        view.show();
        exposed = QTest::qWaitForWindowExposed(
            &view, static_cast<int>(testsupport::kPeerReadyLimit.count()));
        view.setSizes({200, 200, 200});
    }
    // Declared before the view, which receives its address: the clock has to be built first and
    // destroyed last.
    TVOVirtualScheduler clock;
    BRVSplitView view;
    std::vector<QLabel*> panes;
    bool exposed = false;
};

}  // namespace

TEST(SplitViewKeys, TheIndexFollowsThePrefixAndTextThatIsNoNumberCountsAsZero) {
    EXPECT_EQ(BRVSplitView::dividerKey(0), "mdp_0");
    EXPECT_EQ(BRVSplitView::dividerKey(12), "mdp_12");
    EXPECT_EQ(BRVSplitView::dividerIndexForKey("mdp_0"), 0);
    EXPECT_EQ(BRVSplitView::dividerIndexForKey("mdp_3"), 3);
    // Once the prefix matches, text that is no number, or no text at all, means divider 0. A key
    // without the exact lower-case prefix is no divider key and gives nullopt, which a caller must
    // keep apart from 0.
    EXPECT_EQ(BRVSplitView::dividerIndexForKey("mdp_x"), 0);
    EXPECT_EQ(BRVSplitView::dividerIndexForKey("mdp_"), 0);
    EXPECT_EQ(BRVSplitView::dividerIndexForKey("frame"), std::nullopt);
    EXPECT_EQ(BRVSplitView::dividerIndexForKey("MDP_1"), std::nullopt);
    EXPECT_TRUE(BRVSplitView::defaultAnimationForKey("mdp_1").has_value());
    EXPECT_FALSE(BRVSplitView::defaultAnimationForKey("frame").has_value());
}

TEST(SplitView, ADividerKeyReadsTheFarEdgeOfItsPane) {
    SplitFixture f;
    ASSERT_EQ(f.panes[0]->x(), 0);
    ASSERT_EQ(f.panes[0]->width(), 200);
    EXPECT_DOUBLE_EQ(f.view.valueForKey("mdp_0").toDouble(), 200.0);
    // Positions count from the view's edge, so divider 1 includes the first handle: 200 + handle
    // width + 200.
    EXPECT_DOUBLE_EQ(f.view.valueForKey("mdp_1").toDouble(), f.panes[1]->x() + f.panes[1]->width());
    // Other keys are the widget's own properties.
    EXPECT_EQ(f.view.valueForKey("geometry").toRect(), f.view.geometry());
    // The value comes first and the key second.
    f.view.setValueForKey(QString("Library"), "windowTitle");
    EXPECT_EQ(f.view.windowTitle(), "Library");
}

TEST(SplitView, SettingADividerKeyToZeroCollapsesAndHidesThePaneAndBackShowsIt) {
    SplitFixture f;
    f.view.setValueForKey(0.0, "mdp_0");
    // Moving through the key hides a pane that reaches zero, whereas the plain setPosition call
    // tested further down leaves it unhidden.
    EXPECT_TRUE(f.panes[0]->isHidden());
    EXPECT_FALSE(f.panes[1]->isHidden());
    EXPECT_DOUBLE_EQ(f.view.valueForKey("mdp_0").toDouble(), 0.0);

    f.view.setValueForKey(150.0, "mdp_0");
    EXPECT_FALSE(f.panes[0]->isHidden());
    EXPECT_EQ(f.panes[0]->width(), 150);
    EXPECT_DOUBLE_EQ(f.view.valueForKey("mdp_0").toDouble(), 150.0);

    // The last pane collapses at the far end just the same.
    f.view.setValueForKey(static_cast<double>(f.view.width()), "mdp_1");
    // With the divider at the view's full width the pane after it has no room left, while the pane
    // before it stays open.
    EXPECT_TRUE(f.panes[2]->isHidden());
    EXPECT_FALSE(f.panes[1]->isHidden());
}

TEST(SplitView, AMoveWithoutAnimationHidesNothingAndCountsNothing) {
    SplitFixture f;
    f.panes[1]->setFixedWidth(200);
    // The arguments are the position first, then the divider index. The pane shrinks to 0 but is
    // not hidden.
    f.view.setPosition(0, 0, /*animated=*/false);
    EXPECT_FALSE(f.panes[0]->isHidden());
    EXPECT_EQ(f.view.sizes().value(0), 0);
    EXPECT_TRUE(f.view.mdp_animationCounts().empty());
    // This pane lies beside the moved divider; an animated move would have dropped its fixed
    // width.
    EXPECT_EQ(f.panes[1]->minimumWidth(), 200) << "no constraint is dropped";
    EXPECT_EQ(f.clock.pendingCount(), 0u);
}

TEST(SplitView, AnAnimatedMoveCountsWhileItRunsAndSlidesThePaneShut) {
    SplitFixture f;
    f.view.setPosition(0, 0, /*animated=*/true);
    EXPECT_TRUE(f.view.isAnimatingDividerAtIndex(0));
    EXPECT_FALSE(f.view.isAnimatingDividerAtIndex(1));
    // Takes the step that is due at once, before time moves.
    f.clock.runDue();
    f.clock.advance(125ms);
    const double halfway = f.view.valueForKey("mdp_0").toDouble();
    // Only the range is checked, because the default easing need not be at 100 when half the time
    // has passed.
    EXPECT_GT(halfway, 0.0);
    EXPECT_LT(halfway, 200.0);
    // The pane stays visible while it slides and is hidden only at the end.
    EXPECT_FALSE(f.panes[0]->isHidden());
    EXPECT_TRUE(f.view.isAnimatingDividerAtIndex(0));

    // A second animation of the same divider overlaps the first.
    f.view.setPosition(0, 0, /*animated=*/true);
    // The value is a count and not a flag: when the first move ends it takes away one, and the
    // divider still counts as animating until the second ends too.
    EXPECT_EQ(f.view.mdp_animationCounts().at(0), 2);
    // The second move has run for 200 ms after this and must still be going; at 300 ms it must be
    // over.
    f.clock.advance(200ms);
    EXPECT_TRUE(f.view.isAnimatingDividerAtIndex(0)) << "the second one still runs";
    f.clock.advance(100ms);
    EXPECT_FALSE(f.view.isAnimatingDividerAtIndex(0));
    EXPECT_TRUE(f.panes[0]->isHidden());
    EXPECT_EQ(f.clock.pendingCount(), 0u);

    // And open again.
    f.view.setPosition(180, 0, /*animated=*/true);
    f.clock.advance(300ms);
    EXPECT_FALSE(f.panes[0]->isHidden());
    EXPECT_DOUBLE_EQ(f.view.valueForKey("mdp_0").toDouble(), 180.0);
}

TEST(SplitView, AnAnimatedMoveDropsAFixedSizeAlongTheAxisOnly) {
    SplitFixture f;
    f.panes[0]->setFixedWidth(200);
    f.panes[1]->setFixedHeight(50);
    f.panes[2]->setFixedWidth(200);  // not beside divider 0: stays
    // A fixed width sets minimum and maximum alike, so both have to be released or the pane could
    // not change size. The checks come before the clock moves: the release happens when the move
    // starts.
    f.view.setPosition(100, 0, /*animated=*/true);
    EXPECT_EQ(f.panes[0]->minimumWidth(), 0);
    EXPECT_EQ(f.panes[0]->maximumWidth(), QWIDGETSIZE_MAX);
    // The height lies across the axis of this splitter, so it stays fixed although the pane is
    // beside the divider.
    EXPECT_EQ(f.panes[1]->minimumHeight(), 50);
    EXPECT_EQ(f.panes[1]->maximumHeight(), 50);
    EXPECT_EQ(f.panes[2]->minimumWidth(), 200);
    f.clock.advance(300ms);
    EXPECT_DOUBLE_EQ(f.view.valueForKey("mdp_0").toDouble(), 100.0);
}

TEST(SplitView, AVerticalSplitterMeasuresHeights) {
    SplitFixture f(Qt::Vertical);
    f.view.setSizes({100, 300, 200});
    EXPECT_DOUBLE_EQ(f.view.valueForKey("mdp_0").toDouble(), 100.0);
    EXPECT_DOUBLE_EQ(f.view.valueForKey("mdp_1").toDouble(), 100.0 + f.view.handleWidth() + 300);
    f.panes[0]->setFixedHeight(100);
    f.panes[0]->setFixedWidth(300);
    // A linear move from 100 to 0 in 100 ms stands at 50 after 50 ms, which is why this test can
    // check a midpoint; the tolerance of 3 leaves room for rounding to whole points and steps.
    f.view.setPosition(0, 0, /*animated=*/true,
                       BRVSplitView::Animation{100ms, QEasingCurve::Linear});
    EXPECT_EQ(f.panes[0]->minimumHeight(), 0);
    // In a vertical splitter the roles change: the height is released and the fixed width stays.
    EXPECT_EQ(f.panes[0]->minimumWidth(), 300);
    f.clock.advance(50ms);
    EXPECT_NEAR(f.view.valueForKey("mdp_0").toDouble(), 50.0, 3.0);
    f.clock.advance(70ms);  // the step after the duration ends it
    EXPECT_FALSE(f.view.isAnimatingDividerAtIndex(0));
    EXPECT_TRUE(f.panes[0]->isHidden());
}

TEST(SplitView, DestroyingTheViewMidAnimationStopsTheSteps) {
    // Kept outside the view's lifetime, so the test can still look at the pending steps after the
    // view is gone.
    TVOVirtualScheduler clock;
    auto view = std::make_unique<BRVSplitView>(Qt::Horizontal, nullptr, &clock);
    view->addWidget(new QLabel("a"));
    view->addWidget(new QLabel("b"));
    view->resize(400, 100);
    view->show();
    view->setPosition(0, 0, true);
    clock.advance(50ms);
    view.reset();
    EXPECT_EQ(clock.pendingCount(), 0u);
    // A step left behind would run here and reach the destroyed view.
    clock.advance(1s);
}
