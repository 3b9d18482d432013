// What the renderer tells the view that hosts it: the screen's size, its tile grid and the
// tiles' pixels, and the remote cursor. Every call arrives on the main queue, in the order
// the changes happened; none is made inline from a renderer call. Held weakly.
//
// A host keeps the tile images it is given (each is its own copy) and draws tile i at
// grid.tileFrame(i), scaled as it likes. A new grid replaces the old one and is followed by
// a snapshot of every tile (for a host that shows tiles); snapshots of an older grid never
// arrive after a newer grid.
#pragma once

#include <memory>

#include "velmora/render/VncGeometry.h"
#include "velmora/render/VncImage.h"
#include "velmora/render/VncLayerBasedCursorRendering.h"
#include "velmora/render/VncScreenTileGrid.h"

namespace velmora {

class VncQuartzTiledLayerRenderer;

class VncQuartzTiledLayerRendererHostViewDelegate {
  public:
    virtual ~VncQuartzTiledLayerRendererHostViewDelegate() = default;

    // The screen's size in points (0 × 0 without a frame buffer).
    virtual void rendererUpdatedFramebufferSize(VncQuartzTiledLayerRenderer& renderer,
                                                const VncSize& sizePt) {
        (void)renderer, (void)sizePt;
    }
    // A new tile set-up (size or pixels per point changed).
    virtual void rendererUpdatedTileGrid(VncQuartzTiledLayerRenderer& renderer,
                                         const VncScreenTileGrid& grid) {
        (void)renderer, (void)grid;
    }
    // Whether the host puts tiles on a screen. One that never does (a tool without a window)
    // gets no snapshots, so the renderer copies no tile for it: tiles that are never shown
    // are never drawn.
    virtual bool rendererHostShowsTiles() const { return true; }
    // New pixels of one tile.
    virtual void rendererUpdatedTile(VncQuartzTiledLayerRenderer& renderer,
                                     const VncScreenTileSnapshot& snapshot) {
        (void)renderer, (void)snapshot;
    }
    // A new remote cursor: the image (ARGB32 or premultiplied) and its hot spot in pixels.
    virtual void rendererUpdatedCursorImage(VncQuartzTiledLayerRenderer& renderer,
                                            const std::shared_ptr<const VncImage>& image,
                                            const VncPixelPoint& centerOffset) {
        (void)renderer, (void)image, (void)centerOffset;
    }
    // The remote pointer's position in points.
    virtual void rendererUpdatedCursorPosition(VncQuartzTiledLayerRenderer& renderer,
                                               const VncPoint& position) {
        (void)renderer, (void)position;
    }
    // The cursor layer over the tiles (hidden unless the renderer shows it).
    virtual void rendererUpdatedCursorLayer(VncQuartzTiledLayerRenderer& renderer,
                                            const VncCursorLayer& layer) {
        (void)renderer, (void)layer;
    }
};

}  // namespace velmora
