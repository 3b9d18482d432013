// The renderer's notifications, delivered to registered listeners on the main queue under
// their exported names.
#pragma once

#include <memory>
#include <string>

#include "velmora/render/VncGeometry.h"
#include "velmora/render/VncImage.h"

namespace velmora {

// {"region"}: a frame-buffer region changed (when region notifications are wanted).
extern const char* const kVncRenderingDelegateRegionUpdatedNotification;
// {"frame", "contents"}: the cursor layer moved (when region notifications are wanted).
extern const char* const kVncRenderingDelegateCursorUpdatedNotification;

struct VncRenderingNotification {
    std::string name;
    const void* object = nullptr;  // the renderer
    VncPixelRect region;           // RegionUpdated: in pixels
    VncRect frame;                 // CursorUpdated: in points
    std::shared_ptr<const VncImage> contents;
};

class VncRenderingNotificationListener {
  public:
    virtual ~VncRenderingNotificationListener() = default;
    virtual void renderingNotification(const VncRenderingNotification& notification) = 0;
};

}  // namespace velmora
