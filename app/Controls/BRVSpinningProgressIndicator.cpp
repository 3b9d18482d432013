#include "app/Controls/BRVSpinningProgressIndicator.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "app/Controls/BRVSpinnerFins.h"

namespace {

constexpr double kFadeFactor = 0.85;
constexpr double kStoppedAlpha = 0.15;

QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(static_cast<float>(std::clamp(alpha, 0.0, 1.0)));
    return color;
}

}  // namespace

BRVSpinningProgressIndicator::BRVSpinningProgressIndicator(QWidget* parent, TVOScheduler* scheduler)
    : QWidget(parent),
      scheduler_(scheduler ? *scheduler : TVOScheduler::standard()),
      finColors_(static_cast<size_t>(numFins_), QColor(Qt::transparent)) {}

BRVSpinningProgressIndicator::~BRVSpinningProgressIndicator() {
    // At once, not by fading: nothing may step a spinner that is going away.
    steps_.cancel();
}

void BRVSpinningProgressIndicator::startAnimation() {
    if (!isIndeterminate_) return;
    if (isAnimating_ && !isFadingOut_) return;
    startNow();
}

void BRVSpinningProgressIndicator::stopAnimation() {
    if (isAnimating_) isFadingOut_ = true;
}

void BRVSpinningProgressIndicator::startNow() {
    stopNow();
    isAnimating_ = true;
    isFadingOut_ = false;
    position_ = 1;
    if (!displayedWhenStopped_) show();
    runSteps();
}

void BRVSpinningProgressIndicator::runSteps() {
    // Steps run only while the spinner can be seen; showEvent() picks them up again.
    if (!isAnimating_ || !isVisible() || steps_.isScheduled()) return;
    steps_ = scheduler_.every(kBRVSpinnerStep, [this] { updateFrame(); });
}

void BRVSpinningProgressIndicator::stopNow() {
    isAnimating_ = false;
    isFadingOut_ = false;
    steps_.cancel();
    if (!displayedWhenStopped_) hide();
    update();
}

void BRVSpinningProgressIndicator::updateFrame() {
    position_ = position_ == 0 ? numFins_ - 1 : position_ - 1;
    const double minimum = minimumAlpha();
    for (QColor& fin : finColors_)
        fin = withAlpha(foreColor_, std::max(fin.alphaF() * kFadeFactor, minimum));
    if (isFadingOut_) {
        const bool faded = std::all_of(finColors_.begin(), finColors_.end(), [&](const QColor& c) {
            return std::abs(c.alphaF() - minimum) <= 0.01;
        });
        if (faded) {
            stopNow();
            return;
        }
    } else {
        finColors_[static_cast<size_t>(position_)] = withAlpha(foreColor_, 1.0);
    }
    update();
}

void BRVSpinningProgressIndicator::generateFinColors() {
    for (QColor& fin : finColors_) fin = withAlpha(foreColor_, fin.alphaF());
}

void BRVSpinningProgressIndicator::setColor(const QColor& color) {
    if (color == foreColor_) return;
    foreColor_ = color;
    generateFinColors();
    update();
}

void BRVSpinningProgressIndicator::setBackgroundColor(const QColor& color) {
    if (color == backColor_) return;
    backColor_ = color;
    update();
}

void BRVSpinningProgressIndicator::setDrawsBackground(bool draws) {
    drawsBackground_ = draws;
    update();
}

void BRVSpinningProgressIndicator::setIndeterminate(bool indeterminate) {
    isIndeterminate_ = indeterminate;
    if (!indeterminate && isAnimating_) stopAnimation();
    update();
}

void BRVSpinningProgressIndicator::setDoubleValue(double value) {
    if (isIndeterminate_) setIndeterminate(false);
    currentValue_ = value;
    update();
}

void BRVSpinningProgressIndicator::setMaxValue(double maxValue) {
    maxValue_ = maxValue;
    update();
}

void BRVSpinningProgressIndicator::setUsesThreadedAnimation(bool threaded) {
    if (threaded == usesThreadedAnimation_) return;
    usesThreadedAnimation_ = threaded;
    if (isAnimating_) {
        stopAnimation();
        startAnimation();
    }
}

void BRVSpinningProgressIndicator::setDisplayedWhenStopped(bool displayed) {
    displayedWhenStopped_ = displayed;
    if (isAnimating_) return;
    setVisible(displayed);
}

void BRVSpinningProgressIndicator::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    runSteps();
}

void BRVSpinningProgressIndicator::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    steps_.cancel();
}

void BRVSpinningProgressIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRectF bounds = rect();
    if (drawsBackground_) painter.fillRect(bounds, backColor_);
    const double side = std::min(bounds.width(), bounds.height());
    if (side <= 0) return;  // nothing to draw in, and nothing to divide by

    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(bounds.center());
    if (isIndeterminate_) {
        QPen pen(foreColor_, side * 0.0859375, Qt::SolidLine, Qt::RoundCap);
        const QLineF fin(0, -side * 0.234375, 0, -side * 0.421875);  // 12 o'clock
        const double turn = kBRVSpinnerFullTurn / numFins_ * 180.0 / M_PI;
        for (int i = 0; i < numFins_; ++i) {
            pen.setColor(isAnimating_ ? finColors_[static_cast<size_t>(i)]
                                      : withAlpha(foreColor_, kStoppedAlpha));
            painter.setPen(pen);
            painter.drawLine(fin);
            painter.rotate(-turn);  // fin i + 1 lies counter-clockwise of fin i
        }
        return;
    }

    // No pie without a positive maximum, rather than a division by zero.
    if (!(maxValue_ > 0)) return;
    const double lineWidth = 1 + 0.01 * side;
    const double radius = (side - lineWidth) / 2.1;
    const QRectF circle(-radius, -radius, 2 * radius, 2 * radius);
    painter.setPen(QPen(foreColor_, lineWidth));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(circle);
    const double fraction =
        std::isnan(currentValue_) ? 0.0 : std::clamp(currentValue_ / maxValue_, 0.0, 1.0);
    if (fraction <= 0) return;
    QPainterPath pie;
    pie.moveTo(0, 0);
    pie.arcTo(circle, 90, -360 * fraction);  // from 12 o'clock, clockwise
    pie.closeSubpath();
    painter.fillPath(pie, foreColor_);
}
