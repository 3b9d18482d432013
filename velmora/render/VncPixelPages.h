// Anonymous memory for pixels, made present in as few steps as the system allows: on a
// virtual machine every page fault is a trip through the hypervisor, and a fresh screen's
// worth of 4 KiB pages took several milliseconds that way.
#pragma once

#include <cstdint>

namespace velmora {

inline constexpr uint64_t kVncHugePageBytes = uint64_t(2) << 20;

// The bytes a mapping for `length` bytes of pixels takes: whole pages, and whole huge pages
// once it fills one.
uint64_t VncPixelPagesLength(uint64_t length);

// Maps `before + length + after` bytes, inaccessible but for the `length` bytes after
// `before`, which are read-write and start on a huge-page boundary where they fill a huge
// page (and are advised to be backed by huge pages). `before` and `after` are whole pages.
// Returns the start of the mapping, or null with errno set.
uint8_t* VncMapPixelPages(uint64_t before, uint64_t length, uint64_t after);

// Makes every page that lies wholly within [data, data + length) present and writable in
// one call instead of a fault each. Contents are unchanged; kernels without the call fault
// the pages in as they are written.
void VncPrefaultPixels(void* data, uint64_t length);

}  // namespace velmora
