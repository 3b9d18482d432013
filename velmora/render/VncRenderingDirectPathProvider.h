// The renderer side of the direct path. The session runs a codec's direct-path decode
// synchronously on queue(); every call here is made on that queue.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/dispatch/DispatchQueue.h"
#include "velmora/render/VncGeometry.h"
#include "velmora/render/VncRenderingDirectPath.h"

namespace velmora {

class VncRenderingDirectPathProvider {
  public:
    virtual ~VncRenderingDirectPathProvider() = default;
    // A path over `rect` in output format `format`; null when the renderer cannot take that
    // format, has no frame buffer, or `rect` leaves it. The zero rectangle asks for a path
    // that only exposes the frame-buffer record.
    virtual std::unique_ptr<VncRenderingDirectPath> directPathForRect(const VncPixelRect& rect,
                                                                      int32_t format) = 0;
    // The pixels of `rect` are final: show them.
    virtual void commitDirectPathForRect(const VncPixelRect& rect) = 0;
    // The serial queue on which direct-path decoding must run.
    virtual std::shared_ptr<platform::DispatchQueue> queue() = 0;
};

}  // namespace velmora
