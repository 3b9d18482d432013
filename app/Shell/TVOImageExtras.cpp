#include "app/Shell/TVOImageExtras.h"

#include <QPainter>
#include <algorithm>

QImage imageByScalingProportionallyToSize(const QImage& image, const QSize& size) {
    if (image.isNull() || size.isEmpty()) return QImage();
    // In single precision, as the sizes are points.
    const float targetWidth = static_cast<float>(size.width());
    const float targetHeight = static_cast<float>(size.height());
    const float width = static_cast<float>(image.width());
    const float height = static_cast<float>(image.height());
    QRectF drawn(0, 0, targetWidth, targetHeight);
    if (image.size() != size) {
        const float widthFactor = targetWidth / width;
        const float heightFactor = targetHeight / height;
        const float scale = std::min(widthFactor, heightFactor);
        const float drawnWidth = width * scale;
        const float drawnHeight = height * scale;
        drawn.setSize(QSizeF(drawnWidth, drawnHeight));
        if (widthFactor < heightFactor)
            drawn.moveTop((targetHeight - drawnHeight) * 0.5f);
        else if (heightFactor < widthFactor)
            drawn.moveLeft((targetWidth - drawnWidth) * 0.5f);
    }
    QImage result(size, QImage::Format_ARGB32_Premultiplied);
    result.fill(Qt::transparent);
    QPainter painter(&result);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawImage(drawn, image);
    return result;
}

QImage imageTintedWithColor(const QImage& image, const std::optional<QColor>& color) {
    QImage copy = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (!color || copy.isNull()) return copy;
    QPainter painter(&copy);
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    painter.fillRect(copy.rect(), *color);
    return copy;
}
