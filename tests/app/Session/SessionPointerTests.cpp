// The pointer side and the layout arithmetic of the session view without widgets: the margin
// around the remote screen, the button mask, wheel phases, the fit and panning rectangles and
// the clip view's numbers.
#include <gtest/gtest.h>

#include "app/Session/TVOClipViewGeometry.h"
#include "app/Session/TVOConnectionViewGeometry.h"
#include "app/Session/TVOConnectionViewPointer.h"
#include "tests/app/Session/RecordingRemoteInput.h"

using Calls = std::vector<std::string>;
using Button = TVOConnectionViewPointer::Button;

namespace {

// Control mode and user interaction are both switched on, since either one being off makes the
// pointer refuse events. Tests switch them off one at a time.
struct PointerFixture {
    PointerFixture() {
        pointer.setRemoteInput(input);
        pointer.setInControlMode(true);
        pointer.setUserInteractionsEnabled(true);
    }
    std::shared_ptr<RecordingRemoteInput> input = std::make_shared<RecordingRemoteInput>();
    TVOConnectionViewPointer pointer;
};

const velmora::VncSize kBounds{800, 600};

}  // namespace

TEST(SessionPointer, PositionsWithinThreePointsOfTheScreenAreSentUnclamped) {
    struct Case {
        velmora::VncPoint point;
        bool sent;
    };
    // The margin includes its edge: -3 and 803 are sent, while -3.5 and 803.5 are not. Both axes
    // must be within it, so {0, 604} fails on y alone.
    const std::vector<Case> cases{{{-2, 10}, true},    {{-3, -3}, true},   {{-4, 10}, false},
                                  {{10, -3.5}, false}, {{803, 603}, true}, {{803.5, 0}, false},
                                  {{0, 604}, false},   {{400, 300}, true}};
    PointerFixture f;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.point.x) + "," + std::to_string(c.point.y));
        EXPECT_EQ(f.pointer.mouseMoved(c.point, kBounds), c.sent);
        // The coordinates are expected as given, so {-2, 10} arrives as -2,10 and is not pulled to
        // 0. The last number is the button mask, zero while nothing is pressed.
        const Calls expected = c.sent ? Calls{"move " + RecordingRemoteInput::number(c.point.x) +
                                              "," + RecordingRemoteInput::number(c.point.y) + " 0"}
                                      : Calls{};
        EXPECT_EQ(f.input->take(), expected);
    }
    f.pointer.setInControlMode(false);
    EXPECT_FALSE(f.pointer.mouseMoved({10, 10}, kBounds));
    EXPECT_TRUE(f.input->take().empty());
}

TEST(SessionPointer, ButtonMask) {
    PointerFixture f;
    // Pressing or releasing sends nothing by itself; the new mask goes out with the next move.
    // Each helper therefore moves once, giving one recorded call per step.
    const auto press = [&](Button b, bool fn = false) {
        f.pointer.mouseDown(b, fn);
        f.pointer.mouseMoved({5, 6}, kBounds);
    };
    const auto release = [&](Button b) {
        f.pointer.mouseUp(b);
        f.pointer.mouseMoved({5, 6}, kBounds);
    };
    press(Button::Left, true);  // Function + click is the middle button
    // The release does not say whether Function was held at the press, so letting go of the left
    // button has to clear both bits. Otherwise the middle button would stay down.
    release(Button::Left);      // clears 1 and 2
    press(Button::Right);
    release(Button::Right);
    press(Button::Middle);
    press(Button::Left);
    release(Button::Middle);
    release(Button::Left);
    // Left is 1, middle 2 and right 4, added together when held at once. The last four calls trace
    // that: middle 2, with left 3, middle released 1, left released 0.
    EXPECT_EQ(f.input->take(), (Calls{"move 5,6 2", "move 5,6 0", "move 5,6 4", "move 5,6 0",
                                      "move 5,6 2", "move 5,6 3", "move 5,6 1", "move 5,6 0"}));
    // Leaving the view lets go of held buttons.
    press(Button::Left);
    f.input->take();
    f.pointer.mouseExited();
    f.pointer.cancelMouseDown();
    f.pointer.mouseEntered();
    // The interval grows to 0.05 while the pointer is outside and returns to 0.018 on entry.
    // Leaving and cancelling together send a single release, not one each.
    EXPECT_EQ(f.input->take(), (Calls{"interval 0.05", "buttons 0", "interval 0.018"}));
}

