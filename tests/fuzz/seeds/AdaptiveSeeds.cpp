// Writes seeds of encoding 1011 made by the adaptive test encoder: for the codec harness
// (FuzzCodecBench's input) and for the message loop (updates of 1011 rectangles after an
// Apple handshake with the adaptive encoding on).
//   fuzz-adaptive-seeds CODEC_DIR MESSAGES_DIR
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "tests/fuzz/FuzzInput.h"
#include "tests/support/adaptive/AdaptiveTestEncoder.h"

using namespace adaptivetest;

namespace {

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fuzz-adaptive-seeds CODEC_DIR MESSAGES_DIR\n");
        return 2;
    }
    const std::string codecDir = argv[1], messagesDir = argv[2];
    struct Geometry {
        uint16_t width, height;
    };
    const Geometry geometries[] = {{64, 48}, {61, 37}, {128, 96}, {24, 200}};
    int written = 0;
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        const Geometry g = geometries[seed % 4];
        const uint32_t areaWidth = (g.width + 7u) / 8 * 8, areaHeight = (g.height + 7u) / 8 * 8;
        AdaptiveModel model(g.width, g.height, areaWidth, areaHeight);
        GeneratorOptions options;
        options.maxRectWidth = 64;
        options.maxRectHeight = 48;
        options.resizePercent = 0;
        options.failurePercent = seed % 3 == 0 ? 20 : 0;
        AdaptiveProgramGenerator generator(seed, options);
        AdaptiveEncoder encoder({seed, true});

        // Codec harness: options (32-bit pixels), size, a pixel format, rectangles.
        std::vector<uint8_t> codec;
        fuzz::putU8(codec, 0);
        fuzz::putU16(codec, g.width);
        fuzz::putU16(codec, g.height);
        const uint8_t pixelFormat[16] = {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
        fuzz::putBytes(codec, pixelFormat);
        // Message loop: 3.889 with the extras, millions of colours, adaptive encoding on.
        std::vector<uint8_t> messages;
        fuzz::putU8(messages, 0x11);
        fuzz::putU16(messages, g.width);
        fuzz::putU16(messages, g.height);
        fuzz::putBytes(messages, pixelFormat);

        for (int step = 0, tries = 0; step < 6 && tries < 100; ++tries) {
            const Rectangle rect = generator.nextRectangle(model);
            // The session refuses a rectangle that leaves the screen before any codec sees it.
            if (rect.rect.x + rect.rect.w > g.width || rect.rect.y + rect.rect.h > g.height)
                continue;
            ++step;
            const std::vector<uint8_t> framed = encoder.encodeFramed(model, rect);
            AdaptivePainter::apply(model, Step(rect));
            fuzz::putU16(codec, rect.rect.x);
            fuzz::putU16(codec, rect.rect.y);
            fuzz::putU16(codec, rect.rect.w);
            fuzz::putU16(codec, rect.rect.h);
            fuzz::putU8(codec, 0);
            fuzz::putBytes(codec, framed);

            fuzz::putBytes(messages, std::vector<uint8_t>{0, 0, 0, 1});
            fuzz::putBytes(messages, rectangleHeader(rect.rect));
            fuzz::putBytes(messages, framed);
        }
        const std::string name = "adaptive-" + std::to_string(seed);
        if (!writeFile(codecDir + "/" + name, codec) ||
            !writeFile(messagesDir + "/" + name, messages)) {
            std::fprintf(stderr, "fuzz-adaptive-seeds: cannot write %s\n", name.c_str());
            return 1;
        }
        ++written;
    }
    std::printf("%d seeds each\n", written);
    return 0;
}
