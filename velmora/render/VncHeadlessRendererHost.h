// A host without a window, for tests, benchmarks and command-line tools: it puts the tile
// snapshots together into one screen image and keeps what it heard of the cursor. Its
// callbacks run on the main queue; its accessors may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "velmora/render/VncQuartzTiledLayerRendererHostViewDelegate.h"

namespace velmora {

class VncHeadlessRendererHost : public VncQuartzTiledLayerRendererHostViewDelegate {
  public:
    // Without `composeScreen` the host shows no tiles and screenImage() is null: for a tool
    // that never looks at the host's screen, which then costs no image of the screen's size
    // and no copy of any tile (the renderer's own screenImage() still has every pixel).
    explicit VncHeadlessRendererHost(bool composeScreen = true) : composeScreen_(composeScreen) {}

    bool rendererHostShowsTiles() const override { return composeScreen_; }

    void rendererUpdatedFramebufferSize(VncQuartzTiledLayerRenderer& renderer,
                                        const VncSize& sizePt) override;
    void rendererUpdatedTileGrid(VncQuartzTiledLayerRenderer& renderer,
                                 const VncScreenTileGrid& grid) override;
    void rendererUpdatedTile(VncQuartzTiledLayerRenderer& renderer,
                             const VncScreenTileSnapshot& snapshot) override;
    void rendererUpdatedCursorImage(VncQuartzTiledLayerRenderer& renderer,
                                    const std::shared_ptr<const VncImage>& image,
                                    const VncPixelPoint& centerOffset) override;
    void rendererUpdatedCursorPosition(VncQuartzTiledLayerRenderer& renderer,
                                       const VncPoint& position) override;
    void rendererUpdatedCursorLayer(VncQuartzTiledLayerRenderer& renderer,
                                    const VncCursorLayer& layer) override;

    // A copy of the screen as the host shows it (black where no snapshot came yet); null
    // without a screen.
    std::shared_ptr<VncImage> screenImage() const;
    VncSize framebufferSizePt() const;
    VncScreenTileGrid grid() const;
    // Snapshots received since the last grid, in all and per tile.
    uint64_t snapshotCount() const;
    uint64_t snapshotCount(uint32_t tileIndex) const;
    uint64_t gridCount() const;
    void resetCounts();

    std::shared_ptr<const VncImage> cursorImage() const;
    VncPixelPoint cursorHotSpot() const;
    std::optional<VncPoint> cursorPosition() const;
    std::optional<VncCursorLayer> cursorLayer() const;

  private:
    const bool composeScreen_;
    mutable std::mutex mutex_;
    VncSize sizePt_;
    VncScreenTileGrid grid_;
    std::shared_ptr<VncImage> screen_;
    std::vector<uint64_t> snapshots_;
    uint64_t gridCount_ = 0;
    std::shared_ptr<const VncImage> cursorImage_;
    VncPixelPoint cursorHotSpot_;
    std::optional<VncPoint> cursorPosition_;
    std::optional<VncCursorLayer> cursorLayer_;
};

}  // namespace velmora
