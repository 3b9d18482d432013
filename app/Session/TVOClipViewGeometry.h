// The arithmetic of the clip view (TVOClipView): where the document sits when it is smaller
// than the visible area (centred), and how far it may scroll when it is larger. Rectangles
// are in the clip view's coordinates, y down; the scroll point is the visible area's
// top-left corner in document coordinates (negative while the document is centred).
#pragma once

#include <QPointF>
#include <QRectF>
#include <optional>

class TVOClipViewGeometry {
  public:
    // The scroll point that centres a document narrower or lower than `bounds`; the other
    // axis keeps `bounds`' origin. Nothing when the two rectangles are equal.
    static std::optional<QPointF> centeredOrigin(const QRectF& document, const QRectF& bounds);
    // A proposed scroll point limited to the document, or the centred value on an axis
    // where the document is smaller.
    static QPointF constrainScrollPoint(const QRectF& document, const QRectF& bounds,
                                        const QPointF& proposed);
    // Whether the document covers the visible area in both directions.
    static bool copiesOnScroll(const QRectF& document, const QRectF& bounds);
};
