/*
 * Encodes packed pixels as a JPEG in memory, with stb's writer compiled in as static functions and
 * without its file output.
 */
#include "tests/support/JpegWriter.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace testsupport {

// rgb must hold at least width × height pixels, as stb reads that many without knowing the
// vector's size.
std::vector<uint8_t> jpegOf(const std::vector<uint32_t>& rgb, uint32_t width, uint32_t height,
                            int quality) {
    std::vector<uint8_t> samples;
    samples.reserve(rgb.size() * 3);
    // Red comes first: 0x102030 becomes 0x10, 0x20, 0x30.
    for (uint32_t v : rgb)
        samples.insert(samples.end(), {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    std::vector<uint8_t> out;
    stbi_write_jpg_to_func(
        [](void* context, void* data, int size) {
            // stb delivers the image in pieces, so each call appends.
            auto* bytes = static_cast<std::vector<uint8_t>*>(context);
            bytes->insert(bytes->end(), static_cast<uint8_t*>(data),
                          static_cast<uint8_t*>(data) + size);
        },
        &out, int(width), int(height), 3, samples.data(), quality);
    return out;
}

}  // namespace testsupport
