// Binary PPM pictures (P6, maximum 255), as xwd's converter, ImageMagick and velmora-probe
// --dump-fb write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct Ppm {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
};

// Nothing when the file is missing, not a P6 with maximum 255, or short.
std::optional<Ppm> readPpm(const std::string& path);
// Writes `image` as a P6 file; false when the file cannot be written.
bool writePpm(const Ppm& image, const std::string& path);

}  // namespace testsupport
