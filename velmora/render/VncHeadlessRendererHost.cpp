/*
 * Folds the renderer's callbacks into state that other threads can read back, with one mutex
 * around each callback and accessor. A tile grid has to come first: it sizes the per-tile counts
 * and the black screen image into which later snapshots are copied. Snapshots of another grid
 * generation are dropped uncounted. Size and cursor values simply replace the previous ones.
 */
#include "velmora/render/VncHeadlessRendererHost.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace velmora {

void VncHeadlessRendererHost::rendererUpdatedFramebufferSize(VncQuartzTiledLayerRenderer&,
                                                             const VncSize& sizePt) {
    std::lock_guard lock(mutex_);
    sizePt_ = sizePt;
}

void VncHeadlessRendererHost::rendererUpdatedTileGrid(VncQuartzTiledLayerRenderer&,
                                                      const VncScreenTileGrid& grid) {
    std::lock_guard lock(mutex_);
    grid_ = grid;
    ++gridCount_;
    snapshots_.assign(grid.tileCount(), 0);
    // Nothing else owns the old screen, so its pixels return to the shared pool before the new one
    // asks for memory and can serve a grid of the same pixel count. An empty grid also leaves no
    // stale screen behind.
    screen_.reset();
    if (!composeScreen_ || grid.sizePx.isEmpty()) return;
    screen_ = VncImage::createForOverwrite(static_cast<uint32_t>(grid.sizePx.width),
                                           static_cast<uint32_t>(grid.sizePx.height),
                                           VncImage::Format::RGB32, VncImage::Pool::shared());
    if (!screen_) return;
    // Memory from the pool may still hold an earlier image, so every row is painted opaque black.
    for (uint32_t y = 0; y < screen_->height(); ++y)
        std::fill_n(screen_->scanLine(y), screen_->width(), 0xFF000000u);
}

void VncHeadlessRendererHost::rendererUpdatedTile(VncQuartzTiledLayerRenderer&,
                                                  const VncScreenTileSnapshot& snapshot) {
    std::lock_guard lock(mutex_);
    if (snapshot.gridGeneration != grid_.generation || snapshot.index >= snapshots_.size()) return;
    // Counted ahead of the checks below, so a snapshot without an image, or one for a host that
    // composes no screen, counts as well.
    ++snapshots_[snapshot.index];
    const auto& r = snapshot.rectPx;
    // memcpy checks no bounds: the tile must lie inside the screen and its image must have exactly
    // the rectangle's size.
    if (!screen_ || !snapshot.image ||
        !VncPixelRect{0, 0, screen_->width(), screen_->height()}.contains(r) ||
        snapshot.image->width() != r.width || snapshot.image->height() != r.height)
        return;
    // Row by row, as the screen's rows may be longer than the tile's. scanLine() points to 32-bit
    // pixels, so r.x counts pixels: with r at (256, 64), row 2 lands in screen row 66 at byte
    // 1024.
    for (uint32_t row = 0; row < snapshot.image->height(); ++row)
        std::memcpy(screen_->scanLine(static_cast<uint32_t>(r.y + row)) + r.x,
                    snapshot.image->scanLine(row), snapshot.image->bytesPerLine());
}

void VncHeadlessRendererHost::rendererUpdatedCursorImage(
    VncQuartzTiledLayerRenderer&, const std::shared_ptr<const VncImage>& image,
    const VncPixelPoint& centerOffset) {
    std::lock_guard lock(mutex_);
    cursorImage_ = image;
    cursorHotSpot_ = centerOffset;
}

void VncHeadlessRendererHost::rendererUpdatedCursorPosition(VncQuartzTiledLayerRenderer&,
                                                            const VncPoint& position) {
    std::lock_guard lock(mutex_);
    cursorPosition_ = position;
}

void VncHeadlessRendererHost::rendererUpdatedCursorLayer(VncQuartzTiledLayerRenderer&,
                                                         const VncCursorLayer& layer) {
    std::lock_guard lock(mutex_);
    cursorLayer_ = layer;
}

std::shared_ptr<VncImage> VncHeadlessRendererHost::screenImage() const {
    std::lock_guard lock(mutex_);
    if (!screen_) return nullptr;
    // Copied under the lock into pixels of the caller's own, which later tiles do not change.
    auto copy = VncImage::createForOverwrite(screen_->width(), screen_->height(),
                                             screen_->format(), VncImage::Pool::shared());
    if (copy) std::memcpy(copy->bits(), screen_->bits(), screen_->byteCount());
    return copy;
}

VncSize VncHeadlessRendererHost::framebufferSizePt() const {
    std::lock_guard lock(mutex_);
    return sizePt_;
}

VncScreenTileGrid VncHeadlessRendererHost::grid() const {
    std::lock_guard lock(mutex_);
    return grid_;
}

uint64_t VncHeadlessRendererHost::snapshotCount() const {
    std::lock_guard lock(mutex_);
    // The start value sets the type of the sum; a plain 0 would add up in int.
    return std::accumulate(snapshots_.begin(), snapshots_.end(), uint64_t(0));
}

uint64_t VncHeadlessRendererHost::snapshotCount(uint32_t tileIndex) const {
    std::lock_guard lock(mutex_);
    return tileIndex < snapshots_.size() ? snapshots_[tileIndex] : 0;
}

uint64_t VncHeadlessRendererHost::gridCount() const {
    std::lock_guard lock(mutex_);
    return gridCount_;
}

void VncHeadlessRendererHost::resetCounts() {
    std::lock_guard lock(mutex_);
    // Zeroed in place, not cleared: without an entry per tile, rendererUpdatedTile() would drop
    // the current grid's snapshots.
    std::fill(snapshots_.begin(), snapshots_.end(), 0);
    gridCount_ = 0;
}

std::shared_ptr<const VncImage> VncHeadlessRendererHost::cursorImage() const {
    std::lock_guard lock(mutex_);
    return cursorImage_;
}

VncPixelPoint VncHeadlessRendererHost::cursorHotSpot() const {
    std::lock_guard lock(mutex_);
    return cursorHotSpot_;
}

std::optional<VncPoint> VncHeadlessRendererHost::cursorPosition() const {
    std::lock_guard lock(mutex_);
    return cursorPosition_;
}

std::optional<VncCursorLayer> VncHeadlessRendererHost::cursorLayer() const {
    std::lock_guard lock(mutex_);
    return cursorLayer_;
}

}  // namespace velmora
