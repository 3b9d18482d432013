// The adapter against stb_image's own loader, on JPEGs made by ImageMagick's convert.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "velmora/jpeg/JpegAdapter.h"

// The reference: stb's public loader, compiled privately for the test.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#include "velmora/jpeg/StbImage.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "jpeg-adapter-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// A picture with edges, gradients and noise, so every sampling mode has work to do.
Bytes testPicture(int width, int height) {
    Bytes rgb(size_t(width) * height * 3);
    std::mt19937 random(width * 131 + height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
            p[0] = uint8_t(x * 255 / std::max(1, width - 1));
            p[1] = uint8_t((x / 5 + y / 3) % 2 ? 230 : 20);
            p[2] = uint8_t(y * 7 + (random() % 32));
        }
    }
    return rgb;
}

Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The test picture as a PPM file in `dir`, for convert to read.
fs::path writeTestPicture(const fs::path& dir, int width, int height) {
    const fs::path input = dir / "in.ppm";
    std::ofstream out(input, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    const Bytes rgb = testPicture(width, height);
    out.write(reinterpret_cast<const char*>(rgb.data()), std::streamsize(rgb.size()));
    return input;
}

// Runs ImageMagick's convert on the test picture with the given options.
Bytes makeJpeg(int width, int height, const std::vector<std::string>& options) {
    TempDir dir;
    const fs::path input = writeTestPicture(dir.path(), width, height);
    const fs::path output = dir.path() / "out.jpg";
    std::string command = "convert '" + input.string() + "'";
    for (const auto& option : options) command += " " + option;
    command += " '" + output.string() + "'";
    const int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "convert failed (is imagemagick installed?): " << command;
        return {};
    }
    return readFile(output);
}

// One convert run writing the test picture once for each set of options (convert's start
// costs more than the encoding).
std::vector<Bytes> makeJpegs(int width, int height,
                             const std::vector<std::vector<std::string>>& variants) {
    TempDir dir;
    const fs::path input = writeTestPicture(dir.path(), width, height);
    std::string command = "convert '" + input.string() + "'";
    for (size_t i = 0; i < variants.size(); ++i) {
        command += " \\( +clone";
        for (const auto& option : variants[i]) command += " " + option;
        command +=
            " -write '" + (dir.path() / (std::to_string(i) + ".jpg")).string() + "' +delete \\)";
    }
    command += " null:";
    const int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "convert failed (is imagemagick installed?): " << command;
        return {};
    }
    std::vector<Bytes> jpegs;
    for (size_t i = 0; i < variants.size(); ++i)
        jpegs.push_back(readFile(dir.path() / (std::to_string(i) + ".jpg")));
    return jpegs;
}

// stb_image's own result, four bytes a pixel red, green, blue, alpha.
Bytes stbReference(const Bytes& jpeg, int* width, int* height) {
    int components = 0;
    stbi_uc* pixels =
        stbi_load_from_memory(jpeg.data(), int(jpeg.size()), width, height, &components, 4);
    if (!pixels) return {};
    Bytes result(pixels, pixels + size_t(*width) * *height * 4);
    stbi_image_free(pixels);
    return result;
}

// Compares a BGRA frame buffer of `stride` bytes a row with stb's RGBA rows.
void expectBgraEqualsRgba(const Bytes& bgra, size_t stride, const Bytes& rgba, int width,
                          int height) {
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint8_t* got = &bgra[y * stride + x * 4];
            const uint8_t* want = &rgba[(size_t(y) * width + x) * 4];
            ASSERT_TRUE(got[0] == want[2] && got[1] == want[1] && got[2] == want[0] &&
                        got[3] == 255)
                << "pixel " << x << "," << y;
        }
    }
}

// Decodes `jpeg` with the adapter and with stb's loader: both must succeed with the same
// pixels.
void expectEqualsStbLoader(const Bytes& jpeg, int width, int height) {
    int w = 0, h = 0;
    const Bytes reference = stbReference(jpeg, &w, &h);
    ASSERT_EQ(w, width);
    ASSERT_EQ(h, height);
    const size_t stride = size_t(width) * 4;
    Bytes frame(stride * height);
    ASSERT_EQ(stbi_wrap_jpeg_decompress_to_rgb32(jpeg.data(), jpeg.size(), width, height,
                                                 frame.data(), stride),
              1);
    expectBgraEqualsRgba(frame, stride, reference, width, height);
}

