/*
 * Sizes, maps and pre-faults anonymous memory for pixels. A mapping is reserved without access and
 * only its pixel span is opened, so the bytes before and after stay inaccessible. From one huge
 * page up, the span is also aligned so that huge pages can back it.
 */
#include "velmora/render/VncPixelPages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {

namespace {

uint64_t pageBytes() {
    static const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    return page;
}

}  // namespace

uint64_t VncPixelPagesLength(uint64_t length) {
    const uint64_t unit = length >= kVncHugePageBytes ? kVncHugePageBytes : pageBytes();
    // With 4 KiB pages, 5000 bytes become 8192; 3 MiB fill a huge page and become 4 MiB.
    return (length + unit - 1) / unit * unit;
}

uint8_t* VncMapPixelPages(uint64_t before, uint64_t length, uint64_t after) {
    const uint64_t page = pageBytes();
    const uint64_t pixelPages = (length + page - 1) / page * page;
    const uint64_t mappingLength = before + pixelPages + after;
    // mmap promises only page alignment, so one huge page of spare room lets the pixels move up to
    // a boundary.
    const uint64_t slack = pixelPages >= kVncHugePageBytes ? kVncHugePageBytes : 0;
    void* mapping =
        mmap(nullptr, mappingLength + slack, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    auto* base = static_cast<uint8_t*>(mapping);
    if (slack > 0) {
        // The pixels' start rounded up to the boundary; what lies around the mapping goes back.
        const uintptr_t pixels = reinterpret_cast<uintptr_t>(base) + before;
        const uint64_t head =
            ((pixels + kVncHugePageBytes - 1) & ~uintptr_t(kVncHugePageBytes - 1)) - pixels;
        if (head > 0) munmap(base, head);
        if (slack - head > 0) munmap(base + head + mappingLength, slack - head);
        base += head;
    }
    if (mprotect(base + before, pixelPages, PROT_READ | PROT_WRITE) != 0) {
        // munmap may overwrite errno, which the caller reads.
        const int error = errno;
        munmap(base, mappingLength);
        errno = error;
        return nullptr;
    }
#ifdef MADV_HUGEPAGE
    if (slack > 0) madvise(base + before, pixelPages, MADV_HUGEPAGE);
#endif
    return base;
}

void VncPrefaultPixels(void* data, uint64_t length) {
#ifdef MADV_POPULATE_WRITE
    const uint64_t page = pageBytes();
    const uintptr_t start = reinterpret_cast<uintptr_t>(data);
    // The start rounds up and the end down, so partly covered pages are left out; a range inside
    // one page makes no call.
    const uintptr_t first = (start + page - 1) & ~uintptr_t(page - 1);
    const uintptr_t end = (start + length) & ~uintptr_t(page - 1);
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)length;
#endif
}

}  // namespace velmora
