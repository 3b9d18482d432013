/*
 * Turns rectangle copies into quads and packs them into a command's rect arrays. A codec first
 * builds a quad, which is refused if it does not fit, and then appends it. Appending looks only at
 * the command's last array and asks the accumulator for another when that one has no room.
 */
#include "velmora/render/VncRectRenderingCommandAccumulator.h"

#include <limits>

namespace velmora {

std::optional<VncQuad> VncQuadForRect(int64_t dstX, int64_t dstY, int64_t srcX, int64_t srcY,
                                      int64_t width, int64_t height) {
    constexpr int64_t lo = std::numeric_limits<int16_t>::min();
    constexpr int64_t hi = std::numeric_limits<int16_t>::max();
    // Far edges are tested as well as origins, in 64 bits, so the narrowing below loses nothing:
    // dstX 32000 with width 800 reaches 32800, above 32767, and gives no quad.
    for (int64_t value :
         {dstX, dstY, srcX, srcY, dstX + width, dstY + height, srcX + width, srcY + height}) {
        if (value < lo || value > hi) return std::nullopt;
    }
    if (width < 0 || height < 0) return std::nullopt;
    auto s = [](int64_t v) { return static_cast<int16_t>(v); };
    VncQuad quad;
    const int16_t corners[4][4] = {
        {s(dstX), s(dstY), s(srcX), s(srcY)},
        {s(dstX + width), s(dstY), s(srcX + width), s(srcY)},
        {s(dstX), s(dstY + height), s(srcX), s(srcY + height)},
        {s(dstX + width), s(dstY + height), s(srcX + width), s(srcY + height)},
    };
    for (int corner = 0; corner < 4; ++corner)
        for (int i = 0; i < 4; ++i) quad.v[corner * 4 + i] = corners[corner][i];
    return quad;
}

bool VncAppendQuad(VncRectRenderingCommandAccumulator& accumulator,
                   VncRectRenderingCommand& command, const VncQuad& quad) {
    auto lastIsFull = [&] {
        const VncRectArray& last = command.rect_arrays[command.rect_array_count - 1];
        return last.quads == nullptr || last.count >= last.capacity;
    };
    // The count and pointer tests must come first, because lastIsFull indexes rect_array_count -
    // 1, which would wrap at zero.
    if (command.rect_array_count == 0 || command.rect_arrays == nullptr || lastIsFull()) {
        if (!accumulator.newRectArrayForCommand(&command)) return false;
        // Success alone is not enough: the new last array must have storage and room before a quad
        // is written.
        if (command.rect_array_count == 0 || command.rect_arrays == nullptr || lastIsFull())
            return false;
    }
    VncRectArray& last = command.rect_arrays[command.rect_array_count - 1];
    last.quads[last.count++] = quad;
    return true;
}

}  // namespace velmora
