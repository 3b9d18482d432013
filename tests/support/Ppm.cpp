/*
 * The reader takes the header as text and then the pixels as one block of width × height × 3
 * bytes, and the writer emits the same layout, so a picture whose rgb has that size reads back
 * unchanged.
 */
#include "tests/support/Ppm.h"

#include <fstream>

namespace testsupport {

std::optional<Ppm> readPpm(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string magic;
    if (!(file >> magic) || magic != "P6") return std::nullopt;
    // Header fields, with "#" comments skipped: converters like to leave one.
    auto number = [&file] {
        while ((file >> std::ws).peek() == '#') file.ignore(1 << 20, '\n');
        int value = -1;
        file >> value;
        return value;
    };
    Ppm image;
    image.width = number();
    image.height = number();
    if (number() != 255 || image.width <= 0 || image.height <= 0) return std::nullopt;
    // Exactly one whitespace byte ends the header. Skipping more could eat pixels, since 32 and 10
    // are valid colour values too.
    file.get();
    image.rgb.resize(size_t(image.width) * image.height * 3);
    if (!file.read(reinterpret_cast<char*>(image.rgb.data()), std::streamsize(image.rgb.size())))
        return std::nullopt;
    return image;
}

bool writePpm(const Ppm& image, const std::string& path) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << "P6\n" << image.width << " " << image.height << "\n255\n";
    return bool(file.write(reinterpret_cast<const char*>(image.rgb.data()),
                           std::streamsize(image.rgb.size())));
}

}  // namespace testsupport
