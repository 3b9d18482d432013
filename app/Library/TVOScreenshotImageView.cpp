#include "app/Library/TVOScreenshotImageView.h"

#include <QPainter>

TVOScreenshotImageView::TVOScreenshotImageView(QWidget* parent) : QWidget(parent) {}

void TVOScreenshotImageView::setSelected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    update();
}

void TVOScreenshotImageView::setImage(const QImage& image) {
    image_ = image.copy();
    update();
}

QRectF TVOScreenshotImageView::cardRect(QSizeF imageSize, const QRectF& bounds) {
    if (imageSize.width() <= 0) imageSize = QSizeF(300, 200);
    if (imageSize.height() <= 0 || bounds.width() <= 0 || bounds.height() <= 0) return {};
    // Compared in single precision, as the ratios always were.
    const float imageRatio = static_cast<float>(imageSize.width() / imageSize.height());
    const float viewRatio = static_cast<float>(bounds.width() / bounds.height());
    const double scale = imageRatio > viewRatio ? imageSize.width() / bounds.width()
                                                : imageSize.height() / bounds.height();
    const QSizeF fitted = imageSize / scale;
    QRectF rect(QPointF(), fitted);
    rect.moveCenter(bounds.center());
    return rect.adjusted(kInset, kInset, -kInset, -kInset);
}

QColor TVOScreenshotImageView::cardColor(bool selected) {
    return selected ? QColor(84, 145, 230) : QColor::fromRgbF(0.667f, 0.667f, 0.667f);
}

void TVOScreenshotImageView::drawCard(QPainter& painter, const QRectF& bounds, const QImage& image,
                                      bool selected) {
    const QRectF rect = cardRect(image.size(), bounds);
    if (rect.isEmpty()) return;
    const QColor color = cardColor(selected);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    // The shadow: rings fading out over the 8-point blur radius.
    painter.setBrush(Qt::NoBrush);
    for (int ring = 8; ring >= 1; --ring) {
        QColor shade = color;
        shade.setAlphaF(0.5 * (1.0 - (ring - 1) / 8.0) * (1.0 - (ring - 1) / 8.0) / 2.0);
        painter.setPen(QPen(shade, 1.0));
        painter.drawRoundedRect(rect.adjusted(-ring + 0.5, -ring + 0.5, ring - 0.5, ring - 0.5),
                                ring, ring);
    }
    painter.fillRect(rect, Qt::white);
    if (!image.isNull()) painter.drawImage(rect, image);
    if (selected) {
        painter.setPen(QPen(color, 1.0));
        painter.drawRect(rect.adjusted(0.5, 0.5, -0.5, -0.5));
    }
    painter.restore();
}

void TVOScreenshotImageView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    drawCard(painter, QRectF(rect()), image_, selected_);
}
