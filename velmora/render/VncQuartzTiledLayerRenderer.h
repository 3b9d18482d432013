// The library's renderer: owns the remote screen's frame buffer and shows it to a host as
// tiles of 256 pixels. Decoded rectangles reach the frame buffer as decode buffers blitted on
// the rendering queue, through the direct path, or as CopyRect; each change marks the tiles
// it touches, and a due tile is copied on the rendering queue into a snapshot that goes to
// the host on the main queue. So the frame buffer is touched on "com.apple.vnc.rendering"
// only, and needs no lock.
//
// The frame buffer holds padded width × padded height pixels (each rounded up to a multiple
// of 8) in output format 0: bytes blue, green, red, and a fourth byte that is not alpha.
// Decode buffers draw on the process's decode budget.
//
// Create it with create(); the session holds it weakly as its rendering delegate.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "velmora/render/VncDecodeBudget.h"
#include "velmora/render/VncFramebufferMemory.h"
#include "velmora/render/VncLayerBasedCursorRendering.h"
#include "velmora/render/VncQuartzTiledLayerRendererHostViewDelegate.h"
#include "velmora/render/VncRenderingDelegate.h"
#include "velmora/render/VncRenderingDirectPathProvider.h"
#include "velmora/render/VncScreenTileGrid.h"
#include "velmora/render/VncScreenTileLayer.h"

