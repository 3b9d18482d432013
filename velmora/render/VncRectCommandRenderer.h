// A renderer that draws commands itself (the command-renderer road). The session takes this
// road when its rendering delegate also derives from this class and the codec offers it.
#pragma once

#include <memory>

#include "velmora/render/VncGeometry.h"
#include "velmora/render/VncRectRenderingCommandAccumulator.h"

namespace velmora {

class VncRectCommandRenderer {
  public:
    virtual ~VncRectCommandRenderer() = default;
    virtual std::shared_ptr<VncRectRenderingCommandAccumulator> createCommandAccumulator() = 0;
    // Commands were enqueued for drawing.
    virtual void notifyNewQueuedCommands() = 0;
    // The largest command buffer, in pixels.
    virtual VncPixelSize maxBufferDimensions() = 0;
};

}  // namespace velmora
