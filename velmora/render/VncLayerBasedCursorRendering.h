// The remote cursor as a layer over the screen tiles: its image, where it sits (the pointer
// position less the hot spot, both scaled) and whether it is shown. The renderer derives from
// it. The layer is logical: every change goes to cursorLayerChanged() on the main queue for
// the host to draw, and the layer stays hidden unless showLocalCursorLayer is set (the view
// shows the remote cursor as its local mouse cursor instead).
//
// Thread-safe; the session calls in on the main queue. Own it through a shared_ptr: the
// main-queue deliveries hold it weakly.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "velmora/render/VncGeometry.h"
#include "velmora/render/VncImage.h"
#include "velmora/render/VncRenderingNotification.h"

namespace velmora {

struct VncCursorLayer {
    std::shared_ptr<const VncImage> contents;
    VncRect frame;  // in points
    bool hidden = true;
    bool animated = false;  // whether a move should glide rather than jump
};

class VncLayerBasedCursorRendering
    : public std::enable_shared_from_this<VncLayerBasedCursorRendering> {
  public:
    VncLayerBasedCursorRendering() = default;
    virtual ~VncLayerBasedCursorRendering() = default;
    VncLayerBasedCursorRendering(const VncLayerBasedCursorRendering&) = delete;
    VncLayerBasedCursorRendering& operator=(const VncLayerBasedCursorRendering&) = delete;

    virtual void didReceiveNewCursor(const std::shared_ptr<const VncImage>& image,
                                     const VncPixelPoint& centerOffset);
    virtual void cursorPositionChanged(const VncPoint& position);
    // Takes effect with the next cursor image.
    virtual void setCursorScaling(double scaling);
    double cursorScaling() const;

    bool showLocalCursorLayer() const;
    void setShowLocalCursorLayer(bool show);
    virtual bool wantsRegionUpdatedNotifications() const;
    virtual void setWantsRegionUpdatedNotifications(bool wants);
    bool enabledCursorMoveAnimation() const;
    void setEnabledCursorMoveAnimation(bool enabled);

    // Nothing before the first cursor.
    std::optional<VncCursorLayer> cursorLayer() const;
    VncPoint cursorPositionPt() const;
    VncPixelPoint cursorPointerOffsetPx() const;
    VncPixelSize cursorSizePx() const;

    // Listeners are held weakly and hear the notifications on the main queue.
    void addRenderingListener(const std::shared_ptr<VncRenderingNotificationListener>& listener);
    void removeRenderingListener(const std::shared_ptr<VncRenderingNotificationListener>& listener);

  protected:
    // The layer changed; on the main queue, in order.
    virtual void cursorLayerChanged(const VncCursorLayer& layer) { (void)layer; }
    // Delivers `notification` to the listeners on the main queue.
    void postNotification(VncRenderingNotification notification);

  private:
    void publishLayer(const VncCursorLayer& layer);

    mutable std::mutex mutex_;
    std::optional<VncCursorLayer> layer_;
    double cursorScaling_ = 1.0;
    VncPoint cursorPositionPt_;
    VncPixelPoint cursorPointerOffsetPx_;
    VncPixelSize cursorSizePx_;
    bool showLocalCursorLayer_ = false;
    bool wantsRegionUpdatedNotifications_ = false;
    bool enabledCursorMoveAnimation_ = false;
    std::vector<std::weak_ptr<VncRenderingNotificationListener>> listeners_;
};

}  // namespace velmora
