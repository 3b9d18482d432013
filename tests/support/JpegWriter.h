// JPEG images as a server's encoder makes them (stb's writer), for tests that send them.
#pragma once

#include <cstdint>
#include <vector>

namespace testsupport {

// The baseline JPEG of `width` × `height` pixels 0xRRGGBB, row by row, at `quality` (1-100).
std::vector<uint8_t> jpegOf(const std::vector<uint32_t>& rgb, uint32_t width, uint32_t height,
                            int quality);

}  // namespace testsupport
