#include "app/Controls/BRVSpinningProgressIndicatorLayer.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "app/Controls/BRVSpinnerFins.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kFadeDuration = 700ms;

}  // namespace

BRVSpinningProgressIndicatorLayer::BRVSpinningProgressIndicatorLayer(QObject* parent,
                                                                     TVOScheduler* scheduler)
    : QObject(parent), scheduler_(scheduler ? *scheduler : TVOScheduler::standard()) {
    createFinLayers();
}

BRVSpinningProgressIndicatorLayer::~BRVSpinningProgressIndicatorLayer() {
    timer_.cancel();
    removeFinLayers();
}

void BRVSpinningProgressIndicatorLayer::startProgressAnimation() {
    if (isRunning_) return;
    setHidden(false);
    isRunning_ = true;
    position_ = numFins_ - 1;
    timer_ = scheduler_.every(
        kBRVSpinnerStep, [this] { tick(); }, /*startNow=*/true);
}

void BRVSpinningProgressIndicatorLayer::stopProgressAnimation() {
    // The fins keep fading: the steps go on, without lighting fins, until they have.
    isRunning_ = false;
    if (!anyFinFading()) timer_.cancel();
}

void BRVSpinningProgressIndicatorLayer::toggleProgressAnimation() {
    if (isRunning_)
        stopProgressAnimation();
    else
        startProgressAnimation();
}

void BRVSpinningProgressIndicatorLayer::setHidden(bool hidden) {
    if (hidden == isHidden_) return;
    isHidden_ = hidden;
    emit changed();
}

void BRVSpinningProgressIndicatorLayer::tick() {
    if (isRunning_) {
        advancePosition();
    } else if (!anyFinFading()) {
        timer_.cancel();
    }
    emit changed();
}

void BRVSpinningProgressIndicatorLayer::advancePosition() {
    if (fins_.empty()) return;
    position_ = (position_ + 1) % numFins_;
    fins_[position_].litAt = scheduler_.now();
}

bool BRVSpinningProgressIndicatorLayer::anyFinFading() const {
    const auto now = scheduler_.now();
    return std::any_of(fins_.begin(), fins_.end(), [&](const Fin& fin) {
        return fin.litAt && now - *fin.litAt < kFadeDuration;
    });
}

double BRVSpinningProgressIndicatorLayer::opacityOfFin(int index) const {
    if (index < 0 || index >= numFins()) return 0;
    const Fin& fin = fins_[static_cast<size_t>(index)];
    if (!fin.litAt) return fadeDownOpacity_;
    const double elapsed = std::chrono::duration<double>(scheduler_.now() - *fin.litAt).count();
    const double fade = std::chrono::duration<double>(kFadeDuration).count();
    if (elapsed >= fade) return fadeDownOpacity_;
    return 1.0 + (fadeDownOpacity_ - 1.0) * (elapsed / fade);
}

void BRVSpinningProgressIndicatorLayer::setColor(const QColor& color) {
    foreColor_ = color.toRgb();
    emit changed();
}

void BRVSpinningProgressIndicatorLayer::setHasShadow(bool shadow) {
    hasShadow_ = shadow;
}

void BRVSpinningProgressIndicatorLayer::setBounds(const QRectF& bounds) {
    bounds_ = bounds;
    emit changed();
}

QSizeF BRVSpinningProgressIndicatorLayer::finBoundsForCurrentBounds() const {
    const double side = std::min(bounds_.width(), bounds_.height());
    return {side * 0.095, side * 0.3};
}

QPointF BRVSpinningProgressIndicatorLayer::finAnchorPointForCurrentBounds() const {
    const double side = std::min(bounds_.width(), bounds_.height());
    // Empty bounds have no fins to anchor; this keeps clear of dividing by zero.
    if (!(side > 0)) return {0.5, 0.0};
    return {0.5, -0.9 * (side - 0.3 * side) / side};
}

void BRVSpinningProgressIndicatorLayer::createFinLayers() {
    removeFinLayers();
    fins_.reserve(numFins_);
    for (unsigned long long i = 0; i < numFins_; ++i) fins_.push_back({std::nullopt, hasShadow_});
    emit changed();
}

void BRVSpinningProgressIndicatorLayer::removeFinLayers() {
    fins_.clear();
}

void BRVSpinningProgressIndicatorLayer::paint(QPainter& painter) const {
    const QSizeF fin = finBoundsForCurrentBounds();
    if (isHidden_ || fins_.empty() || !(fin.width() > 0) || !(fin.height() > 0)) return;
    const QPointF anchor = finAnchorPointForCurrentBounds();
    // The fin in coordinates around the anchor, y growing downwards: it stands above the
    // centre, its near end anchor.y() fin heights away.
    const QRectF shape(-fin.width() * anchor.x(), fin.height() * (anchor.y() - 1.0), fin.width(),
                       fin.height());
    const double radius = fin.width() / 2;
    const double turn = kBRVSpinnerFullTurn / static_cast<double>(numFins_) * 180.0 / M_PI;
    const int halfway = static_cast<int>(numFins_ / 2);

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.translate(bounds_.center());
    for (int i = 0; i < numFins(); ++i) {
        painter.save();
        painter.rotate(turn * i);  // clockwise: the lit fin walks clockwise
        const double opacity = opacityOfFin(i);
        if (fins_[static_cast<size_t>(i)].shadow && opacity > 0) {
            painter.setOpacity(0.5 * opacity);
            painter.setBrush(Qt::black);
            painter.drawRoundedRect(shape.translated(0, i < halfway ? 1 : -1), radius, radius);
        }
        painter.setOpacity(opacity);
        painter.setBrush(foreColor_);
        painter.drawRoundedRect(shape, radius, radius);
        painter.restore();
    }
    painter.restore();
}
