/*
 * Turns cursor images and moves into one layer description, its frame in points, and hands a copy
 * to cursorLayerChanged() on the main queue after each change. The first image creates the layer;
 * moves and the visibility switch then edit it, and before that they are only remembered. One
 * mutex guards the state and is released before anything is posted. Posting goes through
 * weak_from_this(), so the object has to be owned by a shared_ptr or nothing arrives.
 */
#include "velmora/render/VncLayerBasedCursorRendering.h"

#include <algorithm>

#include "platform/dispatch/DispatchQueue.h"

namespace velmora {

void VncLayerBasedCursorRendering::didReceiveNewCursor(const std::shared_ptr<const VncImage>& image,
                                                       const VncPixelPoint& centerOffset) {
    if (!image) return;
    VncCursorLayer layer;
    {
        std::lock_guard lock(mutex_);
        cursorSizePx_ = image->size();
        cursorPointerOffsetPx_ = centerOffset;
        // The hot spot, scaled from pixels to points, has to land on the pointer: position (100,
        // 50), offset (4, 6), scaling 0.5 and a 32 x 32 image give a frame at (98, 47) of 16 x 16.
        const double s = cursorScaling_;
        layer.contents = image;
        layer.frame = {cursorPositionPt_.x - centerOffset.x * s,
                       cursorPositionPt_.y - centerOffset.y * s, cursorSizePx_.width * s,
                       cursorSizePx_.height * s};
        layer.hidden = !showLocalCursorLayer_;
        layer.animated = false;
        layer_ = layer;
    }
    publishLayer(layer);
}

void VncLayerBasedCursorRendering::cursorPositionChanged(const VncPoint& position) {
    VncCursorLayer layer;
    bool notify = false;
    {
        std::lock_guard lock(mutex_);
        const VncPoint old = cursorPositionPt_;
        cursorPositionPt_ = position;
        if (!layer_) return;
        // Shifting by the difference keeps the hot spot on the pointer without using the scaling:
        // a move from (100, 50) to (110, 45) takes a frame at (98, 47) to (108, 42). A scaling set
        // since the last image therefore waits for the next one.
        layer_->frame.x += position.x - old.x;
        layer_->frame.y += position.y - old.y;
        layer_->animated = enabledCursorMoveAnimation_;
        layer = *layer_;
        notify = wantsRegionUpdatedNotifications_ && layer.contents;
    }
    publishLayer(layer);
    if (notify) {
        VncRenderingNotification n;
        n.name = kVncRenderingDelegateCursorUpdatedNotification;
        n.object = this;
        n.frame = layer.frame;
        n.contents = layer.contents;
        postNotification(std::move(n));
    }
}

void VncLayerBasedCursorRendering::publishLayer(const VncCursorLayer& layer) {
    std::weak_ptr<VncLayerBasedCursorRendering> alive = weak_from_this();
    // The layer is captured by value, so each task delivers the state as of its own change. A
    // pending task does not keep this object alive.
    platform::DispatchQueue::main()->async([alive, layer] {
        if (auto self = alive.lock()) self->cursorLayerChanged(layer);
    });
}

void VncLayerBasedCursorRendering::setCursorScaling(double scaling) {
    std::lock_guard lock(mutex_);
    cursorScaling_ = scaling;
}

double VncLayerBasedCursorRendering::cursorScaling() const {
    std::lock_guard lock(mutex_);
    return cursorScaling_;
}

bool VncLayerBasedCursorRendering::showLocalCursorLayer() const {
    std::lock_guard lock(mutex_);
    return showLocalCursorLayer_;
}

void VncLayerBasedCursorRendering::setShowLocalCursorLayer(bool show) {
    VncCursorLayer layer;
    {
        std::lock_guard lock(mutex_);
        showLocalCursorLayer_ = show;
        if (!layer_) return;
        layer_->hidden = !show;
        layer = *layer_;
    }
    publishLayer(layer);
}

bool VncLayerBasedCursorRendering::wantsRegionUpdatedNotifications() const {
    std::lock_guard lock(mutex_);
    return wantsRegionUpdatedNotifications_;
}

void VncLayerBasedCursorRendering::setWantsRegionUpdatedNotifications(bool wants) {
    std::lock_guard lock(mutex_);
    wantsRegionUpdatedNotifications_ = wants;
}

bool VncLayerBasedCursorRendering::enabledCursorMoveAnimation() const {
    std::lock_guard lock(mutex_);
    return enabledCursorMoveAnimation_;
}

void VncLayerBasedCursorRendering::setEnabledCursorMoveAnimation(bool enabled) {
    std::lock_guard lock(mutex_);
    enabledCursorMoveAnimation_ = enabled;
}

std::optional<VncCursorLayer> VncLayerBasedCursorRendering::cursorLayer() const {
    std::lock_guard lock(mutex_);
    return layer_;
}

VncPoint VncLayerBasedCursorRendering::cursorPositionPt() const {
    std::lock_guard lock(mutex_);
    return cursorPositionPt_;
}

VncPixelPoint VncLayerBasedCursorRendering::cursorPointerOffsetPx() const {
    std::lock_guard lock(mutex_);
    return cursorPointerOffsetPx_;
}

VncPixelSize VncLayerBasedCursorRendering::cursorSizePx() const {
    std::lock_guard lock(mutex_);
    return cursorSizePx_;
}

void VncLayerBasedCursorRendering::addRenderingListener(
    const std::shared_ptr<VncRenderingNotificationListener>& listener) {
    std::lock_guard lock(mutex_);
    // Held weakly, so the listener must be owned elsewhere. Adding it twice gets it two calls per
    // notification, and one removal ends both.
    listeners_.push_back(listener);
}

void VncLayerBasedCursorRendering::removeRenderingListener(
    const std::shared_ptr<VncRenderingNotificationListener>& listener) {
    std::lock_guard lock(mutex_);
    // Entries whose listener is gone are swept out in the same pass.
    std::erase_if(listeners_, [&](const auto& weak) {
        auto held = weak.lock();
        return !held || held == listener;
    });
}

void VncLayerBasedCursorRendering::postNotification(VncRenderingNotification notification) {
    std::weak_ptr<VncLayerBasedCursorRendering> alive = weak_from_this();
    platform::DispatchQueue::main()->async([alive, notification = std::move(notification)] {
        auto self = alive.lock();
        if (!self) return;
        // Collected when the task runs, so a listener removed before then is not called. The calls
        // come after the unlock because std::mutex is not recursive and a listener may use this
        // object's own methods; the strong references keep each one alive until its turn.
        std::vector<std::shared_ptr<VncRenderingNotificationListener>> listeners;
        {
            std::lock_guard lock(self->mutex_);
            for (const auto& weak : self->listeners_)
                if (auto listener = weak.lock()) listeners.push_back(listener);
        }
        for (const auto& listener : listeners) listener->renderingNotification(notification);
    });
}

}  // namespace velmora