TEST(SessionPointer, WheelPhases) {
    struct Case {
        Qt::ScrollPhase qt;
        uint32_t mac;
    };
    for (const Case& c : std::vector<Case>{{Qt::NoScrollPhase, 0},
                                           {Qt::ScrollBegin, 1},
                                           {Qt::ScrollUpdate, 4},
                                           {Qt::ScrollEnd, 8},
                                           {Qt::ScrollMomentum, 0}})
        EXPECT_EQ(TVOConnectionViewPointer::scrollPhaseForQtPhase(c.qt), c.mac) << c.qt;

    PointerFixture f;
    // A notched wheel: one click per event, by the sign of the vertical delta.
    f.pointer.scrollWheel(0, 0, 120);
    // The arguments are phase, horizontal and vertical delta. Up gives 8 and down 16, and a delta
    // of 120 still makes one click.
    f.pointer.scrollWheel(0, 0, -120);
    EXPECT_EQ(f.input->take(), (Calls{"click 8", "click 16"}));
    // A horizontal swipe: Shift around it, one click per change.
    f.pointer.scrollWheel(1, -3, 1);
    f.pointer.scrollWheel(4, -5, 0);
    // Once the swipe counts as horizontal, its horizontal delta decides: 6 gives click 8, and the
    // vertical 1 is ignored.
    f.pointer.scrollWheel(4, 6, 1);
    f.pointer.scrollWheel(4, 0, 0);  // no delta: a click without buttons
    f.pointer.scrollWheel(8, 0, 0);
    // Shift goes down before the first click and up at the end phase, so the clicks between them
    // are taken as sideways scrolling. Without that end phase Shift would stay held on the remote
    // side.
    EXPECT_EQ(f.input->take(), (Calls{"down ffe1", "click 0", "click 16", "click 8", "click 0",
                                      "up ffe1", "click 0"}));
    EXPECT_FALSE(f.pointer.scrollingHorizontally());
    // A drag survives scrolling.
    f.pointer.mouseDown(Button::Left, false);
    f.pointer.scrollWheel(0, 0, 1);
    f.pointer.mouseMoved({1, 1}, kBounds);
    // The click carries only its wheel bit, and the following move still reports the left button
    // as held.
    EXPECT_EQ(f.input->take(), (Calls{"click 8", "move 1,1 1"}));
}

TEST(SessionPointer, TheMonitorTakesEventsOnlyWhenConnectedAndEnabled) {
    PointerFixture f;
    EXPECT_TRUE(f.pointer.monitorAccepts(true));
    EXPECT_FALSE(f.pointer.monitorAccepts(false));
    // The session state counts as well as the argument: 6 is refused and 9 accepted, with
    // everything else unchanged.
    f.input->sessionState = 6;
    EXPECT_FALSE(f.pointer.monitorAccepts(true));
    f.input->sessionState = 9;
    EXPECT_TRUE(f.pointer.monitorAccepts(true));
    f.pointer.mouseDown(Button::Right, false);
    f.pointer.setUserInteractionsEnabled(false);
    // Disabling interaction drops the held right button, so it is not still pressed when
    // interaction returns.
    EXPECT_EQ(f.pointer.currentButtons(), 0);
    EXPECT_FALSE(f.pointer.monitorAccepts(true));
}

TEST(SessionLayout, FitRectangles) {
    using G = TVOConnectionViewGeometry;
    const QRectF view(0, 0, 1000, 700);
    // Larger window: full size (centring is the clip view's).
    EXPECT_EQ(G::documentFrame({800, 600}, view, true), QRectF(0, 0, 800, 600));
    // Smaller window: aspect-fitted, sides rounded up.
    EXPECT_EQ(G::documentFrame({1280, 800}, QRectF(0, 0, 1000, 700), true),
              QRectF(0, 0, 1000, 625));
    // The smaller of the two ratios wins. Here 700/1024 is below 1000/1280, so the height fills
    // the view and the width becomes 1280 × 700/1024 = 875.
    EXPECT_EQ(G::documentFrame({1280, 1024}, QRectF(0, 0, 1000, 700), true),
              QRectF(0, 0, 875, 700));
    // The height would be 3 × 0.333 = 0.999; rounding up keeps a very flat screen at least one
    // point high.
    EXPECT_EQ(G::documentFrame({1000, 3}, QRectF(0, 0, 333, 700), true), QRectF(0, 0, 333, 1));
    EXPECT_EQ(G::documentFrame({1280, 800}, view, false), QRectF(0, 0, 1280, 800));
    // A screen of zero size and divisions by zero give zero.
    EXPECT_EQ(G::fitRect({0, 0}, view, 0), QRectF(0, 0, 1000, 0));
    // The width is taken from the view and the height is zero, even when only one side of the
    // screen is zero.
    EXPECT_EQ(G::fitRect({0, 5}, view, 0), QRectF(0, 0, 1000, 0));
    EXPECT_EQ(G::fitRect({5, 0}, view, 0), QRectF(0, 0, 1000, 0));
    EXPECT_EQ(G::documentFrame({0, 0}, view, true), QRectF(0, 0, 0, 0));
}

