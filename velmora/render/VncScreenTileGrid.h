// The renderer's tiles as the host sees them: a grid of square tiles of 256 pixels over the
// screen (the last column and row cut to the screen), and the snapshot of one tile's pixels.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "velmora/render/VncGeometry.h"
#include "velmora/render/VncImage.h"

namespace velmora {

struct VncScreenTileGrid {
    static constexpr int64_t kTileSizePx = 256;

    uint64_t generation = 0;  // a new one for every set-up of the tiles
    VncPixelSize sizePx;      // the screen
    double pixelsPerPoint = 1.0;
    uint32_t columns = 0;
    uint32_t rows = 0;

    static VncScreenTileGrid forScreen(uint64_t generation, VncPixelSize sizePx,
                                       double pixelsPerPoint) {
        VncScreenTileGrid grid;
        grid.generation = generation;
        grid.sizePx = sizePx;
        grid.pixelsPerPoint = pixelsPerPoint;
        if (!sizePx.isEmpty()) {
            grid.columns = static_cast<uint32_t>((sizePx.width + kTileSizePx - 1) / kTileSizePx);
            grid.rows = static_cast<uint32_t>((sizePx.height + kTileSizePx - 1) / kTileSizePx);
        }
        return grid;
    }

    uint32_t tileCount() const { return columns * rows; }
    // The columns and rows of tiles that `rect` touches, half-open; not cut to any grid
    // (coordinates below 0 count as 0).
    struct TileSpan {
        int64_t firstColumn, endColumn, firstRow, endRow;
    };
    static TileSpan tilesTouching(const VncPixelRect& rect) {
        const int64_t t = kTileSizePx;
        return {std::max<int64_t>(rect.x, 0) / t, (rect.maxX() + t - 1) / t,
                std::max<int64_t>(rect.y, 0) / t, (rect.maxY() + t - 1) / t};
    }
    // The tile's pixels: its square cut to the screen.
    VncPixelRect tileRect(uint32_t index) const {
        if (columns == 0 || index >= tileCount()) return {};
        const int64_t column = index % columns, row = index / columns;
        return VncPixelRect{column * kTileSizePx, row * kTileSizePx, kTileSizePx, kTileSizePx}
            .intersection({0, 0, sizePx.width, sizePx.height});
    }
    // The tile's place in points, y running down like the frame buffer.
    VncRect tileFrame(uint32_t index) const {
        const VncPixelRect r = tileRect(index);
        const double p = pixelsPerPoint;
        return {r.x / p, r.y / p, r.width / p, r.height / p};
    }
    VncSize sizePt() const {
        return {sizePx.width / pixelsPerPoint, sizePx.height / pixelsPerPoint};
    }
};

// A copy of one tile's pixels (RGB32, top byte 0xFF), the only copy of the frame buffer the
// host gets.
struct VncScreenTileSnapshot {
    uint64_t gridGeneration = 0;
    uint32_t index = 0;
    VncPixelRect rectPx;
    VncRect framePt;
    std::shared_ptr<const VncImage> image;
};

}  // namespace velmora
