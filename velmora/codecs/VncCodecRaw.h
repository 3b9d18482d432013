// Encoding 0: the rectangle's pixels as they are, in the session's pixel format, which is
// also the output format. The direct road reads the rows from the wire straight into the
// frame buffer (one read for a region of whole rows); the buffer road into a decode buffer.
#pragma once

#include "velmora/codecs/VncCodec.h"

namespace velmora {

class VncCodecRaw : public VncCodec {
  public:
    bool decode(const vnc_rect_header& header, const vnc_pixel_format& pixelFormat,
                VncReader& reader, const VncBufferAllocator& allocator,
                vnc_rect_buffer_descriptor& buffer) override;
    bool decode(const vnc_rect_header& header, const vnc_pixel_format& pixelFormat,
                VncReader& reader, VncRenderingDirectPathProvider& provider,
                std::string& fatalError) override;
    using VncCodec::decode;
};

}  // namespace velmora
