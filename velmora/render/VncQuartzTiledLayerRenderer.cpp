/*
 * Keeps the remote screen in one frame buffer and hands the host image copies of its tiles.
 * Decoded buffers and copies are drawn on the serial rendering queue; the touched rectangles cross
 * to the main queue, which marks tiles for display. A tile that falls due queues its snapshot back
 * on the rendering queue, and the result returns to the host on the main queue. Grid generations
 * link the two sides, so that snapshots of an outdated layout are dropped. Mutexes guard the
 * sizes, the due tiles and the invalidations, which both sides use.
 */
#include "velmora/render/VncQuartzTiledLayerRenderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "velmora/codecs/VncCodecLog.h"
#include "velmora/codecs/VncPixelFormat.h"
#include "velmora/codecs/VncSingleFramebufferDirectPath.h"
#include "velmora/render/VncFramebufferDrawing.h"

namespace velmora {

namespace {

int64_t paddedToMultipleOf8(int64_t value) {
    // Rounds up by adding 7 and clearing the low three bits: 1366 gives 1373 and then 1368, while
    // 1920 stays as it is.
    return (value + 7) & ~int64_t(7);
}

// A snapshot task copies tiles of at most this many bytes, so that decoding waits behind it
// for a millisecond at most; the rest follow in a task of their own.
constexpr uint64_t kSnapshotBytesPerTask = 4 << 20;

// The pixels of one row of the frame buffer as a snapshot holds them: the fourth byte, which
// the frame buffer leaves as the server sent it, becomes opaque. Four at a time.
void copyRowOpaque(uint32_t* dst, const uint8_t* src, uint64_t count) {
    using Quad = uint32_t __attribute__((vector_size(16)));
    const Quad opaque = {0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u};
    uint64_t i = 0;
    for (; i + 4 <= count; i += 4) {
        Quad quad;
        // memcpy makes no demand on the alignment of either side, since a tile's row can start at
        // any pixel of the frame buffer.
        std::memcpy(&quad, src + i * 4, sizeof quad);
        quad |= opaque;
        std::memcpy(dst + i, &quad, sizeof quad);
    }
    // The one to three pixels left over when the count is no multiple of four: of 1366 pixels,
    // 1364 went through the loop above.
    for (; i < count; ++i) {
        uint32_t pixel;
        std::memcpy(&pixel, src + i * 4, sizeof pixel);
        dst[i] = pixel | 0xFF000000u;
    }
}

// Copies `rect` of the frame buffer into a new RGB32 image, with memory from `pool` if given.
std::shared_ptr<VncImage> copyRegion(const vnc_framebuffer& fb, const VncPixelRect& rect,
                                     const std::shared_ptr<VncImage::Pool>& pool = nullptr) {
    // Checked before any address is formed from the rectangle. The limit is the padded size, not
    // the visible one, and the row copy below handles only four-byte pixels.
    if (rect.isEmpty() || !fb.paddedBounds().contains(rect) || fb.bytesPerPixel() != 4)
        return nullptr;
    auto image = VncImage::createForOverwrite(static_cast<uint32_t>(rect.width),
                                              static_cast<uint32_t>(rect.height),
                                              VncImage::Format::RGB32, pool);
    if (!image) return nullptr;
    const uint64_t stride = fb.bytesPerRow();
    // The frame buffer's rows are a full stride apart while the image is only as wide as the
    // rectangle, hence a copy per row. Each pixel of the image gets written, as memory created for
    // overwriting requires.
    for (uint32_t row = 0; row < image->height(); ++row)
        copyRowOpaque(image->scanLine(row), fb.buffer + (rect.y + row) * stride + rect.x * 4,
                      image->width());
    return image;
}

}  // namespace

std::shared_ptr<VncQuartzTiledLayerRenderer> VncQuartzTiledLayerRenderer::create(
    std::weak_ptr<VncQuartzTiledLayerRendererHostViewDelegate> host,
    std::shared_ptr<VncDecodeBudget> budget) {
    // The renderer has to be owned by a shared_ptr before it is used: self() and weakSelf() depend
    // on that ownership, and so does each task that is queued with a weak pointer.
    return std::shared_ptr<VncQuartzTiledLayerRenderer>(
        new VncQuartzTiledLayerRenderer(std::move(host), std::move(budget)));
}

// Without a budget from the caller, decode buffers are drawn from the one that
// VncDecodeBudget::shared() returns.
VncQuartzTiledLayerRenderer::VncQuartzTiledLayerRenderer(
    std::weak_ptr<VncQuartzTiledLayerRendererHostViewDelegate> host,
    std::shared_ptr<VncDecodeBudget> budget)
    : host_(std::move(host)),
      budget_(budget ? std::move(budget) : VncDecodeBudget::shared()),
      renderingQueue_(platform::DispatchQueue::serial(kRenderingQueueLabel)) {
    // renderAndReleaseBuffer gives decode memory back in tasks on this queue. A wait for memory
    // here would hold up the very tasks that could end it.
    VncDecodeBudget::markQueueThatMustNotWait(*renderingQueue_);
    // The decoding session writes the frame buffer in its syncs onto this queue: the tile
    // snapshots that fall due meanwhile are taken right after, on its thread, where the
    // pixels are in cache, and the session never waits for a pool thread to copy them.
    renderingQueue_->setSyncCallersRunQueuedTasks(true);
}

VncQuartzTiledLayerRenderer::~VncQuartzTiledLayerRenderer() = default;

std::shared_ptr<VncQuartzTiledLayerRenderer> VncQuartzTiledLayerRenderer::self() {
    return std::static_pointer_cast<VncQuartzTiledLayerRenderer>(shared_from_this());
}

std::weak_ptr<VncQuartzTiledLayerRenderer> VncQuartzTiledLayerRenderer::weakSelf() {
    // Goes through lock() so that an object without a living owner yields an empty pointer, where
    // shared_from_this() would throw. A task holding an empty pointer simply does nothing.
    return std::static_pointer_cast<VncQuartzTiledLayerRenderer>(weak_from_this().lock());
}

// Runs `call` on the main queue if both the renderer and the host still exist by then; a pending
// task keeps neither alive. The call runs after the caller may have returned, so it must capture
// what it needs by value.
template <typename Call>
void VncQuartzTiledLayerRenderer::tellHost(Call call) {
    std::weak_ptr<VncQuartzTiledLayerRenderer> weak = weakSelf();
    platform::DispatchQueue::main()->async([weak, call = std::move(call)] {
        auto renderer = weak.lock();
        if (!renderer) return;
        if (auto host = renderer->host_.lock()) call(*host, *renderer);
    });
}

void VncQuartzTiledLayerRenderer::setMaxFramebufferDimension(int64_t dimension) {
    std::lock_guard lock(sizeMutex_);
    // At least 1, so that the limit can't shut out every size. A frame buffer that exists already
    // is left alone; the new limit counts from the next setScreenSize or allocateBuffer.
    maxDimension_ = std::clamp<int64_t>(dimension, 1, kVncFramebufferMaxDimension);
}

// Configuration -----------------------------------------------------------------------------

bool VncQuartzTiledLayerRenderer::setScreenSize(const VncPixelSize& sizePx, double pixelsPerPoint,
                                                const std::vector<int32_t>&) {
    // Sizes in points are pixels divided by this value, so zero, negative, infinite and NaN values
    // are replaced before anything is computed.
    if (!(std::isfinite(pixelsPerPoint) && pixelsPerPoint > 0)) pixelsPerPoint = 1.0;
    bool ok = true;
    // Waiting puts the change between two drawing tasks and lets the lambda refer to locals. On
    // return the memory is settled, but the host hears of the size and the grid later, on the main
    // queue.
    renderingQueue_->sync([&] { ok = setUpFramebuffer(sizePx, pixelsPerPoint); });
    return ok;
}

// Rendering queue only, because framebuffer_ is replaced here without a lock. Ends in one of three
// ways: the memory is kept, it is replaced, or there is none and the size is zero. Unless nothing
// changed at all, the new sizes are stored and then announced.
bool VncQuartzTiledLayerRenderer::setUpFramebuffer(const VncPixelSize& requested, double p) {
    const VncPixelSize size{std::max<int64_t>(requested.width, 0),
                            std::max<int64_t>(requested.height, 0)};
    int64_t maxDimension;
    VncPixelSize oldUser;
    double oldP;
    {
        std::lock_guard lock(sizeMutex_);
        maxDimension = maxDimension_;
        oldUser = userSize_;
        oldP = pxPerPt_;
    }
    // All three values change under one lock, so a reader never pairs the new size with the old
    // pixels per point.
    auto store = [&](VncPixelSize user, VncPixelSize padded) {
        std::lock_guard lock(sizeMutex_);
        userSize_ = user;
        paddedSize_ = padded;
        pxPerPt_ = p;
    };
    // Must follow store(), since setupTiles() reads the size back from the members. The size is
    // queued for the main queue ahead of the grid, so the host learns them in that order. At 2
    // pixels per point, 2880 pixels are announced as 1440 points.
    auto announce = [&](VncPixelSize user) {
        const VncSize sizePt{user.width / p, user.height / p};
        tellHost([sizePt](auto& host, auto& renderer) {
            host.rendererUpdatedFramebufferSize(renderer, sizePt);
        });
        setupTiles();
    };

    if (size.width > maxDimension || size.height > maxDimension) {
        VncCodecLog(
            kVncLogError,
            "VncQuartzTiledLayerRenderer setScreenSize: %lldx%lld exceeds the limit of %lld",
            (long long)size.width, (long long)size.height, (long long)maxDimension);
        // A refused size also ends the previous screen: memory, size and tiles all go, so nothing
        // is left that belongs to neither the old nor the new request.
        framebuffer_.reset();
        store({}, {});
        announce({});
        return false;
    }
    const VncPixelSize padded{paddedToMultipleOf8(size.width), paddedToMultipleOf8(size.height)};
    // The padded sizes are compared, so a change from 1366 to 1367 pixels keeps the memory and its
    // contents, both being padded to 1368.
    const bool sameMemory = framebuffer_ && int64_t(framebuffer_->paddedWidth()) == padded.width &&
                            int64_t(framebuffer_->paddedHeight()) == padded.height;
    // The second case is an empty request when there was no screen before: there is no memory to
    // make or to drop.
    if (sameMemory || (!framebuffer_ && padded.isEmpty() && oldUser.isEmpty())) {
        if (size == oldUser && p == oldP) return true;
        // Same memory: only the visible size or the pixels per point changed.
        store(size, padded);
        announce(size);
        return true;
    }

    framebuffer_.reset();  // unmaps once no direct path holds it any more
    bool ok = true;
    // An empty size is no failure. framebuffer_ stays null and setupTiles() then builds its grid
    // for an empty screen.
    if (!padded.isEmpty()) {
        std::string error;
        framebuffer_ = VncFramebufferMemory::create(padded.width, padded.height, 4, &error);
        // New memory is all zero, so snapshots can use shared black tiles until something is
        // drawn. Whatever may write to the frame buffer has to clear this flag, or its pixels
        // would not show.
        framebufferBlank_ = framebuffer_ != nullptr;
        if (!framebuffer_) {
            VncCodecLog(kVncLogError, "framebuffer mmap failed: %s", error.c_str());
            ok = false;
        } else {
            VncCodecLog(kVncLogDebug, "FB: %p, data: %p", (void*)framebuffer_->bytes(),
                        (void*)framebuffer_.get());
        }
    }
    if (ok) {
        store(size, padded);
        announce(size);
    } else {
        // The stored size goes to zero with the memory, so that the size getters don't describe a
        // frame buffer that could not be made.
        store({}, {});
        announce({});
    }
    return ok;
}

void VncQuartzTiledLayerRenderer::setupTiles() {
    VncPixelSize user;
    double p;
    {
        std::lock_guard lock(sizeMutex_);
        user = framebuffer_ ? userSize_ : VncPixelSize{};
        p = pxPerPt_;
    }
    // The generation goes up at once on the rendering queue, while the main queue keeps the old
    // grid until installGrid() runs. In between, takeSnapshot() refuses tiles of the old grid and
    // redrawsToComeCoverLocked() answers false.
    const auto grid = VncScreenTileGrid::forScreen(++gridGeneration_, user, p);
    std::weak_ptr<VncQuartzTiledLayerRenderer> weak = weakSelf();
    platform::DispatchQueue::main()->async([weak, grid] {
        if (auto renderer = weak.lock()) renderer->installGrid(grid);
    });
}

void VncQuartzTiledLayerRenderer::installGrid(const VncScreenTileGrid& grid) {
    // Main queue. Set before the tiles are displayed, because tileIsDue() stores a copy of grid_
    // with each request.
    grid_ = grid;
    const uint32_t count = grid.tileCount();
    std::weak_ptr<VncQuartzTiledLayerRenderer> weak = weakSelf();
    // Layers from the last grid are used again and only the missing ones are made. The callback
    // holds the renderer weakly: the renderer owns the layers, and a strong pointer would keep
    // both alive for good.
    while (tileLayers_.size() < count) {
        tileLayers_.push_back(std::make_shared<VncScreenTileLayer>([weak](VncScreenTileLayer& t) {
            if (auto renderer = weak.lock()) renderer->tileIsDue(t);
        }));
    }
    tileLayers_.resize(count);
    {
        // The grid and its flags change together, as the rendering queue reads them as a pair. All
        // flags start at zero because no redraw is recorded for the new grid yet.
        std::lock_guard lock(invalidationsMutex_);
        shownGrid_ = grid;
        redrawSetForLater_.assign(count, 0);
    }
    // The host has to know the layout before snapshots of it arrive.
    if (auto host = host_.lock()) host->rendererUpdatedTileGrid(*this, grid);
    for (uint32_t i = 0; i < count; ++i) {
        // The index comes first, since tileIsDue() identifies the tile by it.
        tileLayers_[i]->setIndex(i);
        tileLayers_[i]->displayNow();
    }
}

void VncQuartzTiledLayerRenderer::tileIsDue(VncScreenTileLayer& tile) {
    {
        // Before the snapshot is asked for: what is drawn after it needs a hand-over again.
        std::lock_guard lock(invalidationsMutex_);
        if (tile.index() < redrawSetForLater_.size()) redrawSetForLater_[tile.index()] = 0;
    }
    // The flag above is cleared even if no snapshot follows, so later drawing on this tile is
    // still handed over.
    if (auto host = host_.lock(); !host || !host->rendererHostShowsTiles()) return;
    {
        std::lock_guard lock(dueTilesMutex_);
        // The grid travels with the index: the same index can mean another rectangle once a new
        // grid is installed.
        dueTiles_.push_back({grid_, tile.index()});
        // A list that isn't empty has a task coming, so only the request that finds it empty
        // queues one. takeDueSnapshots() keeps to this by queueing another task whenever it leaves
        // requests behind.
        if (dueTiles_.size() > 1) return;  // a task is on its way
    }
    std::weak_ptr<VncQuartzTiledLayerRenderer> weak = weakSelf();
    renderingQueue_->async([weak] {
        if (auto renderer = weak.lock()) renderer->takeDueSnapshots();
    });
}

void VncQuartzTiledLayerRenderer::takeDueSnapshots() {
    std::vector<DueTile> due;
    bool more = false;
    {
        std::lock_guard lock(dueTilesMutex_);
        uint64_t bytes = 0;
        size_t count = 0;
        // The limit is tested before a tile is added, so at least one is taken however large it
        // is, and the tile that reaches the limit still goes along. With tiles of 256 x 256
        // pixels, 262144 bytes each, sixteen make up the 4 MiB.
        while (count < dueTiles_.size() && bytes < kSnapshotBytesPerTask) {
            const VncPixelRect rect = dueTiles_[count].grid.tileRect(dueTiles_[count].index);
            bytes += uint64_t(rect.width) * uint64_t(rect.height) * 4;
            ++count;
        }
        due.assign(dueTiles_.begin(), dueTiles_.begin() + long(count));
        dueTiles_.erase(dueTiles_.begin(), dueTiles_.begin() + long(count));
        more = !dueTiles_.empty();
    }
    // The rest after whatever was queued meanwhile (a slice of decoding).
    if (more) {
        std::weak_ptr<VncQuartzTiledLayerRenderer> weak = weakSelf();
        renderingQueue_->async([weak] {
            if (auto renderer = weak.lock()) renderer->takeDueSnapshots();
        });
    }
    // The snapshots of one task reach the host in one main-queue task, not a wake-up each.
    std::vector<VncScreenTileSnapshot> snapshots;
    snapshots.reserve(due.size());
    for (const DueTile& tile : due)
        if (auto snapshot = takeSnapshot(tile.grid, tile.index))
            snapshots.push_back(std::move(*snapshot));
    if (snapshots.empty()) return;
    tellHost([snapshots = std::move(snapshots)](auto& host, VncQuartzTiledLayerRenderer& renderer) {
        // takeSnapshot() compared generations on the rendering queue, but a new grid may have been
        // installed since. grid_ belongs to the main queue, so the second check is made here.
        for (const auto& snapshot : snapshots) {
            // A newer grid on the way makes this one stale.
            if (renderer.grid_.generation != snapshot.gridGeneration) continue;
            host.rendererUpdatedTile(renderer, snapshot);
        }
    });
}

// A tile of a frame buffer that nothing was drawn into yet: opaque black, as a copy of the
// zeroed memory would be. The images never change, so every renderer of the process shares
// them (the sizes of a few screens' tiles): a new session's first snapshots are no fresh
// tile-sized fills.
std::shared_ptr<const VncImage> VncQuartzTiledLayerRenderer::blankTile(const VncPixelRect& rect) {
    if (rect.isEmpty()) return nullptr;
    constexpr size_t kSizesKept = 8;
    static std::mutex mutex;
    static std::vector<std::shared_ptr<const VncImage>> tiles;
    // Renderers have a rendering queue each, so their own serial order doesn't protect a list they
    // share.
    std::lock_guard lock(mutex);
    for (const auto& tile : tiles)
        if (int64_t(tile->width()) == rect.width && int64_t(tile->height()) == rect.height)
            return tile;
    auto image =
        VncImage::createForOverwrite(static_cast<uint32_t>(rect.width),
                                     static_cast<uint32_t>(rect.height), VncImage::Format::RGB32);
    if (!image) return nullptr;
    // Fills the whole image in one run from its first row, which relies on the rows following each
    // other without gaps.
    std::fill_n(image->scanLine(0), uint64_t(rect.width) * uint64_t(rect.height), 0xFF000000u);
    // Tiles already handed out live on through their own shared_ptr; only the list forgets them.
    // Age counts from creation, not from last use.
    if (tiles.size() >= kSizesKept) tiles.erase(tiles.begin());  // the oldest size goes
    tiles.push_back(image);
    return image;
}

std::optional<VncScreenTileSnapshot> VncQuartzTiledLayerRenderer::takeSnapshot(
    const VncScreenTileGrid& grid, uint32_t index) {
    // Rendering queue. Another generation means that the screen was set up anew after the tile
    // fell due, and its rectangle may not fit the present frame buffer.
    if (grid.generation != gridGeneration_ || !framebuffer_) return std::nullopt;
    VncScreenTileSnapshot snapshot;
    snapshot.gridGeneration = grid.generation;
    snapshot.index = index;
    snapshot.rectPx = grid.tileRect(index);
    snapshot.framePt = grid.tileFrame(index);
    // The flag is read on the queue that clears it, so a tile can't be taken as blank after a
    // drawing task has run.
    snapshot.image = framebufferBlank_
                         ? blankTile(snapshot.rectPx)
                         : copyRegion(framebufferRecord(), snapshot.rectPx, snapshotPixels_);
    if (!snapshot.image) return std::nullopt;
    return snapshot;
}

// The record points into the frame buffer without owning it. Use it within the rendering-queue
// task that asked for it, because a later setUpFramebuffer() may unmap the memory.
vnc_framebuffer VncQuartzTiledLayerRenderer::framebufferRecord() const {
    vnc_framebuffer fb;
    if (!framebuffer_) return fb;
    std::lock_guard lock(sizeMutex_);
    fb.buffer = framebuffer_->bytes();
    fb.user_width = userSize_.width;
    fb.user_height = userSize_.height;
    fb.padded_width = framebuffer_->paddedWidth();
    fb.padded_height = framebuffer_->paddedHeight();
    fb.surface_type = currentSurfaceType_;
    return fb;
}

VncPixelSize VncQuartzTiledLayerRenderer::framebufferSizePx() const {
    std::lock_guard lock(sizeMutex_);
    // The visible size, without the padding to multiples of eight.
    return userSize_;
}

VncSize VncQuartzTiledLayerRenderer::framebufferSizePt() const {
    std::lock_guard lock(sizeMutex_);
    return {userSize_.width / pxPerPt_, userSize_.height / pxPerPt_};
}

double VncQuartzTiledLayerRenderer::pixelsPerPoint() const {
    std::lock_guard lock(sizeMutex_);
    return pxPerPt_;
}

int32_t VncQuartzTiledLayerRenderer::supportedPixelFormatInFormats(
    const std::vector<int32_t>& formats) {
    // RGB8888 wins whenever it is offered, wherever it stands in the list; RGB555 is the second
    // choice.
    if (VncOutputFormatsContain(formats, kVncPixelOutputFormatRGB8888))
        return kVncPixelOutputFormatRGB8888;
    if (VncOutputFormatsContain(formats, kVncPixelOutputFormatRGB555))
        return kVncPixelOutputFormatRGB555;
    return kVncPixelOutputFormatNone;
}

// Decode buffers ----------------------------------------------------------------------------

bool VncQuartzTiledLayerRenderer::allocateBuffer(
    vnc_rect_buffer_descriptor& buffer, int32_t format, uint32_t width, uint32_t height,
    const std::shared_ptr<VncCancellationToken>& cancellation) {
    // Cleared first, so that each failure below leaves an empty descriptor rather than the
    // previous buffer.
    buffer.clear();
    uint32_t bytesPerPixel = 0;
    if (format == kVncPixelOutputFormatRGB8888) bytesPerPixel = 4;
    if (format == kVncPixelOutputFormatRGB555) bytesPerPixel = 2;
    if (bytesPerPixel == 0 || width == 0 || height == 0) return false;
    int64_t maxDimension;
    {
        // The limit is copied out so that sizeMutex_ is free again before the budget is asked for
        // memory.
        std::lock_guard lock(sizeMutex_);
        maxDimension = maxDimension_;
    }
    // No rectangle is larger than the largest frame buffer.
    if (width > maxDimension || height > maxDimension) return false;
    // Widened to 64 bits before multiplying: 40000 x 40000 pixels of four bytes are 6.4 billion,
    // more than 32 bits hold.
    const uint64_t size = uint64_t(width) * height * bytesPerPixel;
    auto storage = budget_->allocate(size, cancellation);
    if (!storage) return false;
    buffer.data = storage->data();
    buffer.width = width;
    buffer.height = height;
    buffer.bytes_per_row = uint64_t(width) * bytesPerPixel;
    buffer.bytes_per_pixel = bytesPerPixel;
    buffer.format = format;
    // The descriptor now owns the storage that `data` points into; clearing it lets the memory go.
    buffer.renderer_private = std::move(storage);
    return true;
}

void VncQuartzTiledLayerRenderer::releaseBuffer(vnc_rect_buffer_descriptor& buffer) {
    buffer.clear();
}

void VncQuartzTiledLayerRenderer::renderAndReleaseBuffer(vnc_rect_buffer_descriptor& buffer,
                                                         const VncPixelRect& rect) {
    // The caller's descriptor is given up at once and the task owns the pixels. If the renderer is
    // gone when the task runs, they are released along with the task.
    auto owned = std::make_shared<vnc_rect_buffer_descriptor>(std::move(buffer));
    if (!owned->hasBuffer()) return;
    std::weak_ptr<VncQuartzTiledLayerRenderer> weak = weakSelf();
    renderingQueue_->async([weak, owned, rect] {
        auto renderer = weak.lock();
        if (!renderer) return;
        const vnc_framebuffer fb = renderer->framebufferRecord();
        renderer->framebufferBlank_ = false;
        // A rectangle larger than the decoded image is not drawn, as its rows would reach beyond
        // the pixels that were decoded. Only a successful blit invalidates anything.
        const bool drawn = rect.width <= owned->width && rect.height <= owned->height &&
                           VncFramebufferBlitRect(fb, {owned->data, owned->byteCount()},
                                                  owned->bytes_per_row, owned->format, rect);
        owned->clear();  // the bytes go back to the budget before the main queue hears of it
        if (drawn) renderer->invalidateLater(rect);
    });
}

// CopyRect ----------------------------------------------------------------------------------

void VncQuartzTiledLayerRenderer::copyImageRectFrom(const VncPixelPoint& destination,
                                                    const VncPixelRect& source) {
    // Queued like the decoded buffers, so the copy reads what earlier drawing left and comes
    // before what is queued later.
    std::weak_ptr<VncQuartzTiledLayerRenderer> weak = weakSelf();
    renderingQueue_->async([weak, destination, source] {
        auto renderer = weak.lock();
        if (!renderer) return;
        renderer->framebufferBlank_ = false;
        if (!VncFramebufferCopyImageRect(renderer->framebufferRecord(), destination, source))
            return;  // a source or destination outside the frame buffer is ignored
        // Only the destination changes: copying 100 x 50 pixels to (200, 10) invalidates {200, 10,
        // 100, 50}.
        renderer->invalidateLater({destination.x, destination.y, source.width, source.height});
    });
}

// Screen image ------------------------------------------------------------------------------

std::shared_ptr<const VncImage> VncQuartzTiledLayerRenderer::screenImage() {
    std::shared_ptr<const VncImage> image;
    // Waits its turn on the rendering queue, so the image holds all drawing queued before the
    // call. It covers the visible size without padding, and stays null without a frame buffer or
    // when the copy fails.
    renderingQueue_->sync([&] {
        if (!framebuffer_) return;
        const vnc_framebuffer fb = framebufferRecord();
        image = copyRegion(fb, {0, 0, int64_t(fb.user_width), int64_t(fb.user_height)},
                           snapshotPixels_);
    });
    return image;
}

// Direct path -------------------------------------------------------------------------------

std::shared_ptr<VncRenderingDirectPathProvider> VncQuartzTiledLayerRenderer::directPathProvider() {
    return self();
}

std::unique_ptr<VncRenderingDirectPath> VncQuartzTiledLayerRenderer::directPathForRect(
    const VncPixelRect& rect, int32_t format) {
    // The path writes straight into the frame buffer. Off this queue, that would race with
    // snapshots and with a change of screen size.
    if (!renderingQueue_->isCurrent()) {
        VncCodecLog(
            kVncLogError,
            "VncQuartzTiledLayerRenderer directPathForRect: called off the rendering queue");
        return nullptr;
    }
    uint64_t bytesPerPixel = 0;
    // The format has to match the surface exactly, since pixels written through the path are not
    // converted on the way.
    if (format == kVncPixelOutputFormatRGB8888 &&
        currentSurfaceType_ == kVncScreenViewQuartzSurface32bpp)
        bytesPerPixel = 4;
    if (format == kVncPixelOutputFormatRGB555 &&
        currentSurfaceType_ == kVncScreenViewQuartzSurface16bpp)
        bytesPerPixel = 2;
    if (bytesPerPixel == 0 || !framebuffer_) return nullptr;
    const VncPixelSize padded{int64_t(framebuffer_->paddedWidth()),
                              int64_t(framebuffer_->paddedHeight())};
    if (!VncPixelRect{0, 0, padded.width, padded.height}.contains(rect)) return nullptr;
    framebufferBlank_ = false;  // whatever the path's user writes
    // The path shares ownership of the memory, so a change of screen size while it is in use can't
    // unmap the bytes under it.
    return std::make_unique<VncSingleFramebufferDirectPath>(padded, rect, framebuffer_->bytes(),
                                                            bytesPerPixel, framebuffer_);
}

void VncQuartzTiledLayerRenderer::commitDirectPathForRect(const VncPixelRect& rect) {
    // The pixels are in the frame buffer already, so only the redraw is left to arrange. Call it
    // on the rendering queue, as invalidateLater() expects.
    invalidateLater(rect);
}

// Invalidation ------------------------------------------------------------------------------

// Rendering queue: the region goes to the main queue with the others drawn until the main
// queue gets to them, unless every tile it touches has its redraw set for later already.
void VncQuartzTiledLayerRenderer::invalidateLater(const VncPixelRect& rect) {
    const bool notify = wantsRegionUpdatedNotifications();
    {
        std::lock_guard lock(invalidationsMutex_);
        // With region notifications wanted, each rectangle must reach the main queue, even where
        // the redraw itself is already set.
        if (!notify && redrawsToComeCoverLocked(rect)) return;
        pendingInvalidations_.push_back(rect);
        // Only the first rectangle queues a task; flushInvalidations() takes along whatever has
        // gathered by the time it runs.
        if (pendingInvalidations_.size() > 1) return;  // a hand-over is on its way
    }
    std::weak_ptr<VncQuartzTiledLayerRenderer> weak = weakSelf();
    platform::DispatchQueue::main()->async([weak] {
        if (auto renderer = weak.lock()) renderer->flushInvalidations();
    });
}

// Rendering queue, under the invalidations lock: whether the main queue shows the current
// grid and has a redraw set for later on every tile that `rect` touches.
bool VncQuartzTiledLayerRenderer::redrawsToComeCoverLocked(const VncPixelRect& rect) const {
    const VncScreenTileGrid& grid = shownGrid_;
    // When in doubt the answer is false: that costs one more hand-over, whereas a wrong true would
    // lose a redraw. The bounds checks also keep the flag lookup below within the grid.
    if (rect.isEmpty() || grid.generation != gridGeneration_ || grid.tileCount() == 0 ||
        rect.x < 0 || rect.y < 0 || rect.maxX() > grid.sizePx.width ||
        rect.maxY() > grid.sizePx.height)
        return false;
    const auto span = VncScreenTileGrid::tilesTouching(rect);
    // The ends are exclusive and tiles are numbered row by row: with 8 columns, row 2 and column 3
    // give index 19. One tile without a redraw to come is enough to need the hand-over.
    for (int64_t row = span.firstRow; row < span.endRow; ++row)
        for (int64_t column = span.firstColumn; column < span.endColumn; ++column)
            if (!redrawSetForLater_[size_t(row * grid.columns + column)]) return false;
    return true;
}

void VncQuartzTiledLayerRenderer::flushInvalidations() {
    std::vector<VncPixelRect> rects;
    {
        std::lock_guard lock(invalidationsMutex_);
        // Swapping empties the list, so the next invalidateLater() queues a new task. The lock
        // must be released before the loop, because invalidateRegion() takes the same mutex.
        rects.swap(pendingInvalidations_);
    }
    for (const auto& rect : rects) invalidateRegion(rect);
}

void VncQuartzTiledLayerRenderer::invalidateRegion(const VncPixelRect& rect) {
    if (!rect.isEmpty() && grid_.tileCount() > 0) {
        const int64_t columns = grid_.columns;
        const auto span = VncScreenTileGrid::tilesTouching(rect);
        const int64_t count = static_cast<int64_t>(tileLayers_.size());
        for (int64_t row = span.firstRow; row < span.endRow; ++row) {
            for (int64_t column = span.firstColumn; column < span.endColumn; ++column) {
                const int64_t index = row * columns + column;
                // The column is checked on its own because the index alone would hide an overrun:
                // with 8 columns, column 8 of row 0 has index 8, which is the first tile of row 1.
                if (column >= columns || index >= count) {
                    VncCodecLog(kVncLogWarning,
                                "Warning: Trying to invalidate tile (%lld, %lld) of only %lld x %u "
                                "(total %lld). Invalidating all existing tiles instead.",
                                (long long)column, (long long)row, (long long)columns, grid_.rows,
                                (long long)count);
                    for (auto& tile : tileLayers_) tile->setNeedsDisplay();
                    break;
                }
                tileLayers_[index]->setNeedsDisplay();
                // Asked after setNeedsDisplay(), so that the flag records what the tile decided.
                // The lock comes later still: if the tile fell due within that call, tileIsDue()
                // would need the same mutex.
                const bool later = tileLayers_[index]->isSetForDisplayLater();
                std::lock_guard lock(invalidationsMutex_);
                if (size_t(index) < redrawSetForLater_.size())
                    redrawSetForLater_[size_t(index)] = later;
            }
        }
    }
    // Sent even if the region was empty or there are no tiles, and after the tiles were marked.
    if (wantsRegionUpdatedNotifications()) {
        VncRenderingNotification n;
        n.name = kVncRenderingDelegateRegionUpdatedNotification;
        n.object = this;
        n.region = rect;
        postNotification(std::move(n));
    }
}

// Cursor ------------------------------------------------------------------------------------

bool VncQuartzTiledLayerRenderer::wantsRegionUpdatedNotifications() const {
    // The flag is kept in the cursor base class, beside the listeners that hear the notifications.
    return VncLayerBasedCursorRendering::wantsRegionUpdatedNotifications();
}

void VncQuartzTiledLayerRenderer::setWantsRegionUpdatedNotifications(bool wants) {
    VncLayerBasedCursorRendering::setWantsRegionUpdatedNotifications(wants);
}

void VncQuartzTiledLayerRenderer::didReceiveNewCursor(const std::shared_ptr<const VncImage>& image,
                                                      const VncPixelPoint& centerOffset) {
    // A null image is ignored altogether, so the previous cursor and its hot spot stay.
    if (!image) return;
    VncLayerBasedCursorRendering::didReceiveNewCursor(image, centerOffset);
    // The host gets the unscaled image and hot spot as well as the layer, so it can show the
    // cursor as its own mouse cursor while the layer is hidden.
    tellHost([image, centerOffset](auto& host, auto& renderer) {
        host.rendererUpdatedCursorImage(renderer, image, centerOffset);
    });
}

void VncQuartzTiledLayerRenderer::cursorPositionChanged(const VncPoint& position) {
    VncLayerBasedCursorRendering::cursorPositionChanged(position);
    tellHost([position](auto& host, auto& renderer) {
        host.rendererUpdatedCursorPosition(renderer, position);
    });
}

void VncQuartzTiledLayerRenderer::setCursorScaling(double scaling) {
    VncLayerBasedCursorRendering::setCursorScaling(scaling);
}

void VncQuartzTiledLayerRenderer::cursorLayerChanged(const VncCursorLayer& layer) {
    // Already on the main queue, so the host is called directly; another trip through tellHost()
    // would only delay the change.
    if (auto host = host_.lock()) host->rendererUpdatedCursorLayer(*this, layer);
}

}  // namespace velmora
