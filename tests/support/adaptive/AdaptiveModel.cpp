#include "tests/support/adaptive/AdaptiveModel.h"

namespace adaptivetest {

AdaptiveModel::AdaptiveModel(uint32_t w, uint32_t h, uint32_t aw, uint32_t ah)
    : cache(kTileCacheSize) {
    for (int i = 0; i < 64; ++i) {
        quantLuma[i] = defaultLumaQuantisation()[i];
        quantChroma[i] = defaultChromaQuantisation()[i];
    }
    setFramebufferSize(w, h);
    resizeArea(aw, ah);
    resizeCount = 0;
}

void AdaptiveModel::setFramebufferSize(uint32_t w, uint32_t h) {
    const uint32_t nx = (w + 7) / 8, ny = (h + 7) / 8;
    if (nx == tilesX && ny == tilesY) return;
    tilesX = nx;
    tilesY = ny;
    tiles = nx * ny;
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

}  // namespace adaptivetest
