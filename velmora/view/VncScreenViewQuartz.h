// The widget that shows a remote screen. It creates and owns the tiled renderer and is its
// host: tile snapshots arrive on the main queue, are kept per tile and painted for the tiles
// an update touches; the remote cursor becomes the widget's mouse cursor.
//
// With scaleImageToView on, the image is scaled to fit the widget (the smaller of the two
// ratios, aspect kept, from the top-left corner); off, it is shown at full size. Every
// change of the widget's size turns fitting on. The widget's own coordinates stay in
// widget pixels; framebufferPointFromViewPoint() and viewPointFromFramebufferPoint() map
// them to and from the remote screen's points, which is what pointer input needs.
//
// GUI thread only. The main queue must run in the Qt event loop: install platform-qt's
// dispatcher (platform::installQtMainDispatcher()) right after creating the QApplication.
// Hand renderer() to the session as its rendering delegate, and clear the session's
// rendering delegate before the widget goes.
#pragma once

#include <QCursor>
#include <QImage>
#include <QWidget>
#include <memory>
#include <vector>

#include "velmora/render/VncQuartzTiledLayerRenderer.h"
#include "velmora/render/VncQuartzTiledLayerRendererHostViewDelegate.h"

namespace velmora {

class VncScreenViewQuartz : public QWidget, public VncQuartzTiledLayerRendererHostViewDelegate {
    Q_OBJECT

  public:
    explicit VncScreenViewQuartz(QWidget* parent = nullptr);
    ~VncScreenViewQuartz() override;

    const std::shared_ptr<VncQuartzTiledLayerRenderer>& renderer() const { return renderer_; }

    bool scaleImageToView() const { return scaleImageToView_; }
    void setScaleImageToView(bool scale);
    // The scale from the screen's points to the widget's pixels: with fitting on and a
    // screen size known, the smaller of width ratio and height ratio; else 1.0.
    double imageScaling() const;

    // Widget coordinates ↔ the remote screen's points (y down in both). Points outside the
    // image map just as well; the caller decides what to send.
    VncPoint framebufferPointFromViewPoint(const QPointF& viewPoint) const;
    QPointF viewPointFromFramebufferPoint(const VncPoint& point) const;
    // The widget's size in the remote screen's points.
    QSizeF boundsSize() const;
    // Where the screen image lies in the widget.
    QRectF imageRect() const;

    // The remote cursor as the widget's cursor; false before the first one.
    bool hasRemoteCursor() const { return hasRemoteCursor_; }

    // The screen at full size, in points (the window's natural size).
    QSize sizeHint() const override;

    // VncQuartzTiledLayerRendererHostViewDelegate
    void rendererUpdatedFramebufferSize(VncQuartzTiledLayerRenderer& renderer,
                                        const VncSize& sizePt) override;
    void rendererUpdatedTileGrid(VncQuartzTiledLayerRenderer& renderer,
                                 const VncScreenTileGrid& grid) override;
    void rendererUpdatedTile(VncQuartzTiledLayerRenderer& renderer,
                             const VncScreenTileSnapshot& snapshot) override;
    void rendererUpdatedCursorImage(VncQuartzTiledLayerRenderer& renderer,
                                    const std::shared_ptr<const VncImage>& image,
                                    const VncPixelPoint& centerOffset) override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void updateScaleSize();
    // Tile `index`'s place in the widget, edges rounded so that neighbours meet exactly.
    QRect tileViewRect(uint32_t index) const;

    // Owns the renderer's weak reference to this widget: it expires with the widget.
    std::shared_ptr<VncScreenViewQuartz> hostLifetime_;
    std::shared_ptr<VncQuartzTiledLayerRenderer> renderer_;
    bool scaleImageToView_ = false;
    double scale_ = 1.0;  // imageScaling() as of the last rescale
    QSize observedSize_;
    VncScreenTileGrid grid_;
    std::vector<QImage> tiles_;  // per tile of grid_; null until its first snapshot
    bool hasRemoteCursor_ = false;
};

}  // namespace velmora
