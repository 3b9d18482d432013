// The arithmetic of the session view's layout (TVOConnectionView): the remote screen fitted
// into the view, the panning rectangle, and where edge panning scrolls to. Top-left
// coordinates, y down.
#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <optional>

class TVOConnectionViewGeometry {
  public:
    // Inset of the panning rectangle inside the view.
    static constexpr double kPanningInset = 100.0;

    // `source` scaled to fit `container` inset by `inset` on every side, aspect kept: origin
    // (0, 0), each side rounded up to a whole point; 0 wherever a side of `source` is 0.
    static QRectF fitRect(const QSizeF& source, const QRectF& container, double inset);
    // The screen view's frame: the screen at full size, or fitted into the view when
    // `scaling` is on (fitting only ever shrinks).
    static QRectF documentFrame(const QSizeF& screenSize, const QRectF& viewBounds, bool scaling);
    // The panning rectangle: the document fitted into the view inset by kPanningInset.
    static QRectF croppedRect(const QRectF& documentFrame, const QRectF& viewFrame);
    // The scroll point that shows the part of a full-size document under the pointer;
    // nothing while scaling, when the view shows the whole document, or when the panning
    // rectangle is empty (a view of 200 points or less).
    static std::optional<QPointF> panningPoint(bool scaling, const QRectF& viewFrame,
                                               const QRectF& documentFrame,
                                               const QRectF& croppedRect,
                                               const QPointF& pointerInWindow);
};