TEST(SessionLayout, PanningFollowsThePointerAndSkipsAnEmptyArea) {
    using G = TVOConnectionViewGeometry;
    const QRectF view(0, 0, 600, 400);
    const QRectF document(0, 0, 1200, 800);
    const QRectF cropped = G::croppedRect(document, view);
    EXPECT_EQ(cropped, QRectF(0, 0, 300, 200));
    // The point is measured within the cropped area and scaled to the document: 150 of 300 gives
    // 600 of 1200, and 100 of 200 gives 400 of 800.
    EXPECT_EQ(G::panningPoint(false, view, document, cropped, {150, 100}), QPointF(600, 400));
    // Positions outside the area are held at the document's edges, so -20 becomes 0 and 900
    // becomes 800.
    EXPECT_EQ(G::panningPoint(false, view, document, cropped, {-20, 900}), QPointF(0, 800));
    EXPECT_EQ(G::panningPoint(true, view, document, cropped, {150, 100}), std::nullopt);
    // The view is larger than the document on both sides, so there is nothing to pan.
    EXPECT_EQ(G::panningPoint(false, QRectF(0, 0, 1300, 900), document,
                              G::croppedRect(document, QRectF(0, 0, 1300, 900)), {1, 1}),
              std::nullopt);
    // A view of 200 points or less leaves nothing to pan by.
    const QRectF small(0, 0, 200, 150);
    EXPECT_LE(G::croppedRect(document, small).width(), 0);
    // The scaling divides by the area's size, so an empty or negative area has to be caught before
    // it.
    EXPECT_EQ(G::panningPoint(false, small, document, G::croppedRect(document, small), {50, 50}),
              std::nullopt);
}

TEST(SessionClipView, CentringAndScrollLimits) {
    using C = TVOClipViewGeometry;
    const QRectF bounds(0, 0, 1000, 700);
    // Narrower document: centred at x = -100 whatever is proposed.
    const QRectF narrow(0, 0, 800, 1400);
    // Half the difference, (800 - 1000) / 2, is -100. The height is larger than the view, so y
    // stays at 0.
    EXPECT_EQ(C::centeredOrigin(narrow, bounds), QPointF(-100, 0));
    for (double x : {-500.0, 0.0, 37.0, 900.0})
        EXPECT_EQ(C::constrainScrollPoint(narrow, bounds, {x, 0}).x(), -100);
    // Wider document: 0 to 200.
    const QRectF wide(0, 0, 1200, 700);
    EXPECT_EQ(C::constrainScrollPoint(wide, bounds, {-5, 0}), QPointF(0, 0));
    // The upper limit is the document less the view, 1200 - 1000 = 200. The heights are equal, so
    // the proposed y of 3 goes back to 0.
    EXPECT_EQ(C::constrainScrollPoint(wide, bounds, {250, 3}), QPointF(200, 0));
    EXPECT_EQ(C::constrainScrollPoint(wide, bounds, {120.4, 0}), QPointF(120, 0));
    // Odd differences round to whole points.
    EXPECT_EQ(C::centeredOrigin(QRectF(0, 0, 801, 700), bounds), QPointF(-100, 0));
    // A document of exactly the view's size needs no centring, which is reported as no value and
    // not as a zero origin.
    EXPECT_EQ(C::centeredOrigin(bounds, bounds), std::nullopt);
    EXPECT_TRUE(C::copiesOnScroll(wide, bounds));
    // One side narrower than the view is enough to rule out copying, even though this document is
    // taller than the view.
    EXPECT_FALSE(C::copiesOnScroll(narrow, bounds));
    EXPECT_TRUE(C::copiesOnScroll(bounds, bounds));
}
