#include "velmora/render/VncImage.h"

#include <algorithm>
#include <new>

namespace velmora {

VncImage::VncImage(uint32_t width, uint32_t height, Format format)
    : width_(width), height_(height), format_(format) {}

std::shared_ptr<VncImage> VncImage::createForOverwrite(uint32_t width, uint32_t height,
                                                       Format format) {
    if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension)
        return nullptr;
    try {
        std::shared_ptr<VncImage> image(new VncImage(width, height, format));
        image->pixels_.resize(uint64_t(width) * height);
        return image;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::shared_ptr<VncImage> VncImage::create(uint32_t width, uint32_t height, Format format) {
    auto image = createForOverwrite(width, height, format);
    if (image) std::fill(image->pixels_.begin(), image->pixels_.end(), 0u);
    return image;
}

}  // namespace velmora
