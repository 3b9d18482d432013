/*
 * Keeps the latest image of each screen tile and paints those under an update, scaled by one
 * cached factor. The renderer announces a grid first, which sizes the tile store, and then
 * delivers snapshots that are matched to that grid by generation and index. Painting and
 * coordinate mapping share the cached factor, so a pointer position refers to what is on screen.
 * The factor is recomputed when the grid, the fitting mode or the widget's size changes.
 */
#include "velmora/view/VncScreenViewQuartz.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QRegion>
#include <QResizeEvent>
#include <algorithm>
#include <cmath>

#include "velmora/view/VncQtImage.h"

namespace velmora {

VncScreenViewQuartz::VncScreenViewQuartz(QWidget* parent) : QWidget(parent) {
    // The renderer holds its host weakly; this reference, not the widget's own lifetime
    // management, is what it sees expire.
    hostLifetime_ = std::shared_ptr<VncScreenViewQuartz>(this, [](VncScreenViewQuartz*) {});
    renderer_ = VncQuartzTiledLayerRenderer::create(hostLifetime_);
    // Every pixel of an update is painted, by a tile or by the background.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Lets a resize event that reports this same size pass without turning fitting on.
    observedSize_ = size();
}

VncScreenViewQuartz::~VncScreenViewQuartz() {
    // The host reference expires first: a session may still hold the renderer, which then finds no
    // host instead of a half-destroyed widget.
    hostLifetime_.reset();
    renderer_.reset();
}

// Scale ---------------------------------------------------------------------------------------

void VncScreenViewQuartz::setScaleImageToView(bool scale) {
    scaleImageToView_ = scale;
    updateScaleSize();
}

double VncScreenViewQuartz::imageScaling() const {
    const VncSize screen = renderer_->framebufferSizePt();
    if (!scaleImageToView_ || screen.width == 0 || screen.height == 0) return 1.0;
    // An 800 x 600 widget showing 1600 x 900 points has ratios 0.5 and 0.67; 0.5 fits both ways.
    return std::min(width() / screen.width, height() / screen.height);
}

void VncScreenViewQuartz::updateScaleSize() {
    double scale = imageScaling();
    // A widget of zero width or height gives a scale of 0, by which the coordinate mapping would
    // divide.
    if (!(scale > 0) || !std::isfinite(scale)) scale = 1.0;
    scale_ = scale;
    update();
}

void VncScreenViewQuartz::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Any change of size re-fits the image and turns fitting on.
    if (event->size() == observedSize_) return;
    observedSize_ = event->size();
    setScaleImageToView(true);
}

QSize VncScreenViewQuartz::sizeHint() const {
    const VncSize screen = renderer_->framebufferSizePt();
    if (screen.width <= 0 || screen.height <= 0) return QWidget::sizeHint();
    // Rounded up so that a fractional size does not lose its last row or column.
    return {static_cast<int>(std::ceil(screen.width)), static_cast<int>(std::ceil(screen.height))};
}

// Coordinates ---------------------------------------------------------------------------------

VncPoint VncScreenViewQuartz::framebufferPointFromViewPoint(const QPointF& viewPoint) const {
    return {viewPoint.x() / scale_, viewPoint.y() / scale_};
}

QPointF VncScreenViewQuartz::viewPointFromFramebufferPoint(const VncPoint& point) const {
    return {point.x * scale_, point.y * scale_};
}

QSizeF VncScreenViewQuartz::boundsSize() const {
    return {width() / scale_, height() / scale_};
}

QRectF VncScreenViewQuartz::imageRect() const {
    const VncSize screen = grid_.sizePt();
    return {0, 0, screen.width * scale_, screen.height * scale_};
}

QRect VncScreenViewQuartz::tileViewRect(uint32_t index) const {
    const VncRect frame = grid_.tileFrame(index);
    // Both edges are rounded, not the width. At scale 0.333, a tile from 100 to 200 points covers
    // 33 to 67, and its right-hand neighbour starts at exactly 67.
    const int left = static_cast<int>(std::lround(frame.x * scale_));
    const int top = static_cast<int>(std::lround(frame.y * scale_));
    const int right = static_cast<int>(std::lround((frame.x + frame.width) * scale_));
    const int bottom = static_cast<int>(std::lround((frame.y + frame.height) * scale_));
    return {left, top, right - left, bottom - top};
}

// Painting ------------------------------------------------------------------------------------

