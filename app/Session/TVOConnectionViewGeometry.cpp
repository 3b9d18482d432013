#include "app/Session/TVOConnectionViewGeometry.h"

#include <algorithm>
#include <cmath>

namespace {

double roundedUp(double value) {
    return std::ceil(static_cast<float>(value));
}

}  // namespace

QRectF TVOConnectionViewGeometry::fitRect(const QSizeF& source, const QRectF& container,
                                          double inset) {
    const double width = container.width() - 2 * inset;
    const double height = container.height() - 2 * inset;
    double w = width;
    double h = source.width() == 0 ? 0 : source.height() * width / source.width();
    if (h > height) {
        w = source.height() == 0 ? 0 : source.width() * height / source.height();
        h = height;
    }
    return {0, 0, roundedUp(w), roundedUp(h)};
}

QRectF TVOConnectionViewGeometry::documentFrame(const QSizeF& screenSize, const QRectF& viewBounds,
                                                bool scaling) {
    const QRectF screen(QPointF(0, 0), screenSize);
    if (!scaling) return screen;
    const QRectF fit = fitRect(screenSize, viewBounds, 0);
    // QRectF::contains() is false for empty rectangles; compare the sides.
    if (fit.width() >= screen.width() && fit.height() >= screen.height()) return screen;
    return fit;
}

QRectF TVOConnectionViewGeometry::croppedRect(const QRectF& documentFrame,
                                              const QRectF& viewFrame) {
    return fitRect(documentFrame.size(), viewFrame, kPanningInset);
}

std::optional<QPointF> TVOConnectionViewGeometry::panningPoint(bool scaling,
                                                               const QRectF& viewFrame,
                                                               const QRectF& documentFrame,
                                                               const QRectF& croppedRect,
                                                               const QPointF& pointerInWindow) {
    if (scaling) return std::nullopt;
    if (documentFrame.width() <= viewFrame.width() && documentFrame.height() <= viewFrame.height())
        return std::nullopt;
    if (!(croppedRect.width() > 0) || !(croppedRect.height() > 0)) return std::nullopt;
    const double x = std::clamp(pointerInWindow.x() - croppedRect.x(), 0.0, croppedRect.width());
    const double y = std::clamp(pointerInWindow.y() - croppedRect.y(), 0.0, croppedRect.height());
    const double k = documentFrame.width() / croppedRect.width();
    return QPointF(x * k, y * k);
}