// Decodes into rows `padding` bytes wider than the image, filled with `fill` beforehand: the
// pixels must be stb's own, and the bytes beyond each row untouched.
void expectDecodesAsStbLoader(const Bytes& jpeg, int width, int height, size_t padding,
                              uint8_t fill) {
    int w = 0, h = 0;
    const Bytes reference = stbReference(jpeg, &w, &h);
    ASSERT_EQ(w, width);
    ASSERT_EQ(h, height);
    const size_t stride = size_t(width) * 4 + padding;
    Bytes frame(stride * height, fill);
    ASSERT_EQ(stbi_wrap_jpeg_decompress_to_rgb32(jpeg.data(), jpeg.size(), width, height,
                                                 frame.data(), stride),
              1);
    expectBgraEqualsRgba(frame, stride, reference, width, height);
    for (int y = 0; y < height; ++y) {
        for (size_t i = size_t(width) * 4; i < stride; ++i) {
            ASSERT_EQ(frame[y * stride + i], fill);
        }
    }
}

struct Sampling {
    const char* factor;
    int width, height;
};

class JpegAdapterSampling : public ::testing::TestWithParam<Sampling> {};

TEST_P(JpegAdapterSampling, Rgb32EqualsStbLoaderBitForBit) {
    const auto [factor, width, height] = GetParam();
    for (const char* interlace : {"None", "JPEG"}) {
        const Bytes jpeg = makeJpeg(
            width, height, {"-quality", "85", "-sampling-factor", factor, "-interlace", interlace});
        ASSERT_FALSE(jpeg.empty());
        expectDecodesAsStbLoader(jpeg, width, height, 12, 0xA5);
    }
}

