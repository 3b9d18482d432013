// What the session draws into: decoded rectangles, CopyRect, cursor changes and the screen
// configuration go to its rendering delegate (the renderer). The session holds the delegate
// weakly.
//
// Threads: setScreenSize and screenImage may be called from any thread except the
// renderer's queue (they wait for it); allocateBuffer, releaseBuffer and
// renderAndReleaseBuffer come from the session queue; the cursor calls come on the main
// queue. The session calls the optional operations unconditionally: their defaults do
// nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "velmora/codecs/VncCodecRecords.h"
#include "velmora/render/VncCancellationToken.h"
#include "velmora/render/VncGeometry.h"
#include "velmora/render/VncImage.h"
#include "velmora/render/VncRenderingDirectPathProvider.h"

namespace velmora {

class VncRenderingDelegate {
  public:
    virtual ~VncRenderingDelegate() = default;

    // Configures the frame buffer for a screen of `sizePx` pixels shown at `pixelsPerPoint`.
    // Answers false when the frame buffer cannot be made (a dimension over the limit, or
    // no memory); the renderer then has no frame buffer and draws nothing, and the session
    // should fail rather than decode into it. A 0 × 0 size is no error.
    virtual bool setScreenSize(const VncPixelSize& sizePx, double pixelsPerPoint,
                               const std::vector<int32_t>& supportingFormats) = 0;

    // A decode buffer of width × height pixels in `format`, counted against the process's
    // decode budget: blocks while the budget is spent, until drawing frees enough or
    // `cancellation` (may be null) is cancelled. False: unsupported format, empty or
    // oversized size, no memory, cancelled, or called on a renderer's queue.
    virtual bool allocateBuffer(vnc_rect_buffer_descriptor& buffer, int32_t format, uint32_t width,
                                uint32_t height,
                                const std::shared_ptr<VncCancellationToken>& cancellation) = 0;
    // Gives back a buffer that will not be drawn; empties the descriptor.
    virtual void releaseBuffer(vnc_rect_buffer_descriptor& buffer) = 0;
    // Draws the buffer at `rect` and gives it back afterwards; the renderer owns it from
    // here (the descriptor is emptied). A rect outside the frame buffer draws nothing.
    virtual void renderAndReleaseBuffer(vnc_rect_buffer_descriptor& buffer,
                                        const VncPixelRect& rect) = 0;

    // A copy of the screen (RGB32), or null without a frame buffer.
    virtual std::shared_ptr<const VncImage> screenImage() = 0;
    virtual std::shared_ptr<VncRenderingDirectPathProvider> directPathProvider() = 0;
    // The output format the renderer prefers among `formats`, or −1.
    virtual int32_t supportedPixelFormatInFormats(const std::vector<int32_t>& formats) = 0;

    virtual bool wantsRegionUpdatedNotifications() const = 0;
    virtual void setWantsRegionUpdatedNotifications(bool wants) = 0;

    // Optional.
    // A new cursor image with its hot spot in image pixels.
    virtual void didReceiveNewCursor(const std::shared_ptr<const VncImage>& image,
                                     const VncPixelPoint& centerOffset) {
        (void)image;
        (void)centerOffset;
    }
    // The remote pointer moved to `position` (points).
    virtual void cursorPositionChanged(const VncPoint& position) { (void)position; }
    // CopyRect: the pixels of `source` go to `destination` (the rectangle's origin).
    virtual void copyImageRectFrom(const VncPixelPoint& destination, const VncPixelRect& source) {
        (void)destination;
        (void)source;
    }
    virtual void setCursorScaling(double scaling) { (void)scaling; }
};

}  // namespace velmora