void VncScreenViewQuartz::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    const QRect dirty = event->rect();

    QRect image;
    // The first and last tiles are opposite corners of the grid, so their union is the whole
    // image.
    if (grid_.tileCount() > 0) image = tileViewRect(0).united(tileViewRect(grid_.tileCount() - 1));
    for (const QRect& outside : QRegion(dirty).subtracted(QRegion(image)))
        painter.fillRect(outside, palette().window());
    // Also leaves when there is no grid, as the image rectangle is then empty; the divisions below
    // rely on this.
    if (!dirty.intersects(image)) return;

    // Frame-buffer pixels to device pixels; anything but 1:1 is filtered.
    const double pixelsToView = scale_ / grid_.pixelsPerPoint;
    // With 2 pixels per point, scale 1 and a device ratio of 2, the product is 0.5 x 2 = 1, so the
    // pixels are drawn unfiltered.
    if (std::abs(pixelsToView * devicePixelRatioF() - 1.0) > 1e-9)
        painter.setRenderHint(QPainter::SmoothPixmapTransform);

    // Only the tiles under the update rectangle; one tile of slack for the rounded edges.
    const double tileInView = VncScreenTileGrid::kTileSizePx * pixelsToView;
    // Clamped while still a double, because converting a negative value to unsigned would be
    // undefined.
    const auto first = [&](int edge, uint32_t count) {
        return static_cast<uint32_t>(
            std::clamp(std::floor(edge / tileInView) - 1, 0.0, static_cast<double>(count)));
    };
    const auto end = [&](int edge, uint32_t count) {
        return static_cast<uint32_t>(
            std::clamp(std::ceil(edge / tileInView) + 1, 0.0, static_cast<double>(count)));
    };
    const uint32_t firstColumn = first(dirty.left(), grid_.columns);
    // QRect's right() is the last pixel inside, hence the + 1. With tiles 100 wide and an update
    // over 250 to 449, the first column is 2 - 1 = 1 and the end is 5 + 1 = 6, so columns 1 to 5
    // are tried.
    const uint32_t endColumn = end(dirty.right() + 1, grid_.columns);
    const uint32_t firstRow = first(dirty.top(), grid_.rows);
    const uint32_t endRow = end(dirty.bottom() + 1, grid_.rows);
    for (uint32_t row = firstRow; row < endRow; ++row) {
        for (uint32_t column = firstColumn; column < endColumn; ++column) {
            const uint32_t index = row * grid_.columns + column;
            const QRect target = tileViewRect(index);
            // Drops the slack tiles that the update does not reach after all.
            if (!target.intersects(dirty)) continue;
            const QImage& tile = tiles_[index];
            if (tile.isNull())
                painter.fillRect(target, Qt::black);  // no pixels yet
            else
                painter.drawImage(target, tile);
        }
    }
}

// Renderer host -------------------------------------------------------------------------------

void VncScreenViewQuartz::rendererUpdatedFramebufferSize(VncQuartzTiledLayerRenderer&,
                                                         const VncSize&) {
    // Only the size hint depends on this size directly; the scale follows with the new grid.
    updateGeometry();
}

void VncScreenViewQuartz::rendererUpdatedTileGrid(VncQuartzTiledLayerRenderer&,
                                                  const VncScreenTileGrid& grid) {
    grid_ = grid;
    // Old tiles do not fit the new layout, so each place is black until its first snapshot.
    tiles_.assign(grid.tileCount(), QImage());
    updateGeometry();
    updateScaleSize();
}

void VncScreenViewQuartz::rendererUpdatedTile(VncQuartzTiledLayerRenderer&,
                                              const VncScreenTileSnapshot& snapshot) {
    // A snapshot of an earlier grid can still arrive after the change; its index would name a
    // different place, or none.
    if (snapshot.gridGeneration != grid_.generation || snapshot.index >= tiles_.size()) return;
    QImage tile = VncQtImageFromImage(snapshot.image);
    tile.setDevicePixelRatio(grid_.pixelsPerPoint);
    tiles_[snapshot.index] = std::move(tile);
    update(tileViewRect(snapshot.index));
}

void VncScreenViewQuartz::rendererUpdatedCursorImage(VncQuartzTiledLayerRenderer&,
                                                     const std::shared_ptr<const VncImage>& image,
                                                     const VncPixelPoint& centerOffset) {
    // Without an image the previous cursor stays.
    if (!image) return;
    // A server may name a hot spot outside its image; the window system refuses such a
    // cursor, so it is kept on the image's edge.
    const int hotX = static_cast<int>(std::clamp<int64_t>(centerOffset.x, 0, image->width() - 1));
    const int hotY = static_cast<int>(std::clamp<int64_t>(centerOffset.y, 0, image->height() - 1));
    setCursor(QCursor(QPixmap::fromImage(VncQtImageFromImage(image)), hotX, hotY));
    hasRemoteCursor_ = true;
}

}  // namespace velmora
