/*
 * Sets up and resizes the reference state, and compares its expected pixels with a given frame
 * buffer. The constructor loads the default quantisation tables and then takes the same two resize
 * steps as apply, one for the tile map and one for the pixels.
 */
#include "tests/support/adaptive/AdaptiveModel.h"

#include <cstdio>

namespace adaptivetest {

AdaptiveModel::AdaptiveModel(uint32_t w, uint32_t h, uint32_t aw, uint32_t ah)
    : cache(kTileCacheSize) {
    for (int i = 0; i < 64; ++i) {
        quantLuma[i] = defaultLumaQuantisation()[i];
        quantChroma[i] = defaultChromaQuantisation()[i];
    }
    setFramebufferSize(w, h);
    resizeArea(aw, ah);
    // Drops the counts of the two calls above, so that only later resizes count.
    resizeCount = 0;
}

void AdaptiveModel::setFramebufferSize(uint32_t w, uint32_t h) {
    const uint32_t nx = (w + 7) / 8, ny = (h + 7) / 8;
    // When the box counts stay, width and height keep their old values too: 1020 and 1024 both
    // give 128 columns.
    if (nx == tilesX && ny == tilesY) return;
    tilesX = nx;
    tilesY = ny;
    tiles = nx * ny;
    // Entries are kept by index, not by box: going from 2 to 3 columns, entry 2 changes from
    // column 0, row 1 to column 2, row 0.
    map.resize(tiles);  // new entries start reset; kept ones keep their contents
    width = w;
    height = h;
    ++resizeCount;
}

void AdaptiveModel::resizeArea(uint32_t aw, uint32_t ah) {
    areaWidth = aw;
    areaHeight = ah;
    pixels.assign(static_cast<size_t>(aw) * ah, 0);
    ++resizeCount;
}

void AdaptiveModel::apply(const FramebufferResize& r) {
    setFramebufferSize(r.width, r.height);
    resizeArea(r.areaWidth, r.areaHeight);
}

std::string AdaptiveModel::firstDifference(const uint32_t* fb, size_t stride) const {
    size_t differences = 0;
    std::string first;
    for (uint32_t y = 0; y < areaHeight; ++y) {
        for (uint32_t x = 0; x < areaWidth; ++x) {
            const uint32_t got = fb[y * stride + x], expected = pixel(x, y);
            if (got == expected) continue;
            if (differences++ == 0) {
                char text[96];
                std::snprintf(text, sizeof text, "pixel (%u, %u): expected 0x%08X, got 0x%08X", x,
                              y, expected, got);
                first = text;
            }
        }
    }
    if (differences > 1) first += " (" + std::to_string(differences) + " pixels differ)";
    return first;
}

}  // namespace adaptivetest
