/*
 * Prepares command buffers for a rectangle, has the subclass decode into them and queues them for
 * drawing. decode() first fixes the tile size for the renderer, then obtains a valid accumulator,
 * lays out all tiles with their quads, and only then lets the subclass touch the reader. Until
 * that point a failure can still be answered as a decline, because no input was consumed. Narrow
 * tiles at the right and bottom edges share buffers, tracked by one SharedCommand for each edge.
 */
#include "velmora/codecs/VncAbstractTiledRectUpdateCodec.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "velmora/codecs/VncCodecLog.h"

namespace velmora {

namespace {

// A command buffer that edge tiles share, and how many tiles it holds so far.
struct SharedCommand {
    // Null when no buffer with a free slot is open; the next edge tile then requests a new one.
    VncRectRenderingCommand* command = nullptr;
    uint32_t used = 0;
};

}  // namespace

void VncAbstractTiledRectUpdateCodec::setFramebufferWidth(uint32_t width, uint32_t height) {
    framebufferWidth_ = width;
    framebufferHeight_ = height;
}

int32_t VncAbstractTiledRectUpdateCodec::pixelOutputFormatForPixelFormat(
    const vnc_pixel_format& pixelFormat) const {
    return VncPixelOutputFormatForPixelFormat(pixelFormat);
}

uint32_t VncAbstractTiledRectUpdateCodec::commandTileSize(uint32_t framebufferDimension,
                                                          int64_t maxDimension) {
    const uint64_t limit = static_cast<uint64_t>(std::clamp<int64_t>(maxDimension, 1, UINT32_MAX));
    if (framebufferDimension == 0) return static_cast<uint32_t>(std::min<uint64_t>(limit, 1024));
    // A width of 1920 gives a quarter of 480 and so a tile of 512. The lower bound of 1 keeps
    // dimensions under 4 from giving a tile size of zero, by which decode() divides.
    const uint64_t quarter = std::max<uint32_t>(framebufferDimension / 4, 1);
    return static_cast<uint32_t>(std::min<uint64_t>(std::bit_ceil(quarter), limit));
}

std::shared_ptr<VncRectRenderingCommandAccumulator>
VncAbstractTiledRectUpdateCodec::validAccumulator(VncRectCommandRenderer& renderer) {
    std::shared_ptr<VncRectRenderingCommandAccumulator> accumulator;
    for (int attempt = 0; attempt < kMaxAccumulatorAttempts; ++attempt) {
        // An accumulator that began generating but proved invalid is ended before it is replaced;
        // the call after the loop does this for the last one. A null accumulator uses up a try as
        // well.
        if (accumulator) accumulator->endGeneratingCommands();
        accumulator = renderer.createCommandAccumulator();
        if (!accumulator) continue;
        accumulator->beginGeneratingCommands();
        if (accumulator->isValid()) return accumulator;
    }
    if (accumulator) accumulator->endGeneratingCommands();
    VncCodecLog(
        kVncLogWarning,
        "VncAbstractTiledRectUpdateCodec decode: no valid command accumulator after %d tries",
        kMaxAccumulatorAttempts);
    return nullptr;
}

bool VncAbstractTiledRectUpdateCodec::decode(
    const vnc_rect_header& header, const std::shared_ptr<VncRectCommandRenderer>& renderer,
    const vnc_pixel_format& pixelFormat, VncReader& reader, std::string& fatalError) {
    if (!renderer) return false;
    const int32_t format = pixelOutputFormatForPixelFormat(pixelFormat);
    if (format == kVncPixelOutputFormatNone) return false;
    const uint32_t bytesPerPixel = VncBytesPerPixelForOutputFormat(format);

    // The tile size is kept while the renderer stays the same. An expired weak pointer locks to
    // null and so differs from the renderer at hand, even if a new one reuses the old address.
    if (lastRenderer_.lock() != renderer || commandTileWidth_ == 0 || commandTileHeight_ == 0) {
        const VncPixelSize maximum = renderer->maxBufferDimensions();
        if (maximum.isEmpty()) return false;
        commandTileWidth_ = commandTileSize(framebufferWidth_, maximum.width);
        commandTileHeight_ = commandTileSize(framebufferHeight_, maximum.height);
        lastRenderer_ = renderer;
    }
    const uint32_t tw = commandTileWidth_, th = commandTileHeight_;
    const uint32_t w = header.width, h = header.height;
    // Rounds up, so a partial tile counts as a column or row. A rectangle without width or height
    // gets no tiles, and the loops below do nothing.
    const uint32_t columns = (w + tw - 1) / tw, rows = (h + th - 1) / th;
    if (uint64_t(columns) * rows > kMaxTilesPerRect) return false;
    const uint32_t wholeColumns = w / tw, wholeRows = h / th;
    const uint32_t rw = w - wholeColumns * tw, rh = h - wholeRows * th;
    // How many edge strips fit side by side in one full-size buffer. A width of 600 with tiles of
    // 256 has 2 whole columns, a rest of 88 and room for 256 / 88 = 2 strips per buffer. Without a
    // rest there are no edge tiles, and the zero goes unused.
    const uint32_t rightPacking = rw ? tw / rw : 0, bottomPacking = rh ? th / rh : 0;

    auto accumulator = validAccumulator(*renderer);
    if (!accumulator) return false;

    std::vector<VncRectUpdateTile> tiles(uint64_t(columns) * rows);
    SharedCommand right, bottom;
    bool built = true;
    for (uint32_t row = 0; row < rows && built; ++row) {
        for (uint32_t column = 0; column < columns; ++column) {
            const bool innerColumn = column < wholeColumns, innerRow = row < wholeRows;
            const uint32_t tileWidth = innerColumn ? tw : rw, tileHeight = innerRow ? th : rh;
            VncRectRenderingCommand* command = nullptr;
            uint32_t sx = 0, sy = 0;
            // Gives the current tile the next slot of a shared buffer: right-edge tiles are placed
            // across it at steps of rw, bottom-edge tiles down it at steps of rh. With rw = 88 the
            // first two right-edge tiles start at sx 0 and 88.
            auto takeSlot = [&](SharedCommand& shared, bool across, uint32_t packing) {
                if (!shared.command)
                    shared = {accumulator->newCommandWithFormat(format, tw, th), 0};
                command = shared.command;
                (across ? sx : sy) = shared.used * (across ? rw : rh);
                // A full buffer is only dropped from sharing; `command` already points to it for
                // this tile.
                if (++shared.used >= packing) shared.command = nullptr;
            };
            if (innerColumn && innerRow) {
                command = accumulator->newCommandWithFormat(format, tw, th);
            } else if (innerRow) {
                takeSlot(right, true, rightPacking);
            } else if (innerColumn) {
                takeSlot(bottom, false, bottomPacking);
            } else {  // the corner
                // The corner is rw wide and rh high, so it fits a slot of either kind. It takes
                // one that is still open and otherwise gets a buffer of just its own size.
                if (right.command) {
                    takeSlot(right, true, rightPacking);
                } else if (bottom.command) {
                    takeSlot(bottom, false, bottomPacking);
                } else {
                    command = accumulator->newCommandWithFormat(format, rw, rh);
                }
                right.command = nullptr;
            }
            // Checks the slot's far corner before an address is derived from the buffer.
            if (!command ||
                !VncBufferFits(command->buffer, sx + tileWidth, sy + tileHeight, bytesPerPixel)) {
                built = false;
                break;
            }
            const uint64_t stride = command->buffer.bytes_per_row;
            tiles[uint64_t(row) * columns + column] = {
                tileWidth, tileHeight, stride,
                command->buffer.data + sy * stride + uint64_t(sx) * bytesPerPixel,
                uint64_t(tileWidth) * bytesPerPixel};
            // The quad ties the tile's place on the screen to its slot at sx, sy. The sums are
            // widened to 64 bits so that they cannot wrap.
            auto quad = VncQuadForRect(int64_t(header.x) + int64_t(column) * tw,
                                       int64_t(header.y) + int64_t(row) * th, sx, sy, tileWidth,
                                       tileHeight);
            if (!quad || !VncAppendQuad(*accumulator, *command, *quad)) {
                built = false;
                break;
            }
        }
    }
    // Nothing was read and fatalError is untouched, so this false counts as a decline. The
    // accumulator is ended but not queued.
    if (!built) {
        VncCodecLog(kVncLogWarning,
                    "VncAbstractTiledRectUpdateCodec decode: could not build the command tiles of "
                    "%ux%u at %u,%u",
                    w, h, header.x, header.y);
        accumulator->endGeneratingCommands();
        return false;
    }

    // The layout only points into `tiles`, which therefore has to outlive the subclass's decode().
    VncRectUpdateTileLayout layout{tiles.data(), static_cast<uint32_t>(tiles.size()), columns,
                                   bytesPerPixel};
    const bool decoded = decode(header, layout, pixelFormat, reader, fatalError);
    // Generation has to end before the commands are queued, and the renderer is told last, when
    // there is something to fetch.
    accumulator->endGeneratingCommands();
    accumulator->enqueueForDrawing();
    renderer->notifyNewQueuedCommands();
    return decoded;
}

}  // namespace velmora
