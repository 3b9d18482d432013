// A codec decodes the rectangles of one encoding. The session creates one per encoding on
// first use and keeps it for the session's life, so its state (zlib streams, caches) spans
// updates. It hands pixels to the renderer along one of three roads, which the session tries
// in this order:
// - the direct path: the codec writes into the frame buffer; the session runs this call
//   synchronously on the provider's queue;
// - the command renderer: the codec fills command buffers (only when the rendering delegate
//   is also a VncRectCommandRenderer);
// - the buffer road: the codec fills a decode buffer that the session then has drawn.
// Every call but the direct path runs on the session queue. A codec belongs to one session
// and needs no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "velmora/codecs/VncCodecRecords.h"
#include "velmora/codecs/VncPixelFormat.h"
#include "velmora/render/VncRectCommandRenderer.h"
#include "velmora/render/VncRenderingDirectPathProvider.h"

namespace velmora {

class VncReader;

// The session's allocator: (descriptor, width, height, output format) → whether the
// descriptor now describes a buffer of that size and format.
using VncBufferAllocator = std::function<bool(vnc_rect_buffer_descriptor&, uint32_t width,
                                              uint32_t height, int32_t format)>;

class VncCodec {
  public:
    virtual ~VncCodec() = default;

    // Buffer road. True: the descriptor holds the decoded rectangle. False: failure; what
    // was allocated stays in the descriptor for the session to release.
    virtual bool decode(const vnc_rect_header& header, const vnc_pixel_format& pixelFormat,
                        VncReader& reader, const VncBufferAllocator& allocator,
                        vnc_rect_buffer_descriptor& buffer) = 0;

    // Direct road. True: drawn and committed. False with `fatalError` empty: the codec
    // declines and has read nothing, so the session tries the next road. False with a
    // text in `fatalError`: the rectangle is lost and the session fails.
    virtual bool decode(const vnc_rect_header& header, const vnc_pixel_format& pixelFormat,
                        VncReader& reader, VncRenderingDirectPathProvider& provider,
                        std::string& fatalError) = 0;

    // Command-renderer road, optional; the same answers as the direct road. The default
    // declines.
    virtual bool decode(const vnc_rect_header& header,
                        const std::shared_ptr<VncRectCommandRenderer>& renderer,
                        const vnc_pixel_format& pixelFormat, VncReader& reader,
                        std::string& fatalError) {
        (void)header, (void)renderer, (void)pixelFormat, (void)reader, (void)fatalError;
        return false;
    }

    // The buffer road for a caller that can wait: the codec may finish the pixels on a
    // thread of its own after it answers, so the caller calls finishDecoding() before it
    // reads, writes or hands on any buffer it gave, and before it uses the codec otherwise.
    // A failure found then answers false there. The default decodes at once.
    virtual bool decodeAhead(const vnc_rect_header& header, const vnc_pixel_format& pixelFormat,
                             VncReader& reader, const VncBufferAllocator& allocator,
                             vnc_rect_buffer_descriptor& buffer) {
        return decode(header, pixelFormat, reader, allocator, buffer);
    }
    // The direct road for a caller that can wait, as decodeAhead() is for the buffer road:
    // the codec may finish the pixels on a thread of its own after it answers true, so the
    // caller calls finishDecoding() before the frame buffer is read or drawn otherwise. The
    // default decodes at once.
    virtual bool decodeDirectAhead(const vnc_rect_header& header,
                                   const vnc_pixel_format& pixelFormat, VncReader& reader,
                                   VncRenderingDirectPathProvider& provider,
                                   std::string& fatalError) {
        return decode(header, pixelFormat, reader, provider, fatalError);
    }
    // Waits for what decodeAhead() or decodeDirectAhead() left running: false when it
    // failed.
    virtual bool finishDecoding() { return true; }

    // Optional: the session passes the current screen size each time it looks the codec up.
    virtual void setFramebufferWidth(uint32_t width, uint32_t height) { (void)width, (void)height; }
};

}  // namespace velmora
