#include "app/Session/TVOConnectionViewPointer.h"

#include <cmath>

#include "app/Session/TVORemoteInput.h"

namespace {
constexpr uint64_t kStateConnected = 7;
constexpr int64_t kKeysymShiftL = 0xFFE1;
}  // namespace

uint32_t TVOConnectionViewPointer::scrollPhaseForQtPhase(Qt::ScrollPhase phase) {
    switch (phase) {
        case Qt::ScrollBegin:
            return kScrollPhaseBegan;
        case Qt::ScrollUpdate:
            return kScrollPhaseChanged;
        case Qt::ScrollEnd:
            return kScrollPhaseEnded;
        case Qt::NoScrollPhase:
        case Qt::ScrollMomentum:
        default:
            return kScrollPhaseNone;
    }
}

void TVOConnectionViewPointer::setUserInteractionsEnabled(bool enabled) {
    currentButtons_ = 0;
    interactionsEnabled_ = enabled;
}

bool TVOConnectionViewPointer::monitorAccepts(bool overScreen) const {
    return interactionsEnabled_ && input_ && overScreen && input_->state() >= kStateConnected;
}

void TVOConnectionViewPointer::mouseDown(Button button, bool functionHeld) {
    switch (button) {
        case Button::Left:
            currentButtons_ |= functionHeld ? kButtonMiddle : kButtonLeft;
            break;
        case Button::Middle:
            currentButtons_ |= kButtonMiddle;
            break;
        case Button::Right:
            currentButtons_ |= kButtonRight;
            break;
    }
    currentButtons_ &= ~(kWheelPositive | kWheelNegative);
}

void TVOConnectionViewPointer::mouseUp(Button button) {
    switch (button) {
        case Button::Left:
            currentButtons_ &= ~(kButtonLeft | kButtonMiddle);
            break;
        case Button::Middle:
            currentButtons_ &= ~kButtonMiddle;
            break;
        case Button::Right:
            currentButtons_ &= ~kButtonRight;
            break;
    }
    currentButtons_ &= ~(kWheelPositive | kWheelNegative);
}

void TVOConnectionViewPointer::scrollWheel(uint32_t phase, double deltaX, double deltaY) {
    if (!input_) return;
    scrollingHorizontally_ = std::abs(deltaX) > std::abs(deltaY);
    if (phase == kScrollPhaseBegan && scrollingHorizontally_) {
        input_->sendKeyDown(kKeysymShiftL);
    } else if (phase == kScrollPhaseEnded || phase == kScrollPhaseCancelled) {
        input_->sendKeyUp(kKeysymShiftL);
        scrollingHorizontally_ = false;
    }
    int32_t wheel = 0;
    if (phase == kScrollPhaseNone || phase == kScrollPhaseChanged) {
        const double delta = scrollingHorizontally_ ? deltaX : deltaY;
        wheel = delta < 0 ? kWheelNegative : delta > 0 ? kWheelPositive : 0;
    }
    // Buttons held through a scroll (a drag) stay held: the session adds them to the click.
    currentButtons_ = (currentButtons_ & ~(kWheelPositive | kWheelNegative)) | wheel;
    input_->mouseClickWithButtons(wheel);
}

bool TVOConnectionViewPointer::mouseMoved(velmora::VncPoint position, velmora::VncSize bounds) {
    if (!inControlMode_ || !input_) return false;
    if (!(position.x >= -kPointerMargin && position.y >= -kPointerMargin &&
          position.x <= bounds.width + kPointerMargin &&
          position.y <= bounds.height + kPointerMargin))
        return false;
    currentButtons_ &= ~(kWheelPositive | kWheelNegative);
    input_->moveMousePointerTo(position, currentButtons_);
    return true;
}

void TVOConnectionViewPointer::mouseEntered() {
    if (input_) input_->setTimeIntervalBetweenUpdates(kUpdateIntervalInside);
    cancelMouseDown();
}

void TVOConnectionViewPointer::mouseExited() {
    if (input_) input_->setTimeIntervalBetweenUpdates(kUpdateIntervalOutside);
    cancelMouseDown();
}

void TVOConnectionViewPointer::cancelMouseDown() {
    if (currentButtons_ == 0) return;
    currentButtons_ = 0;
    if (input_) input_->setMouseButtons(0);
}
