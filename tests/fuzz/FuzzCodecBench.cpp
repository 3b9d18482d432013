#include "tests/fuzz/FuzzCodecBench.h"

#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/FuzzCommandRenderer.h"
#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/FuzzMainQueue.h"
#include "tests/fuzz/FuzzReader.h"
#include "tests/fuzz/FuzzRendererHost.h"
#include "tests/fuzz/FuzzSession.h"
#include "velmora/codecs/VncPixelFormat.h"
#include "velmora/render/VncQuartzTiledLayerRenderer.h"

namespace fuzz {

using namespace velmora;

namespace {

vnc_pixel_format pixelFormatFromWire(FuzzInput& in) {
    vnc_pixel_format pf;
    pf.bits_per_pixel = in.u8();
    pf.depth = in.u8();
    pf.big_endian = in.u8();
    pf.true_color = in.u8();
    pf.red_max = in.u16();
    pf.green_max = in.u16();
    pf.blue_max = in.u16();
    pf.red_shift = in.u8();
    pf.green_shift = in.u8();
    pf.blue_shift = in.u8();
    in.u8(), in.u8(), in.u8();
    return pf;
}

// One rectangle as the session's update handler runs it; false ends the input.
bool decodeRect(VncCodec& codec, const vnc_rect_header& header, uint8_t road,
                const vnc_pixel_format& pf, VncReader& reader,
                const std::shared_ptr<VncQuartzTiledLayerRenderer>& renderer) {
    const VncPixelSize screen = renderer->framebufferSizePx();
    if (!VncPixelRect{0, 0, screen.width, screen.height}.contains(header.rect())) return false;
    codec.setFramebufferWidth(uint32_t(screen.width), uint32_t(screen.height));
    bool done = false;
    std::string fatalError;
    if (!(road & 1)) {
        // Ahead: the codec may still be drawing when it answers; its next rectangles wait
        // for what they lie on, another road and the input's end for everything.
        renderer->queue()->sync([&] {
            done = road & 4 ? codec.decodeDirectAhead(header, pf, reader, *renderer, fatalError)
                            : codec.decode(header, pf, reader, *renderer, fatalError);
        });
        if (done) return true;
        if (!fatalError.empty()) return false;
    }
    if (!codec.finishDecoding()) return false;
    if (road & 2) {
        static const auto commands = std::make_shared<FuzzCommandRenderer>();
        if (codec.decode(header, commands, pf, reader, fatalError)) return true;
        if (!fatalError.empty()) return false;
    }
    vnc_rect_buffer_descriptor buffer;
    VncBufferAllocator allocator = [&renderer](vnc_rect_buffer_descriptor& descriptor,
                                               uint32_t width, uint32_t height, int32_t format) {
        return renderer->allocateBuffer(descriptor, format, width, height, nullptr);
    };
    // Ahead: the codec may still be drawing when it answers; the buffer is drawn after the
    // wait.
    const bool decoded = road & 4 ? codec.decodeAhead(header, pf, reader, allocator, buffer) &&
                                        codec.finishDecoding()
                                  : codec.decode(header, pf, reader, allocator, buffer);
    if (!decoded) {
        if (buffer.hasBuffer()) renderer->releaseBuffer(buffer);
        return false;
    }
    renderer->renderAndReleaseBuffer(buffer, header.rect());
    return true;
}

}  // namespace

void FuzzCodecBench::run(const uint8_t* data, size_t size, int32_t encoding,
                         const std::function<std::shared_ptr<VncCodec>()>& makeCodec) {
    FuzzInput in(data, size);
    const uint8_t options = in.u8();
    const uint16_t width = in.u16();
    const uint16_t height = in.u16();
    const vnc_pixel_format serverFormat = pixelFormatFromWire(in);
    const vnc_pixel_format pf =
        (options & 0x80) ? serverFormat : kVncSupportedPixelFormats[options & 3];

    FuzzMainQueue& main = fuzzMainQueue();
    auto host = std::make_shared<fuzz::FuzzRendererHost>();
    auto renderer = VncQuartzTiledLayerRenderer::create(host);
    renderer->setMaxFramebufferDimension(kFuzzMaxFramebufferDimension);
    if (renderer->setScreenSize({width, height}, 1.0, {VncPixelOutputFormatForPixelFormat(pf)})) {
        auto codec = makeCodec();
        FuzzReader bytes(in.rest());
        VncReader& reader = bytes.reader();
        int decoded = 0;
        for (;; ++decoded) {
            uint8_t head[9];
            if (!reader.readBlocking(sizeof head, head)) break;
            vnc_rect_header header;
            header.x = uint16_t(head[0] << 8 | head[1]);
            header.y = uint16_t(head[2] << 8 | head[3]);
            header.width = uint16_t(head[4] << 8 | head[5]);
            header.height = uint16_t(head[6] << 8 | head[7]);
            header.enconding_type = encoding;
            if (!decodeRect(*codec, header, head[8], pf, reader, renderer)) break;
        }
        codec->finishDecoding();
        // FUZZ_TRACE=1 tells how far an input got, to check that a seed decodes whole, and
        // what the frame buffer holds then (FNV-1a), to compare builds or inflaters.
        if (std::getenv("FUZZ_TRACE")) {
            uint64_t hash = 0xcbf29ce484222325u;
            renderer->queue()->sync([&] {
                auto path = renderer->directPathForRect({}, kVncPixelOutputFormatRGB8888);
                if (!path) path = renderer->directPathForRect({}, kVncPixelOutputFormatRGB555);
                const vnc_framebuffer* fb = path ? path->framebufferMemory() : nullptr;
                if (!fb || !fb->buffer) return;
                for (uint64_t i = 0; i < fb->bytesPerRow() * fb->padded_height; ++i)
                    hash = (hash ^ fb->buffer[i]) * 0x100000001b3u;
            });
            std::fprintf(stderr, "codec: %d rectangles decoded, %llu bytes left, screen %016llx\n",
                         decoded, (unsigned long long)reader.bytesAvailable(),
                         (unsigned long long)hash);
        }
    }
    // The blits are done once the renderer's queue is idle. Its messages to the host go
    // nowhere: the main queue runs them only once the renderer has gone (showing tiles is
    // no business of a codec).
    renderer->queue()->sync([] {});
    renderer.reset();
    main.runPending();
}

}  // namespace fuzz
