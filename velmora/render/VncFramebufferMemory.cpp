#include "velmora/render/VncFramebufferMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora {

std::shared_ptr<VncFramebufferMemory> VncFramebufferMemory::create(uint64_t paddedWidth,
                                                                   uint64_t paddedHeight,
                                                                   uint32_t bytesPerPixel,
                                                                   std::string* error) {
    uint64_t length = 0;
    if (__builtin_mul_overflow(paddedWidth, paddedHeight, &length) ||
        __builtin_mul_overflow(length, uint64_t(bytesPerPixel), &length)) {
        if (error) *error = "size overflows";
        return nullptr;
    }
    if (length == 0) {
        if (error) *error = "empty size";
        return nullptr;
    }
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    const uint64_t pixelPages = (length + page - 1) / page * page;
    const uint64_t mappingLength = pixelPages + 2 * page;
    void* mapping = mmap(nullptr, mappingLength, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        if (error) *error = std::strerror(errno);
        return nullptr;
    }
    auto* base = static_cast<uint8_t*>(mapping);
    if (mprotect(base + page, pixelPages, PROT_READ | PROT_WRITE) != 0) {
        if (error) *error = std::strerror(errno);
        munmap(mapping, mappingLength);
        return nullptr;
    }
    // Every page gets written by the first full screen: mapped in one call now instead of a
    // page fault each (a few thousand for a large screen, dear on virtual machines). Kernels
    // without it fault the pages in as they are written.
#ifdef MADV_POPULATE_WRITE
    madvise(base + page, pixelPages, MADV_POPULATE_WRITE);
#endif
    std::shared_ptr<VncFramebufferMemory> memory(new VncFramebufferMemory);
    memory->mapping_ = base;
    memory->mappingLength_ = mappingLength;
    memory->bytes_ = base + page + (pixelPages - length);
    memory->length_ = length;
    memory->paddedWidth_ = paddedWidth;
    memory->paddedHeight_ = paddedHeight;
    memory->bytesPerPixel_ = bytesPerPixel;
    return memory;
}

VncFramebufferMemory::~VncFramebufferMemory() {
    if (mapping_) munmap(mapping_, mappingLength_);
}

}  // namespace velmora
