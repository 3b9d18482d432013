#include "app/Session/TVOPlaceholderSpinner.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

TVOPlaceholderSpinner::TVOPlaceholderSpinner(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    timer_.setInterval(kStepMilliseconds);
    connect(&timer_, &QTimer::timeout, this, [this] { step(); });
}

void TVOPlaceholderSpinner::startProgressAnimation() {
    if (running_) return;
    show();
    running_ = true;
    position_ = kNumFins - 1;
    timer_.start();
    update();
}

void TVOPlaceholderSpinner::stopProgressAnimation() {
    running_ = false;
    timer_.stop();
    update();
}

void TVOPlaceholderSpinner::setColor(const QColor& color) {
    color_ = color;
    update();
}

void TVOPlaceholderSpinner::step() {
    position_ = (position_ + 1) % kNumFins;
    update();
}

void TVOPlaceholderSpinner::paintEvent(QPaintEvent*) {
    const double side = std::min(width(), height());
    if (side <= 0) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    // Fins from 0.5 to 1.0 of the radius, each a rounded bar a tenth of the side wide.
    const double radius = side / 2.0;
    const double finWidth = side / 10.0;
    const QRectF fin(radius * 0.5, -finWidth / 2.0, radius * 0.5, finWidth);
    for (int i = 0; i < kNumFins; ++i) {
        // The lit fin is fully opaque; older ones fade; a stopped spinner shows dim fins.
        const int age = (position_ - i + kNumFins) % kNumFins;
        const double opacity = running_ ? 1.0 - 0.75 * age / (kNumFins - 1) : 0.25;
        QColor color = color_;
        color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
        painter.save();
        painter.rotate(-90.0 + 360.0 * i / kNumFins);
        QPainterPath path;
        path.addRoundedRect(fin, finWidth / 2.0, finWidth / 2.0);
        painter.fillPath(path, color);
        painter.restore();
    }
}