TEST_P(JpegAdapterSampling, YuvPlanesConvertToStbLoaderResult) {
    const auto [factor, width, height] = GetParam();
    const Bytes jpeg = makeJpeg(width, height, {"-quality", "80", "-sampling-factor", factor});
    ASSERT_FALSE(jpeg.empty());
    int w = 0, h = 0;
    const Bytes reference = stbReference(jpeg, &w, &h);
    ASSERT_FALSE(reference.empty());

    const size_t stride = size_t(width) + 5;
    Bytes yPlane(stride * height), cbPlane(stride * height), crPlane(stride * height);
    ASSERT_EQ(
        stbi_wrap_jpeg_decompress_to_yuv(jpeg.data(), jpeg.size(), width, height, yPlane.data(),
                                         cbPlane.data(), crPlane.data(), stride),
        1);
    Bytes rgba(size_t(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        stbi_wrap__YCbCr_to_RGB_simd(&rgba[size_t(y) * width * 4], &yPlane[y * stride],
                                     &cbPlane[y * stride], &crPlane[y * stride], width, 4);
    }
    EXPECT_EQ(rgba, reference);
}

INSTANTIATE_TEST_SUITE_P(ConvertMade, JpegAdapterSampling,
                         ::testing::Values(Sampling{"4:4:4", 64, 48}, Sampling{"4:2:2", 64, 48},
                                           Sampling{"4:2:0", 64, 48}, Sampling{"4:4:4", 37, 23},
                                           Sampling{"4:2:2", 37, 23}, Sampling{"4:2:0", 37, 23},
                                           Sampling{"4:2:0", 1, 1}, Sampling{"4:2:2", 9, 17},
                                           Sampling{"4:2:2", 203, 19}),
                         [](const auto& info) {
                             std::string name = info.param.factor;
                             std::erase(name, ':');
                             return "s" + name + "_" + std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

std::pair<size_t, size_t> firstScan(const Bytes& jpeg);

// The sizes and qualities Tight JPEG rectangles come in: full-width strips, narrow columns,
// sizes that leave partial blocks and chroma rows shorter than one vector step, at
// qualities from the lowest (mostly flat blocks) to the highest (few zero coefficients),
// decoded one after the other on one thread.
TEST(JpegAdapter, RectangleSizesAndQualitiesEqualStbLoader) {
    const std::pair<int, int> sizes[] = {{1024, 64}, {505, 16}, {4, 375}, {35, 9},
                                         {33, 8},    {18, 3},   {129, 70}};
    std::vector<std::vector<std::string>> variants;
    for (const char* quality : {"5", "30", "77", "95", "100"}) {
        for (const char* factor : {"4:4:4", "4:2:2", "4:2:0"})
            variants.push_back({"-quality", quality, "-sampling-factor", factor});
    }
    for (const auto& [width, height] : sizes) {
        const std::vector<Bytes> jpegs = makeJpegs(width, height, variants);
        ASSERT_EQ(jpegs.size(), variants.size());
        for (size_t v = 0; v < variants.size(); ++v) {
            SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + " q" +
                         variants[v][1] + " " + variants[v][3]);
            const Bytes& jpeg = jpegs[v];
            ASSERT_FALSE(jpeg.empty());
            expectDecodesAsStbLoader(jpeg, width, height, 4, 0x3C);
        }
    }
}

// A session decodes hundreds of images a second on one thread. Their planes must not go back
// to the kernel after each image and be faulted in again for the next, as they did while
// glibc gave them back after every image. Its thresholds are set here as a new process has
// them: a long-running one may have raised them.
TEST(JpegAdapter, ImagesInTurnDoNotFaultTheirPlanesInAgain) {
    const Bytes jpeg = makeJpeg(512, 512, {"-quality", "80", "-sampling-factor", "4:4:4"});
    ASSERT_FALSE(jpeg.empty());
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    constexpr long kImages = 50;
    long faults = -1;
    std::thread([&] {
        Bytes frame(512 * 512 * 4);
        const auto decode = [&] {
            return stbi_wrap_jpeg_decompress_to_rgb32(jpeg.data(), jpeg.size(), 512, 512,
                                                      frame.data(), 512 * 4) == 1;
        };
        for (int i = 0; i < 5; ++i)
            if (!decode()) return;
        rusage before{}, after{};
        getrusage(RUSAGE_THREAD, &before);
        for (long i = 0; i < kImages; ++i)
            if (!decode()) return;
        getrusage(RUSAGE_THREAD, &after);
        faults = after.ru_minflt - before.ru_minflt;
    }).join();
    ASSERT_GE(faults, 0) << "an image did not decode";
    // The planes alone are 192 pages an image; the decoder's own state a few more.
    EXPECT_LT(faults, kImages * 16);
}

// A decode that fails part-way leaves nothing behind that reaches the next image.
TEST(JpegAdapter, FailedDecodeDoesNotTouchTheNextImage) {
    const Bytes jpeg = makeJpeg(96, 32, {"-quality", "95", "-sampling-factor", "4:2:2"});
    ASSERT_FALSE(jpeg.empty());
    int w = 0, h = 0;
    const Bytes reference = stbReference(jpeg, &w, &h);
    ASSERT_FALSE(reference.empty());
    const auto [begin, end] = firstScan(jpeg);
    ASSERT_GT(end, begin + 100);
    for (size_t cut = begin + 7; cut + 1 < end; cut += 53) {
        Bytes data(jpeg.begin(), jpeg.begin() + ptrdiff_t(cut));
        data.insert(data.end(), {0xFF, 0xD9});
        Bytes broken(96 * 32 * 4);
        EXPECT_EQ(stbi_wrap_jpeg_decompress_to_rgb32(data.data(), data.size(), 96, 32,
                                                     broken.data(), 96 * 4),
                  0);
        Bytes frame(96 * 32 * 4, 0);
        ASSERT_EQ(stbi_wrap_jpeg_decompress_to_rgb32(jpeg.data(), jpeg.size(), 96, 32, frame.data(),
                                                     96 * 4),
                  1);
        expectBgraEqualsRgba(frame, 96 * 4, reference, 96, 32);
    }
}

// Rewrites the component identifiers 1, 2, 3 of the frame and scan headers as 'R', 'G',
// 'B': stb then takes the samples as RGB and converts nothing.
Bytes markComponentsRgb(Bytes jpeg) {
    for (size_t i = 2; i + 4 < jpeg.size();) {
        if (jpeg[i] != 0xFF) return {};
        const uint8_t marker = jpeg[i + 1];
        const size_t length = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
        auto relabel = [&](size_t at) {
            if (jpeg[at] >= 1 && jpeg[at] <= 3) jpeg[at] = "RGB"[jpeg[at] - 1];
        };
        if (marker == 0xC0 || marker == 0xC2) {
            for (int k = 0; k < 3; ++k) relabel(i + 10 + k * 3);
        } else if (marker == 0xDA) {
            const int count = jpeg[i + 4];
            for (int k = 0; k < count; ++k) relabel(i + 5 + k * 2);
            return jpeg;  // the entropy-coded data follows; a baseline file has one scan
        }
        i += 2 + length;
    }
    return {};
}

TEST(JpegAdapter, RgbCodedImageEqualsStbLoader) {
    const Bytes jpeg = markComponentsRgb(makeJpeg(24, 16, {"-sampling-factor", "4:4:4"}));
    ASSERT_FALSE(jpeg.empty());
    int w = 0, h = 0;
    const Bytes reference = stbReference(jpeg, &w, &h);
    ASSERT_FALSE(reference.empty());
    Bytes frame(24 * 16 * 4);
    ASSERT_EQ(
        stbi_wrap_jpeg_decompress_to_rgb32(jpeg.data(), jpeg.size(), 24, 16, frame.data(), 24 * 4),
        1);
    expectBgraEqualsRgba(frame, 24 * 4, reference, 24, 16);
}

TEST(JpegAdapter, RefusesWhatItCannotDecodeWithoutWriting) {
    const Bytes jpeg = makeJpeg(32, 16, {"-sampling-factor", "4:2:0"});
    const Bytes gray = makeJpeg(32, 16, {"-colorspace", "Gray"});
    ASSERT_FALSE(jpeg.empty());
    ASSERT_FALSE(gray.empty());
    Bytes frame(64 * 32 * 4, 0x5A);
    const Bytes untouched = frame;
    uint8_t* out = frame.data();
    const size_t stride = 64 * 4;

    // Another size than the rectangle's, either way: refused before decoding.
    EXPECT_EQ(stbi_wrap_jpeg_decompress_to_rgb32(jpeg.data(), jpeg.size(), 31, 16, out, stride), 0);
    EXPECT_EQ(stbi_wrap_jpeg_decompress_to_rgb32(jpeg.data(), jpeg.size(), 32, 17, out, stride), 0);
    EXPECT_EQ(stbi_wrap_jpeg_decompress_to_rgb32(gray.data(), gray.size(), 32, 16, out, stride), 0);
    // Cut inside the headers; nothing but noise; no data; no destination; a short stride.
    EXPECT_EQ(stbi_wrap_jpeg_decompress_to_rgb32(jpeg.data(), 40, 32, 16, out, stride), 0);
    const Bytes noise(500, 0x37);
    EXPECT_EQ(stbi_wrap_jpeg_decompress_to_rgb32(noise.data(), noise.size(), 32, 16, out, stride),
              0);
    EXPECT_EQ(stbi_wrap_jpeg_decompress_to_rgb32(jpeg.data(), 0, 32, 16, out, stride), 0);
    EXPECT_EQ(stbi_wrap_jpeg_decompress_to_rgb32(jpeg.data(), jpeg.size(), 32, 16, nullptr, stride),
              0);
    EXPECT_EQ(stbi_wrap_jpeg_decompress_to_rgb32(jpeg.data(), jpeg.size(), 32, 16, out, 32 * 4 - 1),
              0);
    EXPECT_EQ(frame, untouched);

    Bytes y(32 * 16), cb(32 * 16), cr(32 * 16);
    EXPECT_EQ(stbi_wrap_jpeg_decompress_to_yuv(jpeg.data(), jpeg.size(), 16, 32, y.data(),
                                               cb.data(), cr.data(), 32),
              0);
    EXPECT_EQ(stbi_wrap_jpeg_decompress_to_yuv(jpeg.data(), jpeg.size(), 32, 16, y.data(), nullptr,
                                               cr.data(), 32),
              0);
    EXPECT_EQ(stbi_wrap_jpeg_decompress_to_yuv(jpeg.data(), jpeg.size(), 32, 16, y.data(),
                                               cb.data(), cr.data(), 31),
              0);
}

// A Huffman table of more than 256 symbols would make stb write past its tables.
TEST(JpegAdapter, RefusesHuffmanTableOfMoreThan256Symbols) {
    const Bytes jpeg = makeJpeg(16, 16, {"-sampling-factor", "4:4:4"});
    ASSERT_GT(jpeg.size(), 2u);
    // After SOI: a DHT segment whose one table counts 255 codes of length 1 and 45 of 2.
    Bytes hostile(jpeg.begin(), jpeg.begin() + 2);
    const Bytes table = {0xFF, 0xC4, 0x00, 0x13, 0x00, 255, 45, 0, 0, 0, 0,
                         0,    0,    0,    0,    0,    0,   0,  0, 0, 0};
    hostile.insert(hostile.end(), table.begin(), table.end());
    hostile.insert(hostile.end(), jpeg.begin() + 2, jpeg.end());
    hostile.resize(hostile.size() + 400, 0x41);  // the symbols stb would read

    Bytes frame(16 * 16 * 4, 0x5A);
    const Bytes untouched = frame;
    EXPECT_EQ(stbi_wrap_jpeg_decompress_to_rgb32(hostile.data(), hostile.size(), 16, 16,
                                                 frame.data(), 16 * 4),
              0);
    EXPECT_EQ(frame, untouched);
    Bytes y(16 * 16), cb(16 * 16), cr(16 * 16);
    EXPECT_EQ(stbi_wrap_jpeg_decompress_to_yuv(hostile.data(), hostile.size(), 16, 16, y.data(),
                                               cb.data(), cr.data(), 16),
              0);
    // The same image without that segment decodes.
    EXPECT_EQ(
        stbi_wrap_jpeg_decompress_to_rgb32(jpeg.data(), jpeg.size(), 16, 16, frame.data(), 16 * 4),
        1);
}

TEST(JpegAdapter, TruncatedScanFailsOrDecodesInsideTheRectangle) {
    const Bytes jpeg = makeJpeg(48, 40, {"-quality", "95"});
    ASSERT_FALSE(jpeg.empty());
    for (size_t cut = jpeg.size() / 2; cut < jpeg.size(); cut += 37) {
        Bytes data(jpeg.begin(), jpeg.begin() + ptrdiff_t(cut));
        Bytes frame(48 * 40 * 4 + 64, 0x11);
        stbi_wrap_jpeg_decompress_to_rgb32(data.data(), data.size(), 48, 40, frame.data(), 48 * 4);
        for (size_t i = 48 * 40 * 4; i < frame.size(); ++i) ASSERT_EQ(frame[i], 0x11);
    }
}

// Where the entropy-coded data of the first scan of `jpeg` begins and ends (at the next
// marker).
std::pair<size_t, size_t> firstScan(const Bytes& jpeg) {
    for (size_t i = 2; i + 4 < jpeg.size();) {
        if (jpeg[i] != 0xFF) return {0, 0};
        const size_t length = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
        if (jpeg[i + 1] == 0xDA) {
            const size_t begin = i + 2 + length;
            for (size_t end = begin; end + 1 < jpeg.size(); ++end)
                if (jpeg[end] == 0xFF && jpeg[end + 1] != 0) return {begin, end};
            return {0, 0};
        }
        i += 2 + length;
    }
    return {0, 0};
}

// A scan that ends early, at a marker inside a block, used to read on past its data (and
// shift by a negative bit count); it fails now, whatever the marker and wherever the cut.
TEST(JpegAdapter, ScanCutShortByMarkerFails) {
    const Bytes jpeg = makeJpeg(48, 40, {"-quality", "90", "-sampling-factor", "4:2:0"});
    const Bytes progressive = makeJpeg(48, 40, {"-quality", "90", "-interlace", "JPEG"});
    ASSERT_FALSE(jpeg.empty());
    ASSERT_FALSE(progressive.empty());
    const auto [begin, end] = firstScan(jpeg);
    ASSERT_GT(end, begin + 40);
    Bytes frame(48 * 40 * 4);
    ASSERT_EQ(
        stbi_wrap_jpeg_decompress_to_rgb32(jpeg.data(), jpeg.size(), 48, 40, frame.data(), 48 * 4),
        1);
    // The last byte may hold only padding bits; every cut before it takes real ones.
    for (uint8_t marker : {0xD9, 0xD0, 0x01, 0xC4}) {
        for (size_t cut = begin; cut + 1 < end; cut += 7) {
            Bytes data(jpeg.begin(), jpeg.begin() + ptrdiff_t(cut));
            data.insert(data.end(), {0xFF, marker, 0xFF, 0xD9});
            EXPECT_EQ(stbi_wrap_jpeg_decompress_to_rgb32(data.data(), data.size(), 48, 40,
                                                         frame.data(), 48 * 4),
                      0)
                << "marker " << int(marker) << " at " << cut - begin << " of " << end - begin;
        }
    }
    // The first scan of a progressive image (the DC coefficients), cut the same way.
    const auto [dcBegin, dcEnd] = firstScan(progressive);
    ASSERT_GT(dcEnd, dcBegin + 4);
    for (size_t cut = dcBegin; cut + 1 < dcEnd; ++cut) {
        Bytes data(progressive.begin(), progressive.begin() + ptrdiff_t(cut));
        data.insert(data.end(), {0xFF, 0xD9});
        EXPECT_EQ(stbi_wrap_jpeg_decompress_to_rgb32(data.data(), data.size(), 48, 40, frame.data(),
                                                     48 * 4),
                  0)
            << "at " << cut - dcBegin << " of " << dcEnd - dcBegin;
    }
}

// A Tight JPEG rectangle that a fuzzer made: its scan meets a marker mid-block, which drove
// stb's bit count below zero.
TEST(JpegAdapter, RefusesScanCutByMarkerFromServer) {
    const Bytes jpeg = readFile(fs::path(JPEG_TEST_DATA_DIR) / "scan-cut-by-marker.jpg");
    ASSERT_EQ(jpeg.size(), 1053u);
    Bytes frame(64 * 48 * 4 + 64, 0x11);
    EXPECT_EQ(
        stbi_wrap_jpeg_decompress_to_rgb32(jpeg.data(), jpeg.size(), 64, 48, frame.data(), 64 * 4),
        0);
    for (size_t i = 64 * 48 * 4; i < frame.size(); ++i) ASSERT_EQ(frame[i], 0x11);
    Bytes y(64 * 48), cb(64 * 48), cr(64 * 48);
    EXPECT_EQ(stbi_wrap_jpeg_decompress_to_yuv(jpeg.data(), jpeg.size(), 64, 48, y.data(),
                                               cb.data(), cr.data(), 64),
              0);
}

TEST(JpegAdapter, BgrConverterIsRgbConverterWithRedAndBlueSwapped) {
    std::mt19937 random(7);
    for (int step : {4, 3, 5, 8}) {
        for (int count : {0, 1, 7, 8, 9, 15, 16, 17, 33, 64}) {
            Bytes y(count), cb(count), cr(count);
            for (int i = 0; i < count; ++i) {
                y[i] = uint8_t(random());
                cb[i] = uint8_t(random());
                cr[i] = uint8_t(random());
            }
            // Extremes too, where the results clamp.
            if (count >= 4) {
                y[0] = 0, cb[0] = 0, cr[0] = 0;
                y[1] = 255, cb[1] = 255, cr[1] = 255;
                y[2] = 0, cb[2] = 255, cr[2] = 0;
                y[3] = 255, cb[3] = 0, cr[3] = 255;
            }
            const size_t size = size_t(std::max(count, 1)) * step + 4;
            Bytes rgb(size, 0x77), bgr(size, 0x77);
            stbi_wrap__YCbCr_to_RGB_simd(rgb.data(), y.data(), cb.data(), cr.data(), count, step);
            stbi_wrap__YCbCr_to_BGR_simd(bgr.data(), y.data(), cb.data(), cr.data(), count, step);
            for (int i = 0; i < count; ++i) {
                const uint8_t* r = &rgb[size_t(i) * step];
                const uint8_t* b = &bgr[size_t(i) * step];
                ASSERT_EQ(b[0], r[2]) << "step " << step << " count " << count << " at " << i;
                ASSERT_EQ(b[1], r[1]);
                ASSERT_EQ(b[2], r[0]);
                // With a step of 3 the next pixel overwrites the alpha byte.
                if (step >= 4 || i == count - 1) {
                    ASSERT_EQ(b[3], 255);
                }
            }
        }
    }
}

// Flat areas and smooth gradients at a low quality: mostly blocks of a DC coefficient
// alone, which the adapter fills without the transform; white and black ones at the
// extremes of the clamp.
TEST(JpegAdapter, FlatAndSmoothImagesEqualStbLoader) {
    for (const char* picture :
         {"gradient:#203040-#e0c080", "xc:white", "xc:black", "plasma:fractal -blur 0x3"}) {
        for (const char* factor : {"4:4:4", "4:2:2", "4:2:0"}) {
            SCOPED_TRACE(std::string(picture) + " " + factor);
            TempDir dir;
            const fs::path output = dir.path() / "out.jpg";
            const std::string command = std::string("convert -seed 7 -size 203x61 ") + picture +
                                        " -type TrueColor -quality 30 -sampling-factor " + factor +
                                        " '" + output.string() + "'";
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
            expectEqualsStbLoader(readFile(output), 203, 61);
        }
    }
}

// One image of restart intervals made from convert's own encodings: the picture cut into
// tiles of one interval each, every tile encoded on its own (its DC prediction starts at 0,
// as after a restart marker), their entropy-coded data joined in raster order with RST0 to
// RST7 between them and `fill` 0xFF bytes before each marker.
Bytes withRestartIntervals(int width, int height, int tileWidth, int tileHeight,
                           int mcusPerInterval, const char* factor, int fill) {
    TempDir dir;
    const fs::path input = writeTestPicture(dir.path(), width, height);
    const std::string command =
        "convert '" + input.string() + "' -crop " + std::to_string(tileWidth) + "x" +
        std::to_string(tileHeight) + " +repage -quality 90 -sampling-factor " + factor +
        " -define jpeg:optimize-coding=false '" + (dir.path() / "tile-%d.jpg").string() + "'";
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << command;
        return {};
    }
    const int tiles = (width / tileWidth) * (height / tileHeight);
    Bytes image;
    for (int t = 0; t < tiles; ++t) {
        const Bytes tile = readFile(dir.path() / ("tile-" + std::to_string(t) + ".jpg"));
        const auto [begin, end] = firstScan(tile);
        if (end <= begin) {
            ADD_FAILURE() << "no scan in tile " << t;
            return {};
        }
        if (t == 0) {
            // The headers of the first tile with the whole image's size and a restart
            // interval, up to the scan's data.
            size_t sos = 2;
            while (tile[sos + 1] != 0xDA) sos += 2 + (size_t(tile[sos + 2]) << 8 | tile[sos + 3]);
            image.assign(tile.begin(), tile.begin() + ptrdiff_t(sos));
            for (size_t i = 2; i < sos; i += 2 + (size_t(image[i + 2]) << 8 | image[i + 3])) {
                if (image[i + 1] != 0xC0) continue;
                image[i + 5] = uint8_t(height >> 8);
                image[i + 6] = uint8_t(height);
                image[i + 7] = uint8_t(width >> 8);
                image[i + 8] = uint8_t(width);
            }
            image.insert(image.end(), {0xFF, 0xDD, 0x00, 0x04, uint8_t(mcusPerInterval >> 8),
                                       uint8_t(mcusPerInterval)});
            image.insert(image.end(), tile.begin() + ptrdiff_t(sos),
                         tile.begin() + ptrdiff_t(begin));
        } else {
            image.insert(image.end(), size_t(fill), 0xFF);
            image.insert(image.end(), {0xFF, uint8_t(0xD0 + (t - 1) % 8)});
        }
        image.insert(image.end(), tile.begin() + ptrdiff_t(begin), tile.begin() + ptrdiff_t(end));
    }
    image.insert(image.end(), size_t(fill), 0xFF);
    image.insert(image.end(), {0xFF, 0xD9});
    return image;
}

TEST(JpegAdapter, RestartIntervalsEqualStbLoader) {
    struct Case {
        int width, height, tileWidth, tileHeight, mcusPerInterval;
        const char* factor;
        int fill;
    };
    for (const Case& c : {Case{64, 24, 8, 8, 1, "4:4:4", 0}, Case{96, 32, 32, 16, 2, "4:2:0", 0},
                          Case{96, 16, 48, 8, 3, "4:2:2", 3}, Case{40, 40, 8, 8, 1, "4:4:4", 1}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + c.factor +
                     " interval " + std::to_string(c.mcusPerInterval));
        const Bytes jpeg = withRestartIntervals(c.width, c.height, c.tileWidth, c.tileHeight,
                                                c.mcusPerInterval, c.factor, c.fill);
        ASSERT_FALSE(jpeg.empty());
        expectEqualsStbLoader(jpeg, c.width, c.height);
        // The first restart marker turned into the end of the image: the scan stops short,
        // and the rest of the image was never decoded.
        Bytes cut = jpeg;
        for (size_t i = firstScan(jpeg).first; i + 1 < cut.size(); ++i) {
            if (cut[i] == 0xFF && cut[i + 1] == 0xD0) {
                cut[i + 1] = 0xD9;
                break;
            }
        }
        ASSERT_NE(cut, jpeg);
        Bytes frame(size_t(c.width) * c.height * 4);
        EXPECT_EQ(stbi_wrap_jpeg_decompress_to_rgb32(cut.data(), cut.size(), c.width, c.height,
                                                     frame.data(), c.width * 4),
                  0);
    }
}

// Images whose Huffman tables are each their own (optimised for the image), decoded in turn
// on one thread, more of them than the decoder keeps tables of: each must still be decoded
// with its own tables.
TEST(JpegAdapter, ImagesWithTheirOwnHuffmanTablesInTurnEqualStbLoader) {
    std::vector<std::vector<std::string>> variants;
    for (const char* quality : {"12", "40", "70", "97"}) {
        for (const char* factor : {"4:4:4", "4:2:2", "4:2:0"}) {
            variants.push_back({"-quality", quality, "-sampling-factor", factor, "-define",
                                "jpeg:optimize-coding=true"});
        }
    }
    const std::vector<Bytes> jpegs = makeJpegs(72, 40, variants);
    ASSERT_EQ(jpegs.size(), variants.size());
    for (int round = 0; round < 2; ++round) {
        for (size_t v = 0; v < jpegs.size(); ++v) {
            const size_t i = (v * 5 + round) % jpegs.size();
            SCOPED_TRACE("q" + variants[i][1] + " " + variants[i][3]);
            expectEqualsStbLoader(jpegs[i], 72, 40);
        }
    }
}

// Noise at the highest quality puts 0xFF bytes (stuffed with 0x00) all through the scan, at
// every place of an eight-byte load; fill bytes before the end marker are skipped.
TEST(JpegAdapter, StuffedBytesAtEveryOffsetEqualStbLoader) {
    for (const auto& [width, height] : {std::pair{96, 96}, {203, 37}, {128, 40}}) {
        TempDir dir;
        const fs::path output = dir.path() / "noise.jpg";
        const std::string command = "convert -seed " + std::to_string(width) + " -size " +
                                    std::to_string(width) + "x" + std::to_string(height) +
                                    " xc: +noise Random -quality 100 -sampling-factor 4:4:4 '" +
                                    output.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        Bytes jpeg = readFile(output);
        const auto [begin, end] = firstScan(jpeg);
        ASSERT_GT(end, begin);
        std::vector<int> stuffedAt(8, 0);
        for (size_t i = begin; i + 1 < end; ++i)
            if (jpeg[i] == 0xFF && jpeg[i + 1] == 0x00) ++stuffedAt[(i - begin) % 8];
        for (int offset = 0; offset < 8; ++offset) ASSERT_GT(stuffedAt[offset], 0) << offset;
        expectEqualsStbLoader(jpeg, width, height);
        jpeg.insert(jpeg.begin() + ptrdiff_t(end), {0xFF, 0xFF, 0xFF});
        expectEqualsStbLoader(jpeg, width, height);
    }
}

// Damaged entropy-coded data: whatever the decode makes of it, it stays inside the rectangle,
// and where stb's loader decodes the same bytes too, the pixels are the same.
TEST(JpegAdapter, DamagedScansStayInsideAndEqualStbLoaderWhereBothDecode) {
    std::vector<std::vector<std::string>> variants;
    for (const char* factor : {"4:4:4", "4:2:2", "4:2:0"})
        variants.push_back({"-quality", "75", "-sampling-factor", factor});
    const std::vector<Bytes> jpegs = makeJpegs(80, 48, variants);
    ASSERT_EQ(jpegs.size(), variants.size());
    std::mt19937 random(17);
    int bothDecoded = 0;
    for (const Bytes& jpeg : jpegs) {
        const auto [begin, end] = firstScan(jpeg);
        ASSERT_GT(end, begin + 16);
        for (int trial = 0; trial < 150; ++trial) {
            Bytes damaged = jpeg;
            const int changes = 1 + trial % 3;
            for (int c = 0; c < changes; ++c) {
                const size_t at = begin + random() % (end - begin);
                // Any value, 0xFF (a stuffed byte or a marker with the next one) included.
                damaged[at] = trial % 5 == 0 ? 0xFF : uint8_t(random());
            }
            if (trial % 7 == 0) damaged.resize(begin + random() % (end - begin));
            const size_t stride = 80 * 4 + 8;
            Bytes frame(stride * 48 + 64, 0x6B);
            const int decoded = stbi_wrap_jpeg_decompress_to_rgb32(damaged.data(), damaged.size(),
                                                                   80, 48, frame.data(), stride);
            for (int y = 0; y < 48; ++y) {
                for (size_t i = 80 * 4; i < stride; ++i) ASSERT_EQ(frame[y * stride + i], 0x6B);
            }
            for (size_t i = stride * 48; i < frame.size(); ++i) ASSERT_EQ(frame[i], 0x6B);
            int w = 0, h = 0;
            const Bytes reference = stbReference(damaged, &w, &h);
            if (decoded && !reference.empty()) {
                ++bothDecoded;
                expectBgraEqualsRgba(frame, stride, reference, 80, 48);
            }
        }
    }
    // The comparison must have had something to compare.
    EXPECT_GT(bothDecoded, 50);
}

// Every DC value the transform can be given, alone in its block: the flat level the adapter
// fills such blocks with.
TEST(JpegAdapter, InverseDctOfEveryDcOnlyBlockIsTheClampedLevel) {
    for (int dc = -32768; dc <= 32767; ++dc) {
        int16_t coefficients[64] = {};
        coefficients[0] = int16_t(dc);
        uint8_t out[64];
        stbi_wrap__idct_simd(out, 8, coefficients);
        const int level = std::clamp((dc + 1028) >> 3, 0, 255);
        for (int i = 0; i < 64; ++i) ASSERT_EQ(out[i], level) << "dc " << dc << " sample " << i;
    }
}

TEST(JpegAdapter, InverseDctOfDcOnlyBlockIsFlat) {
    // A DC of 16 lifts the level-shifted block to 128 + 16 / 8.
    for (auto [dc, level] : {std::pair{16, 130}, {0, 128}, {-80, 118}, {2000, 255}, {-2000, 0}}) {
        int16_t coefficients[64] = {};
        coefficients[0] = int16_t(dc);
        uint8_t out[8 * 16];
        std::fill(std::begin(out), std::end(out), 0xEE);
        stbi_wrap__idct_simd(out, 16, coefficients);
        for (int row = 0; row < 8; ++row) {
            for (int column = 0; column < 16; ++column) {
                ASSERT_EQ(out[row * 16 + column], column < 8 ? level : 0xEE)
                    << "dc " << dc << " at " << column << "," << row;
            }
        }
    }
}

}  // namespace
