// Drawing into a frame buffer (32-bit surface, pixels 0xXXRRGGBB): blitting a decode buffer
// and copying a region inside the frame buffer. Both check their rectangles against the
// padded frame buffer in 64 bits and draw nothing when they leave it. Run them where the
// frame buffer is owned (the renderer's queue).
#pragma once

#include <cstdint>
#include <span>

#include "velmora/codecs/VncCodecRecords.h"
#include "velmora/render/VncGeometry.h"

namespace velmora {

// Draws `data` (rows `bytesPerRow` apart, pixels in output format `format`) at `rect`.
// Format 0 is copied as is (the top byte too); formats 3 and 4 widen each component to 8
// bits. Other formats, a rectangle outside the frame buffer or data too short for it:
// nothing is drawn and the answer is false.
bool VncFramebufferBlitRect(const vnc_framebuffer& framebuffer, std::span<const uint8_t> data,
                            uint64_t bytesPerRow, int32_t format, const VncPixelRect& rect);

// CopyRect: the pixels of `source` go to `destination`; overlapping regions copy as if
// through a temporary. False (nothing copied) when either rectangle leaves the frame buffer.
bool VncFramebufferCopyImageRect(const vnc_framebuffer& framebuffer,
                                 const VncPixelPoint& destination, const VncPixelRect& source);

}  // namespace velmora
