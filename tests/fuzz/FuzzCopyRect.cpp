// CopyRect on its own: the renderer copies regions of its frame buffer to where the
// server says, between Raw rectangles that give it something to copy.
//
// Input: width and height of the frame buffer (u16 big-endian each), then records of a
// kind byte and its data: kind bit 0 clear, a CopyRect (destination x, y, width, height,
// source x, y: u16 each); set, a Raw rectangle of one colour (x, y, width, height, then a
// 32-bit pixel) drawn through a decode buffer.
#include <cstring>

#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/FuzzMainQueue.h"
#include "tests/fuzz/FuzzReader.h"
#include "tests/fuzz/FuzzRendererHost.h"
#include "tests/fuzz/FuzzSession.h"
#include "velmora/render/VncQuartzTiledLayerRenderer.h"

using namespace velmora;

namespace {

void fill(VncQuartzTiledLayerRenderer& renderer, const VncPixelRect& rect, uint32_t pixel) {
    const VncPixelSize screen = renderer.framebufferSizePx();
    if (!VncPixelRect{0, 0, screen.width, screen.height}.contains(rect)) return;
    vnc_rect_buffer_descriptor buffer;
    if (!renderer.allocateBuffer(buffer, kVncPixelOutputFormatRGB8888, uint32_t(rect.width),
                                 uint32_t(rect.height), nullptr))
        return;
    for (uint32_t y = 0; y < buffer.height; ++y)
        for (uint32_t x = 0; x < buffer.width; ++x)
            std::memcpy(buffer.data + y * buffer.bytes_per_row + x * 4, &pixel, 4);
    renderer.renderAndReleaseBuffer(buffer, rect);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    const uint16_t width = in.u16();
    const uint16_t height = in.u16();
    auto host = std::make_shared<fuzz::FuzzRendererHost>();
    auto renderer = VncQuartzTiledLayerRenderer::create(host);
    renderer->setMaxFramebufferDimension(fuzz::kFuzzMaxFramebufferDimension);
    if (renderer->setScreenSize({width, height}, 1.0, {kVncPixelOutputFormatRGB8888})) {
        fuzz::FuzzReader bytes(in.rest());
        VncReader& reader = bytes.reader();
        uint8_t record[13];
        while (reader.readBlocking(1, record)) {
            const bool raw = record[0] & 1;
            if (!reader.readBlocking(12, record + 1)) break;
            auto u16 = [&](int at) { return uint16_t(record[at] << 8 | record[at + 1]); };
            const VncPixelRect rect{u16(1), u16(3), u16(5), u16(7)};
            if (raw) {
                fill(*renderer, rect, uint32_t(u16(9)) << 16 | u16(11));
            } else {
                renderer->copyImageRectFrom({rect.x, rect.y},
                                            {u16(9), u16(11), rect.width, rect.height});
            }
        }
    }
    renderer->queue()->sync([] {});
    renderer.reset();
    fuzz::fuzzMainQueue().runPending();
    return 0;
}
