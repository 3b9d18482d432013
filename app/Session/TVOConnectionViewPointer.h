// The pointer side of the session view (TVOConnectionView): the RFB button mask held, the
// wheel and trackpad scrolling, and which pointer positions reach the remote computer.
// Positions are in the remote screen's points, top-left origin.
//
// Free of widgets; main thread only.
#pragma once

#include <Qt>
#include <cstdint>
#include <memory>

#include "velmora/render/VncGeometry.h"

class TVORemoteInput;

class TVOConnectionViewPointer {
  public:
    // The RFB pointer-event mask.
    static constexpr int32_t kButtonLeft = 1;
    static constexpr int32_t kButtonMiddle = 2;
    static constexpr int32_t kButtonRight = 4;
    static constexpr int32_t kWheelPositive = 8;
    static constexpr int32_t kWheelNegative = 16;
    // How far outside the remote screen a position is still sent, unclamped.
    static constexpr double kPointerMargin = 3.0;
    // Frame-buffer update intervals while the pointer is over the view, and away from it.
    static constexpr double kUpdateIntervalInside = 0.018;
    static constexpr double kUpdateIntervalOutside = 0.05;

    // Scroll phases as the Mac counts them.
    enum ScrollPhase : uint32_t {
        kScrollPhaseNone = 0,
        kScrollPhaseBegan = 1,
        kScrollPhaseChanged = 4,
        kScrollPhaseEnded = 8,
        kScrollPhaseCancelled = 16,
    };
    // Qt's phases: none and momentum → none, begin → began, update → changed, end → ended.
    static uint32_t scrollPhaseForQtPhase(Qt::ScrollPhase phase);

    enum class Button { Left, Middle, Right };

    void setRemoteInput(std::shared_ptr<TVORemoteInput> input) { input_ = std::move(input); }
    void setInControlMode(bool inControlMode) { inControlMode_ = inControlMode; }

    // The event monitor's existence; both ways the mask starts over at 0.
    bool userInteractionsEnabled() const { return interactionsEnabled_; }
    void setUserInteractionsEnabled(bool enabled);
    // Whether the monitor takes an event: it exists, the session is connected (state 7 or
    // later) and the event is over the remote screen.
    bool monitorAccepts(bool overScreen) const;

    // Monitor steps for buttons; the caller then passes the event on to mouseMoved().
    // The left button with Function held (and the middle button) is the middle button.
    void mouseDown(Button button, bool functionHeld);
    void mouseUp(Button button);
    // Monitor step for the wheel: Shift around a horizontal gesture, then one click of the
    // wheel button by the sign of the delta. `deltaX`/`deltaY` are positive for scrolling
    // left and up.
    void scrollWheel(uint32_t phase, double deltaX, double deltaY);
    // Sends the position with the mask when in control mode and within the margin of the
    // screen (`bounds`, in remote points); answers whether it was sent.
    bool mouseMoved(velmora::VncPoint position, velmora::VncSize bounds);

    void mouseEntered();
    void mouseExited();
    // Releases any button held.
    void cancelMouseDown();

    int32_t currentButtons() const { return currentButtons_; }
    bool scrollingHorizontally() const { return scrollingHorizontally_; }

  private:
    std::shared_ptr<TVORemoteInput> input_;
    bool inControlMode_ = false;
    bool interactionsEnabled_ = false;
    bool scrollingHorizontally_ = false;
    int32_t currentButtons_ = 0;
};
