#include "velmora/codecs/VncSingleFramebufferDirectPath.h"

#include <algorithm>

namespace velmora {

namespace {
uint64_t roundUpTo8(int64_t value) {
    return (static_cast<uint64_t>(value) + 7) & ~uint64_t(7);
}
}  // namespace

VncSingleFramebufferDirectPath::VncSingleFramebufferDirectPath(const VncPixelSize& screenSize,
                                                               const VncPixelRect& wantedRegion,
                                                               uint8_t* pixelBuffer,
                                                               uint64_t bytesPerPixels,
                                                               std::shared_ptr<void> keepAlive)
    : keepAlive_(std::move(keepAlive)) {
    const int64_t width = std::max<int64_t>(screenSize.width, 0);
    const int64_t height = std::max<int64_t>(screenSize.height, 0);
    fb_.buffer = pixelBuffer;
    fb_.user_width = width;
    fb_.user_height = height;
    fb_.padded_width = roundUpTo8(width);
    fb_.padded_height = roundUpTo8(height);
    fb_.surface_type =
        bytesPerPixels == 4 ? kVncScreenViewQuartzSurface32bpp : kVncScreenViewQuartzSurface16bpp;

    bytesPerLine_ = bytesPerPixels * width;
    const VncPixelRect screen{0, 0, width, height};
    if (pixelBuffer == nullptr || !screen.contains(wantedRegion)) return;  // no rows

    const auto& r = wantedRegion;
    currentPosition_ = pixelBuffer + r.y * bytesPerLine_ + r.x * bytesPerPixels;
    rowSize_ = bytesPerPixels * r.width;
    rowLeft_ = r.height;
    // Whole rows lie back to back: one block.
    if (r.x == 0 && r.width == width) {
        rowSize_ = bytesPerPixels * r.width * r.height;
        rowLeft_ = r.height > 0 ? 1 : 0;
    }
}

std::span<uint8_t> VncSingleFramebufferDirectPath::nextScreenData() {
    if (rowLeft_ <= 0 || rowSize_ == 0) return {};
    --rowLeft_;
    std::span<uint8_t> row(currentPosition_, rowSize_);
    currentPosition_ += bytesPerLine_;
    return row;
}

}  // namespace velmora
