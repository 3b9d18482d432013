// Adler-32, as zlib's adler32() computes it, in 32-byte vectors where the processor has
// them: zlib's own takes a sixth of its inflate's time over RFB's streams.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora {

// `adler` carried on over `length` bytes; 1 starts a checksum.
uint32_t VncAdler32(uint32_t adler, const uint8_t* data, size_t length);

}  // namespace velmora
