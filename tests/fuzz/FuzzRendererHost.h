// The view behind a fuzzed renderer: it holds the renderer to what it promises its host and
// aborts when it breaks a promise (a call off the main queue, a snapshot of a grid that is
// not the newest, a tile outside the grid, an image whose size is not its tile's), instead
// of putting the tiles together into a screen as the headless host does: the composing is
// no business of the renderer, and costs more than a small input's whole session.
#pragma once

#include <cstdlib>

#include "platform/dispatch/DispatchQueue.h"
#include "velmora/render/VncQuartzTiledLayerRendererHostViewDelegate.h"

namespace fuzz {

class FuzzRendererHost final : public velmora::VncQuartzTiledLayerRendererHostViewDelegate {
  public:
    void rendererUpdatedFramebufferSize(velmora::VncQuartzTiledLayerRenderer&,
                                        const velmora::VncSize&) override {
        onMainQueue();
    }
    void rendererUpdatedTileGrid(velmora::VncQuartzTiledLayerRenderer&,
                                 const velmora::VncScreenTileGrid& grid) override {
        onMainQueue();
        if (haveGrid_ && grid.generation <= grid_.generation) std::abort();
        grid_ = grid;
        haveGrid_ = true;
    }
    void rendererUpdatedTile(velmora::VncQuartzTiledLayerRenderer&,
                             const velmora::VncScreenTileSnapshot& snapshot) override {
        onMainQueue();
        if (!haveGrid_ || snapshot.gridGeneration != grid_.generation ||
            snapshot.index >= grid_.tileCount())
            std::abort();
        const velmora::VncPixelRect rect = grid_.tileRect(snapshot.index);
        if (snapshot.rectPx != rect || !snapshot.image ||
            snapshot.image->width() != uint64_t(rect.width) ||
            snapshot.image->height() != uint64_t(rect.height))
            std::abort();
        // The image's last pixel: a short buffer is out of bounds here.
        const auto& image = *snapshot.image;
        if ((image.pixel(image.width() - 1, image.height() - 1) >> 24) != 0xFF) std::abort();
    }
    void rendererUpdatedCursorImage(velmora::VncQuartzTiledLayerRenderer&,
                                    const std::shared_ptr<const velmora::VncImage>&,
                                    const velmora::VncPixelPoint&) override {
        onMainQueue();
    }
    void rendererUpdatedCursorPosition(velmora::VncQuartzTiledLayerRenderer&,
                                       const velmora::VncPoint&) override {
        onMainQueue();
    }
    void rendererUpdatedCursorLayer(velmora::VncQuartzTiledLayerRenderer&,
                                    const velmora::VncCursorLayer&) override {
        onMainQueue();
    }

  private:
    static void onMainQueue() {
        if (!platform::DispatchQueue::isMainThread()) std::abort();
    }

    velmora::VncScreenTileGrid grid_;
    bool haveGrid_ = false;
};

}  // namespace fuzz
