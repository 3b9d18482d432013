#include "velmora/render/VncFramebufferMemory.h"

#include <sys/mman.h>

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
    void* bytes = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (bytes == MAP_FAILED) {
        if (error) *error = std::strerror(errno);
        return nullptr;
    }
    std::shared_ptr<VncFramebufferMemory> memory(new VncFramebufferMemory);
    memory->bytes_ = static_cast<uint8_t*>(bytes);
    memory->length_ = length;
    memory->paddedWidth_ = paddedWidth;
    memory->paddedHeight_ = paddedHeight;
    memory->bytesPerPixel_ = bytesPerPixel;
    return memory;
}

VncFramebufferMemory::~VncFramebufferMemory() {
    if (bytes_) munmap(bytes_, length_);
}

}  // namespace velmora
