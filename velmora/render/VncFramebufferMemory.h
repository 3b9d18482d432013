// The frame buffer's memory: one anonymous private mapping of padded width × padded height
// pixels, unmapped when its last owner lets go. Owners are the renderer and, for the
// length of one rectangle, a direct path, so memory handed out before a resize stays
// mapped until its user is done. The pixels end where an inaccessible page begins, and an
// inaccessible page lies below the first: a codec writing past the frame buffer faults at
// once instead of corrupting other memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace velmora {

// The largest frame-buffer edge the renderer accepts (a fuzzing harness lowers it per
// renderer).
inline constexpr int64_t kVncFramebufferMaxDimension = 16384;

class VncFramebufferMemory {
  public:
    // Null, with the reason in `error`, when the size is empty or the mapping fails.
    static std::shared_ptr<VncFramebufferMemory> create(uint64_t paddedWidth, uint64_t paddedHeight,
                                                        uint32_t bytesPerPixel, std::string* error);
    ~VncFramebufferMemory();
    VncFramebufferMemory(const VncFramebufferMemory&) = delete;
    VncFramebufferMemory& operator=(const VncFramebufferMemory&) = delete;

    uint8_t* bytes() const { return bytes_; }
    uint64_t length() const { return length_; }
    uint64_t paddedWidth() const { return paddedWidth_; }
    uint64_t paddedHeight() const { return paddedHeight_; }
    uint32_t bytesPerPixel() const { return bytesPerPixel_; }

    // Keeps the last `count` mappings whose owners let go (kDefaultSpareMappings unless
    // told otherwise), and makes a frame buffer of as many pages from one of them, zeroed,
    // instead of a new mapping. By default the last session's frame buffer serves the next
    // one of its size: a fresh one costs a page fault every 4 KiB and its unmapping a TLB
    // flush, both dear on virtual machines. A fuzzing harness, which makes and drops a frame
    // buffer with every input, keeps more. Zero unmaps the ones kept.
    static constexpr size_t kDefaultSpareMappings = 1;
    static void keepSpareMappings(size_t count);

  private:
    VncFramebufferMemory() = default;
    uint8_t* bytes_ = nullptr;
    uint64_t length_ = 0;
    uint8_t* mapping_ = nullptr;
    uint64_t mappingLength_ = 0;
    uint64_t paddedWidth_ = 0;
    uint64_t paddedHeight_ = 0;
    uint32_t bytesPerPixel_ = 0;
};

}  // namespace velmora