namespace velmora {

class VncQuartzTiledLayerRenderer : public VncLayerBasedCursorRendering,
                                    public VncRenderingDelegate,
                                    public VncRenderingDirectPathProvider {
  public:
    static constexpr const char* kRenderingQueueLabel = "com.apple.vnc.rendering";
    static constexpr int64_t kTileSizePx = VncScreenTileGrid::kTileSizePx;

    static std::shared_ptr<VncQuartzTiledLayerRenderer> create(
        std::weak_ptr<VncQuartzTiledLayerRendererHostViewDelegate> host,
        std::shared_ptr<VncDecodeBudget> budget = VncDecodeBudget::shared());
    ~VncQuartzTiledLayerRenderer() override;

    // Lowers the largest accepted frame-buffer edge (fuzzing); at most
    // kVncFramebufferMaxDimension. Takes effect with the next screen size.
    void setMaxFramebufferDimension(int64_t dimension);

    // VncRenderingDelegate
    bool setScreenSize(const VncPixelSize& sizePx, double pixelsPerPoint,
                       const std::vector<int32_t>& supportingFormats) override;
    bool allocateBuffer(vnc_rect_buffer_descriptor& buffer, int32_t format, uint32_t width,
                        uint32_t height,
                        const std::shared_ptr<VncCancellationToken>& cancellation) override;
    void releaseBuffer(vnc_rect_buffer_descriptor& buffer) override;
    void renderAndReleaseBuffer(vnc_rect_buffer_descriptor& buffer,
                                const VncPixelRect& rect) override;
    std::shared_ptr<const VncImage> screenImage() override;
    std::shared_ptr<VncRenderingDirectPathProvider> directPathProvider() override;
    int32_t supportedPixelFormatInFormats(const std::vector<int32_t>& formats) override;
    bool wantsRegionUpdatedNotifications() const override;
    void setWantsRegionUpdatedNotifications(bool wants) override;
    void didReceiveNewCursor(const std::shared_ptr<const VncImage>& image,
                             const VncPixelPoint& centerOffset) override;
    void cursorPositionChanged(const VncPoint& position) override;
    void copyImageRectFrom(const VncPixelPoint& destination, const VncPixelRect& source) override;
    void setCursorScaling(double scaling) override;

    // VncRenderingDirectPathProvider (on queue() only)
    std::unique_ptr<VncRenderingDirectPath> directPathForRect(const VncPixelRect& rect,
                                                              int32_t format) override;
    void commitDirectPathForRect(const VncPixelRect& rect) override;
    std::shared_ptr<platform::DispatchQueue> queue() override { return renderingQueue_; }

    // Any thread.
    VncPixelSize framebufferSizePx() const;
    VncSize framebufferSizePt() const;
    double pixelsPerPoint() const;

    // Main queue: marks the tiles that `rect` (pixels) touches for redisplay.
    void invalidateRegion(const VncPixelRect& rect);

  protected:
    void cursorLayerChanged(const VncCursorLayer& layer) override;

  private:
    explicit VncQuartzTiledLayerRenderer(
        std::weak_ptr<VncQuartzTiledLayerRendererHostViewDelegate> host,
        std::shared_ptr<VncDecodeBudget> budget);
    std::shared_ptr<VncQuartzTiledLayerRenderer> self();
    std::weak_ptr<VncQuartzTiledLayerRenderer> weakSelf();

    // Rendering queue.
    bool setUpFramebuffer(const VncPixelSize& sizePx, double pixelsPerPoint);
    void setupTiles();
    vnc_framebuffer framebufferRecord() const;
    std::optional<VncScreenTileSnapshot> takeSnapshot(const VncScreenTileGrid& grid,
                                                      uint32_t index);
    void invalidateLater(const VncPixelRect& rect);
    bool redrawsToComeCoverLocked(const VncPixelRect& rect) const;
    void takeDueSnapshots();
    static std::shared_ptr<const VncImage> blankTile(const VncPixelRect& rect);

    // Main queue.
    void flushInvalidations();
    void installGrid(const VncScreenTileGrid& grid);
    void tileIsDue(VncScreenTileLayer& tile);
    template <typename Call>
    void tellHost(Call call);

    const std::weak_ptr<VncQuartzTiledLayerRendererHostViewDelegate> host_;
    const std::shared_ptr<VncDecodeBudget> budget_;
    const std::shared_ptr<platform::DispatchQueue> renderingQueue_;

    // Read anywhere, written on the rendering queue.
    mutable std::mutex sizeMutex_;
    VncPixelSize userSize_;
    VncPixelSize paddedSize_;
    double pxPerPt_ = 1.0;
    int64_t maxDimension_ = kVncFramebufferMaxDimension;

    // Rendering queue only.
    std::shared_ptr<VncFramebufferMemory> framebuffer_;
    int64_t currentSurfaceType_ = kVncScreenViewQuartzSurface32bpp;
    uint64_t gridGeneration_ = 0;
    // Nothing was drawn into the frame buffer since it was made, so its memory is all zero:
    // its snapshots are the shared black tiles of blankTile(), not copies.
    bool framebufferBlank_ = false;
    // The memory of snapshots the host let go, for the next ones, of this session or a later
    // one: fresh memory costs a page fault every 4 KiB.
    const std::shared_ptr<VncImage::Pool> snapshotPixels_ = VncImage::Pool::shared();

    // Changed regions not yet told to the main queue, in order: one hand-over for all the
    // rectangles drawn before the main queue gets to them, posted straight to the main
    // queue so that no rendering-queue task stands between two slices of decoding.
    std::mutex invalidationsMutex_;
    std::vector<VncPixelRect> pendingInvalidations_;
    // The main queue's tiles as the rendering queue sees them (written on the main queue):
    // the grid it shows and, per tile, whether its redraw is already set for later. A region
    // that touches only such tiles needs no hand-over, since that redraw takes the tile's
    // pixels as they are then; so a session that keeps drawing wakes the main queue a few
    // times per redraw interval, not for every rectangle.
    VncScreenTileGrid shownGrid_;
    std::vector<uint8_t> redrawSetForLater_;
    // Tiles due for a snapshot, taken in one rendering-queue task for all that fell due
    // before it runs.
    struct DueTile {
        VncScreenTileGrid grid;
        uint32_t index = 0;
    };
    std::mutex dueTilesMutex_;
    std::vector<DueTile> dueTiles_;

    // Main queue only.
    VncScreenTileGrid grid_;
    std::vector<std::shared_ptr<VncScreenTileLayer>> tileLayers_;
};

}  // namespace velmora
