/*
 * Works out each axis on its own from the two sizes and rounds to whole points. centeredOrigin()
 * changes only the axes with spare room and leaves the others as they were; the clip view then
 * passes its result to constrainScrollPoint(), which limits those too.
 */
#include "app/Session/TVOClipViewGeometry.h"

#include <algorithm>
#include <cmath>

namespace {

// Whole points, computed in single precision as the drawing code does.
double rounded(double value) {
    return std::round(static_cast<float>(value));
}

double centredOffset(double document, double bounds) {
    // A document of 800 in an area of 1000 gives -100.
    return rounded(static_cast<float>(document - bounds) * 0.5f);
}

double constrained(double document, double bounds, double proposed) {
    // Handled first because std::clamp needs a high end of at least 0; with 1000 in 800, a
    // proposed 250 becomes 200.
    if (bounds > document) return centredOffset(document, bounds);
    const float high = static_cast<float>(document - bounds);
    return rounded(std::clamp(static_cast<float>(proposed), 0.0f, high));
}

}  // namespace

std::optional<QPointF> TVOClipViewGeometry::centeredOrigin(const QRectF& document,
                                                           const QRectF& bounds) {
    if (document == bounds) return std::nullopt;
    QPointF origin = bounds.topLeft();
    if (document.width() < bounds.width())
        origin.setX(centredOffset(document.width(), bounds.width()));
    if (document.height() < bounds.height())
        origin.setY(centredOffset(document.height(), bounds.height()));
    return origin;
}

QPointF TVOClipViewGeometry::constrainScrollPoint(const QRectF& document, const QRectF& bounds,
                                                  const QPointF& proposed) {
    return {constrained(document.width(), bounds.width(), proposed.x()),
            constrained(document.height(), bounds.height(), proposed.y())};
}

bool TVOClipViewGeometry::copiesOnScroll(const QRectF& document, const QRectF& bounds) {
    // Rounding first lets a shortfall under half a point count as covered: -0.4 passes, -0.5
    // becomes -1 and fails.
    return rounded(document.width() - bounds.width()) >= 0 &&
           rounded(document.height() - bounds.height()) >= 0;
}
