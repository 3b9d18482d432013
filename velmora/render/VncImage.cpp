#include "velmora/render/VncImage.h"

#include <sys/mman.h>

#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "velmora/render/VncPixelPages.h"

namespace velmora {

VncImage::VncImage(uint32_t width, uint32_t height, Format format)
    : width_(width), height_(height), format_(format) {}

namespace {

// The last large pixel mapping let go, for the next image of its size: a fresh one costs a
// page fault every 4 KiB, dear on virtual machines. One, so that it is certain to be used.
struct SpareMapping {
    std::mutex mutex;
    uint32_t* pixels = nullptr;
    uint64_t bytes = 0;
};

SpareMapping& spareMapping() {
    static auto* spare = new SpareMapping;  // outlives every image, static ones included
    return *spare;
}

}  // namespace

VncImage::Pixels VncImage::allocatePixels(uint64_t count, bool zeroed) {
    const uint64_t bytes = count * 4;
    if (bytes < kMappedPixelBytes)
        return Pixels(zeroed ? new uint32_t[count]() : new uint32_t[count]);
    // Whole huge pages once it fills one: a tail of 4 KiB pages cost as much again as the
    // huge pages before it.
    const uint64_t mapped = VncPixelPagesLength(bytes);
    {
        SpareMapping& spare = spareMapping();
        std::lock_guard lock(spare.mutex);
        if (spare.pixels && spare.bytes == mapped) {
            Pixels pixels(std::exchange(spare.pixels, nullptr), FreePixels{mapped});
            if (zeroed) std::memset(pixels.get(), 0, bytes);
            return pixels;
        }
    }
    uint8_t* mapping = VncMapPixelPages(0, mapped, 0);
    if (!mapping) throw std::bad_alloc();
    VncPrefaultPixels(mapping, mapped);
    return Pixels(reinterpret_cast<uint32_t*>(mapping),
                  FreePixels{mapped});  // zeroed by the system
}

void VncImage::FreePixels::operator()(uint32_t* pixels) const {
    if (mappedBytes == 0) {
        delete[] pixels;
        return;
    }
    SpareMapping& spare = spareMapping();
    uint64_t bytes = mappedBytes;
    {
        std::lock_guard lock(spare.mutex);
        std::swap(spare.pixels, pixels);
        std::swap(spare.bytes, bytes);
    }
    if (pixels) munmap(pixels, bytes);
}

std::shared_ptr<VncImage> VncImage::create(uint32_t width, uint32_t height, Format format) {
    return make(width, height, format, true);
}

std::shared_ptr<VncImage> VncImage::createForOverwrite(uint32_t width, uint32_t height,
                                                       Format format) {
    return make(width, height, format, false);
}

std::shared_ptr<VncImage> VncImage::make(uint32_t width, uint32_t height, Format format,
                                         bool zeroed) {
    if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension)
        return nullptr;
    try {
        std::shared_ptr<VncImage> image(new VncImage(width, height, format));
        const uint64_t count = uint64_t(width) * height;
        image->pixels_ = allocatePixels(count, zeroed);
        return image;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::shared_ptr<VncImage> VncImage::createForOverwrite(uint32_t width, uint32_t height,
                                                       Format format,
                                                       const std::shared_ptr<Pool>& pool) {
    if (!pool) return createForOverwrite(width, height, format);
    if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension)
        return nullptr;
    const uint64_t count = uint64_t(width) * height;
    try {
        auto pixels = pool->take(count);
        if (!pixels) pixels = allocatePixels(count, false);
        std::shared_ptr<VncImage> image(new VncImage(width, height, format),
                                        [weak = std::weak_ptr<Pool>(pool), count](VncImage* i) {
                                            if (auto pool = weak.lock())
                                                pool->give(std::move(i->pixels_), count);
                                            delete i;
                                        });
        image->pixels_ = std::move(pixels);
        return image;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

const std::shared_ptr<VncImage::Pool>& VncImage::Pool::shared() {
    // Enough for the tiles of a few snapshot tasks and a screen image of up to 1920 x 1080;
    // a larger screen's image is not kept.
    static const auto pool = std::make_shared<Pool>(64, uint64_t(16) << 20);
    return pool;
}

VncImage::Pixels VncImage::Pool::take(uint64_t count) {
    std::lock_guard lock(mutex_);
    for (auto it = spare_.begin(); it != spare_.end(); ++it) {
        if (it->first != count) continue;
        auto pixels = std::move(it->second);
        spare_.erase(it);
        spareBytes_ -= count * 4;
        ++reuses_;
        return pixels;
    }
    return nullptr;
}

void VncImage::Pool::give(Pixels pixels, uint64_t count) {
    if (!pixels || capacity_ == 0 || count * 4 > maxBytes_) return;
    std::lock_guard lock(mutex_);
    // The oldest go first.
    while (!spare_.empty() && (spare_.size() >= capacity_ || spareBytes_ + count * 4 > maxBytes_)) {
        spareBytes_ -= spare_.front().first * 4;
        spare_.erase(spare_.begin());
    }
    spare_.emplace_back(count, std::move(pixels));
    spareBytes_ += count * 4;
}

uint64_t VncImage::Pool::reuses() const {
    std::lock_guard lock(mutex_);
    return reuses_;
}

uint64_t VncImage::Pool::spareBytes() const {
    std::lock_guard lock(mutex_);
    return spareBytes_;
}

}  // namespace velmora
