#include <gtest/gtest.h>

#include <array>
#include <map>

#include "tests/support/CaptureFile.h"
#include "tests/support/JpegWriter.h"
#include "tests/velmora/codecs-real/CodecHarness.h"
#include "velmora/codecs/VncCodecTight.h"
#include "velmora/jpeg/JpegAdapter.h"
#include "velmora/wire/VncPacketLogger.h"

// The reference: stb's own JPEG loader, compiled privately for the test.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#include "velmora/jpeg/StbImage.h"

namespace vnc_codec_tight_tests {

using namespace velmora;
using namespace velmora::testing;

namespace {

constexpr int32_t kTight = 7;

// A JPEG of the picture as a server's encoder makes it, and what stb decodes it to.
Bytes jpegOf(const Picture& picture, int quality) {
    return testsupport::jpegOf(picture.rgb, picture.width, picture.height, quality);
}

Picture stbDecoded(const Bytes& jpeg) {
    int w = 0, h = 0, n = 0;
    stbi_uc* pixels = stbi_load_from_memory(jpeg.data(), int(jpeg.size()), &w, &h, &n, 3);
    Picture picture{uint32_t(w), uint32_t(h)};
    for (size_t i = 0; pixels && i < picture.rgb.size(); ++i)
        picture.rgb[i] =
            uint32_t(pixels[i * 3]) << 16 | uint32_t(pixels[i * 3 + 1]) << 8 | pixels[i * 3 + 2];
    stbi_image_free(pixels);
    return picture;
}

// A JPEG whose frame header claims another size.
Bytes withClaimedSize(Bytes jpeg, uint16_t width, uint16_t height) {
    for (size_t i = 0; i + 8 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            jpeg[i + 5] = uint8_t(height >> 8);
            jpeg[i + 6] = uint8_t(height);
            jpeg[i + 7] = uint8_t(width >> 8);
            jpeg[i + 8] = uint8_t(width);
            return jpeg;
        }
    }
    ADD_FAILURE() << "no frame header";
    return jpeg;
}

// The server side of Tight: four persistent deflate streams that the control byte's low
// bits reset, and the filters.
class TightEncoder {
  public:
    explicit TightEncoder(const PixelMode& mode) : mode_(mode) { reset(0x0F); }

    Bytes fill(uint32_t rgb, uint8_t resets = 0) {
        reset(resets);
        Wire wire;
        wire.u8(uint8_t(0x80 | resets));
        mode_.tpixel(wire.bytes, rgb);
        return wire.bytes;
    }
    Bytes jpeg(const Bytes& image, uint8_t resets = 0) {
        reset(resets);
        return Wire().u8(uint8_t(0x90 | resets)).compact(uint32_t(image.size())).add(image).bytes;
    }
    // Copy filter; the filter byte only when asked for.
    Bytes copy(const Picture& picture, uint32_t stream, bool filterByte = false,
               uint8_t resets = 0) {
        Bytes data;
        for (uint32_t rgb : picture.rgb) mode_.tpixel(data, rgb);
        return basic(stream, filterByte ? std::optional<uint8_t>(0) : std::nullopt, {}, data,
                     resets);
    }
    Bytes palette(const Picture& picture, uint32_t stream) {
        std::vector<uint32_t> colours;
        std::map<uint32_t, uint32_t> index;
        for (uint32_t rgb : picture.rgb)
            if (index.emplace(rgb, uint32_t(colours.size())).second) colours.push_back(rgb);
        Bytes header{uint8_t(colours.size() - 1)};
        for (uint32_t rgb : colours) mode_.tpixel(header, rgb);
        Bytes data;
        if (colours.size() == 2) {
            for (uint32_t y = 0; y < picture.height; ++y)
                for (uint32_t x = 0; x < picture.width; x += 8) {
                    uint8_t byte = 0;
                    for (uint32_t b = 0; b < 8 && x + b < picture.width; ++b)
                        byte |= uint8_t(index[picture.at(x + b, y)] << (7 - b));
                    data.push_back(byte);
                }
        } else {
            for (uint32_t rgb : picture.rgb) data.push_back(uint8_t(index[rgb]));
        }
        return basic(stream, 1, header, data);
    }
    Bytes gradient(const Picture& picture, uint32_t stream) {
        // Components as the wire holds them: 8 bits for millions, 5 for thousands.
        const bool wide = mode_.millions;
        const int32_t max = wide ? 255 : 31;
        auto component = [&](uint32_t rgb, int c) -> int32_t {
            if (wide) return (rgb >> (16 - 8 * c)) & 0xFF;
            return (mode_.pixel555(rgb) >> (10 - 5 * c)) & 0x1F;
        };
        Bytes data;
        for (uint32_t y = 0; y < picture.height; ++y)
            for (uint32_t x = 0; x < picture.width; ++x) {
                int32_t residual[3];
                for (int c = 0; c < 3; ++c) {
                    const int32_t left = x ? component(picture.at(x - 1, y), c) : 0;
                    const int32_t up = y ? component(picture.at(x, y - 1), c) : 0;
                    const int32_t upLeft = x && y ? component(picture.at(x - 1, y - 1), c) : 0;
                    const int32_t prediction = std::clamp(left + up - upLeft, 0, max);
                    residual[c] = (component(picture.at(x, y), c) - prediction) & max;
                }
                if (wide) {
                    data.insert(data.end(),
                                {uint8_t(residual[0]), uint8_t(residual[1]), uint8_t(residual[2])});
                } else {
                    const uint16_t v = uint16_t(residual[0] << 10 | residual[1] << 5 | residual[2]);
                    data.insert(data.end(), {uint8_t(v), uint8_t(v >> 8)});
                }
            }
        return basic(stream, 2, {}, data);
    }

    // A basic rectangle: control, filter, the filter's header, then the data as it is
    // below 12 bytes, else behind a compact length through the stream.
    Bytes basic(uint32_t stream, std::optional<uint8_t> filter, const Bytes& filterHeader,
                const Bytes& data, uint8_t resets = 0) {
        reset(resets);
        Wire wire;
        wire.u8(uint8_t(resets | stream << 4 | (filter ? 0x40 : 0)));
        if (filter) wire.u8(*filter);
        wire.add(filterHeader);
        if (data.size() < 12) return wire.add(data).bytes;
        const Bytes piece = streams_[stream]->piece(data);
        return wire.compact(uint32_t(piece.size())).add(piece).bytes;
    }
    Deflater& stream(uint32_t index) { return *streams_[index]; }

  private:
    void reset(uint8_t bits) {
        for (int i = 0; i < 4; ++i)
            if (bits & (1 << i)) streams_[i] = std::make_unique<Deflater>();
    }
    const PixelMode& mode_;
    std::array<std::unique_ptr<Deflater>, 4> streams_;
};

// A picture of `count` colours spread over it.
Picture manyColours(uint32_t w, uint32_t h, uint32_t count, uint32_t seed) {
    Picture p(w, h);
    std::mt19937 random(seed);
    std::vector<uint32_t> colours(count);
    for (uint32_t i = 0; i < count; ++i) colours[i] = (i * 0x010305 * 7 + 0x203040) & 0xFFFFFF;
    for (auto& v : p.rgb) v = colours[random() % count];
    for (uint32_t i = 0; i < count && i < p.rgb.size(); ++i) p.rgb[i] = colours[i];
    return p;
}

// A decode buffer on the heap, for formats and roads the renderer does not offer.
struct HeapAllocator {
    struct Storage : VncRectBufferStorage {
        explicit Storage(size_t n) : bytes(n, 0xEE) {}
        Bytes bytes;
    };
    std::vector<int32_t> refused;
    int calls = 0;
    bool operator()(vnc_rect_buffer_descriptor& d, uint32_t w, uint32_t h, int32_t format) {
        ++calls;
        if (std::find(refused.begin(), refused.end(), format) != refused.end()) return false;
        const uint32_t bpp = VncBytesPerPixelForOutputFormat(format);
        d.width = w;
        d.height = h;
        d.bytes_per_pixel = bpp;
        d.bytes_per_row = uint64_t(w) * bpp;
        d.format = format;
        auto storage = std::make_unique<Storage>(d.bytes_per_row * h * (format == 7 ? 3 : 1));
        d.data = storage->bytes.data();
        if (format == 7) {
            d.planes[1] = d.data + d.bytes_per_row * h;
            d.planes[2] = d.planes[1] + d.bytes_per_row * h;
        }
        d.renderer_private = std::move(storage);
        return true;
    }
};

vnc_pixel_format format565() {
    return kVncSupportedPixelFormats[1];
}
vnc_pixel_format format8() {
    return kVncSupportedPixelFormats[3];
}

class TightModes : public CodecTest, public ::testing::WithParamInterface<PixelMode> {};

}  // namespace

// Every kind of rectangle, every stream, resets, both sizes of data; JPEG goes straight into
// the frame buffer in both colour modes.
TEST_P(TightModes, EveryKindDrawsExactly) {
    const PixelMode& mode = GetParam();
    setScreen(320, 240);
    TightEncoder encoder(mode);
    const Bytes jpeg = jpegOf(smooth(64, 48, 3), 90);
    struct Part {
        const char* name;
        uint32_t x, y;
        Picture picture;
        Bytes bytes;
        Outcome road;
    };
    std::vector<Part> parts;
    auto add = [&](const char* name, uint32_t x, uint32_t y, const Picture& picture, Bytes bytes,
                   Outcome road = Outcome::buffer) {
        parts.push_back({name, x, y, picture, std::move(bytes), road});
    };
    const Picture big = noise(100, 80, 1), tiny = noise(1, 1, 2), small = noise(2, 2, 3);
    const Picture two = fewColours(37, 20, 2, 4), five = fewColours(40, 30, 5, 5);
    const Picture many = manyColours(50, 40, 200, 6), soft = smooth(90, 60, 7);
    add("fill", 0, 0, Picture(320, 240, 0x336699), encoder.fill(0x336699));
    add("copy, stream 0", 5, 5, big, encoder.copy(big, 0));
    add("copy 1x1, raw", 300, 200, tiny, encoder.copy(tiny, 1, true));
    add("copy 2x2", 310, 210, small, encoder.copy(small, 2));
    add("palette of 2: bitmap", 120, 10, two, encoder.palette(two, 2));
    add("palette of 5", 120, 40, five, encoder.palette(five, 3));
    add("palette of 200", 170, 40, many, encoder.palette(many, 1));
    add("gradient", 10, 100, soft, encoder.gradient(soft, 3));
    add("jpeg", 200, 150, stbDecoded(jpeg), encoder.jpeg(jpeg, 0x02), Outcome::direct);
    add("copy after stream 2 was reset", 310, 210, small, encoder.copy(small, 2));
    add("copy, all streams reset", 5, 5, big, encoder.copy(big, 0, false, 0x0F));
    add("copy, stream 0 again", 5, 90, big, encoder.copy(big, 0));
    add("palette of 5, stream 3 again", 120, 70, five, encoder.palette(five, 3));
    add("gradient, stream 3 again", 110, 150, soft, encoder.gradient(soft, 3));
    Wire wire;
    for (const auto& part : parts) wire.add(part.bytes);
    wire.u8(0xA5);
    ServerBytes server(wire.bytes);
    VncCodecTight codec;
    Picture screen(320, 240);
    for (const auto& part : parts) {
        SCOPED_TRACE(part.name);
        const auto header =
            rectHeader(part.x, part.y, part.picture.width, part.picture.height, kTight);
        ASSERT_EQ(decodeRect(codec, header, mode, server.reader()), part.road) << lastError;
        screen.paste(part.picture, part.x, part.y);
        ASSERT_TRUE(shows(screen, 0, 0, mode));
    }
    EXPECT_EQ(server.nextByte(), 0xA5);
}

// Decoded ahead, palettes drawn by the helper land as they do at once, in the
// order the rectangles came: the rectangles overlap, so one drawn out of turn shows, and so
// do images and filters drawn at once over rows the helper has not drawn yet. The
// frame buffer takes 32-bit pixels only: in thousands of colours the copy and gradient
// filters, which want 16-bit ones, are left out.
TEST_P(TightModes, DecodedAheadDrawsAsAtOnce) {
    const PixelMode& mode = GetParam();
    const uint32_t w = 800, h = 600;
    TightEncoder encoder(mode);
    const Bytes jpeg = jpegOf(smooth(64, 48, 3), 90);
    struct Part {
        uint32_t x, y;
        Picture picture;
        Bytes bytes;
    };
    std::vector<Part> parts;
    for (uint32_t n = 0; n < 60; ++n) {
        const uint32_t x = (n * 53) % 700, y = (n * 31) % 520, stream = n % 4;
        const uint32_t kinds = mode.millions ? 6 : 4;
        Picture picture;
        Bytes bytes;
        switch (n % kinds) {
            case 0: {
                const uint32_t colour = (n * 0x0B1D2F) & 0xFFFFFF;
                picture = Picture(60 + n, 40, colour);
                bytes = encoder.fill(colour);
                break;
            }
            case 1:
                picture = fewColours(90 + n, 50, 2, n);
                bytes = encoder.palette(picture, stream);
                break;
            case 2:
                picture = fewColours(70, 45 + n % 7, 9, n);
                bytes = encoder.palette(picture, stream);
                break;
            case 3:
                picture = manyColours(64, 40, 200, n);
                bytes = encoder.palette(picture, stream);
                break;
            case 4:
                picture = noise(50, 30, n);
                bytes = encoder.copy(picture, stream);
                break;
            default:
                picture = smooth(40, 30, n);
                bytes = encoder.gradient(picture, 3);
                break;
        }
        parts.push_back({x, y, picture, bytes});
        // Now and then an image, drawn by the caller over what the helper may still draw.
        if (n % 15 == 7) parts.push_back({x + 10, y + 5, stbDecoded(jpeg), encoder.jpeg(jpeg)});
        // Now and then one larger than the staging area, handed over in pieces.
        if (n % 20 == 10) {
            const Picture large = fewColours(700, 400, 2, 100 + n);
            parts.push_back({n % 50, n % 150, large, encoder.palette(large, stream)});
        }
    }
    Wire wire;
    for (const auto& part : parts) wire.add(part.bytes);
    wire.u8(0xA5);

    expectAheadDrawsAsAtOnce<VncCodecTight>(parts, wire.bytes, mode, w, h, kTight);
}

// The piece of a copy rectangle ending 1-2 bytes past a multiple of 16 KiB: its last bytes
// must reach the stream, or the next rectangle on that stream breaks.
TEST_P(TightModes, TailOfTheMarkerInItsOwnChunkIsStillInflated) {
    const PixelMode& mode = GetParam();
    setScreen(256, 256);
    TightEncoder encoder(mode);
    Wire wire;
    std::vector<Picture> pictures;
    for (uint32_t over : {1u, 2u}) {
        const uint64_t target = 16384 + over;
        auto pieceSize = [&](const Picture& picture) {
            Deflater trial(encoder.stream(0));
            Bytes data;
            for (uint32_t rgb : picture.rgb) mode.tpixel(data, rgb);
            return trial.piece(data).size();
        };
        auto found = pictureWithPieceSize(64, target, pieceSize);
        ASSERT_TRUE(found) << over;
        wire.add(encoder.copy(*found, 0));
        pictures.push_back(*found);
    }
    const Picture after = fewColours(60, 30, 3, 9);
    wire.add(encoder.copy(after, 0));
    pictures.push_back(after);
    ServerBytes server(wire.bytes);
    VncCodecTight codec;
    uint32_t x = 0;
    Picture screen(256, 256);
    for (const auto& picture : pictures) {
        ASSERT_EQ(decodeRect(codec, rectHeader(x, 0, picture.width, picture.height, kTight), mode,
                             server.reader()),
                  Outcome::buffer);
        screen.paste(picture, x, 0);
        x += picture.width;
    }
    EXPECT_TRUE(shows(screen, 0, 0, mode));
}

INSTANTIATE_TEST_SUITE_P(Colours, TightModes, ::testing::Values(kMillions, kThousands),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VncCodecTight, CompactLengths) {
    struct Case {
        Bytes bytes;
        uint32_t length;
    } cases[] = {{{0x00}, 0},
                 {{0x05}, 5},
                 {{0x7F}, 127},
                 {{0x80, 0x01}, 128},
                 {{0xFF, 0x7F}, 16383},
                 {{0x80, 0x80, 0x01}, 16384},
                 {{0xFF, 0xFF, 0x7F}, 2097151},
                 {{0xFF, 0xFF, 0xFF}, 4194303}};
    for (const auto& c : cases) {
        Bytes bytes = c.bytes;
        bytes.push_back(0xA5);
        ServerBytes server(bytes);
        uint32_t length = 99;
        ASSERT_TRUE(VncCodecTight::decodeLength(length, server.reader()));
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(server.nextByte(), 0xA5);
    }
    ServerBytes cut({0x80});
    uint32_t length = 0;
    EXPECT_FALSE(VncCodecTight::decodeLength(length, cut.reader()));
}

// The codec's own rules, on heap buffers: what each rectangle reads and writes.
TEST(VncCodecTight, RulesByHand) {
    const PixelMode& m = kMillions;
    auto decode = [](const vnc_pixel_format& format, uint16_t w, uint16_t h, Bytes bytes,
                     vnc_rect_buffer_descriptor& buffer, int& next) {
        bytes.push_back(0xA5);
        ServerBytes server(bytes);
        VncCodecTight codec;
        HeapAllocator allocator;
        const bool ok = codec.decode(rectHeader(0, 0, w, h, kTight), format, server.reader(),
                                     std::ref(allocator), buffer);
        next = server.nextByte();
        return ok;
    };
    auto pixel32 = [](const vnc_rect_buffer_descriptor& b, uint32_t x, uint32_t y) {
        uint32_t v;
        std::memcpy(&v, b.data + y * b.bytes_per_row + x * 4, 4);
        return v;
    };
    int next = 0;
    {
        // A fill of 0x10, 0x20, 0x30 gives the pixel 0x00102030 everywhere.
        vnc_rect_buffer_descriptor buffer;
        ASSERT_TRUE(decode(m.format(), 3, 2, {0x80, 0x10, 0x20, 0x30}, buffer, next));
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t x = 0; x < 3; ++x) EXPECT_EQ(pixel32(buffer, x, y), 0x00102030u);
        EXPECT_EQ(next, 0xA5);
    }
    {
        // 1 × 1 copy: three raw bytes, no length.
        vnc_rect_buffer_descriptor buffer;
        ASSERT_TRUE(decode(m.format(), 1, 1, {0x00, 0x11, 0x22, 0x33}, buffer, next));
        EXPECT_EQ(pixel32(buffer, 0, 0) & 0xFFFFFF, 0x112233u);
        EXPECT_EQ(next, 0xA5);
    }
    {
        // 2 × 2 copy: 12 bytes, so a compact length and zlib data.
        Deflater deflater;
        const Bytes piece = deflater.piece({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
        vnc_rect_buffer_descriptor buffer;
        ASSERT_TRUE(decode(m.format(), 2, 2,
                           Wire().u8(0x00).compact(uint32_t(piece.size())).add(piece).bytes, buffer,
                           next));
        EXPECT_EQ(pixel32(buffer, 1, 1) & 0xFFFFFF, 0x0A0B0Cu);
        EXPECT_EQ(next, 0xA5);
    }
    {
        // Control 0xA0 fails without reading on; so does an unknown filter.
        vnc_rect_buffer_descriptor buffer;
        EXPECT_FALSE(decode(m.format(), 2, 2, {0xA0}, buffer, next));
        EXPECT_EQ(next, 0xA5);
        EXPECT_FALSE(decode(m.format(), 2, 2, {0x40, 0x03}, buffer, next));
    }
    {
        // A palette index beyond the palette fails the rectangle.
        vnc_rect_buffer_descriptor buffer;
        EXPECT_FALSE(decode(m.format(), 3, 1,
                            {0x40, 0x01, 0x02, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 3}, buffer, next));
        EXPECT_TRUE(decode(m.format(), 3, 1, {0x40, 0x01, 0x02, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2},
                           buffer, next));
        EXPECT_EQ(pixel32(buffer, 2, 0) & 0xFFFFFF, 0x070809u);
    }
    {
        // Gradient on 5-6-5: residuals of 0 after the first pixel repeat it.
        vnc_rect_buffer_descriptor buffer;
        ASSERT_TRUE(
            decode(format565(), 2, 2, {0x40, 0x02, 0x34, 0x12, 0, 0, 0, 0, 0, 0}, buffer, next));
        for (uint32_t i = 0; i < 4; ++i) {
            uint16_t v;
            std::memcpy(&v, buffer.data + (i / 2) * buffer.bytes_per_row + (i % 2) * 2, 2);
            EXPECT_EQ(v, 0x1234) << i;
        }
        EXPECT_EQ(buffer.format, kVncPixelOutputFormatRGB565);
        // Not for 8-bit pixels.
        EXPECT_FALSE(decode(format8(), 2, 2, {0x40, 0x02, 1, 2, 3, 4}, buffer, next));
    }
}

// A palette index beyond the palette fails the rectangle for that reason, said once: the
// compressed data around it was sound.
TEST(VncCodecTight, APaletteIndexOutOfRangeIsNamedAsTheCause) {
    Deflater deflater;
    Bytes indexes(12, 1);
    indexes[7] = 5;  // of three colours
    const Bytes piece = deflater.piece(indexes);
    Bytes bytes = Wire()
                      .u8(0x40)
                      .u8(0x01)
                      .u8(0x02)
                      .add({1, 2, 3, 4, 5, 6, 7, 8, 9})
                      .compact(uint32_t(piece.size()))
                      .add(piece)
                      .bytes;
    ServerBytes server(bytes);
    VncCodecTight codec;
    HeapAllocator allocator;
    vnc_rect_buffer_descriptor buffer;
    bool ok = false;
    const std::string log = systemLogOf([&] {
        ok = codec.decode(rectHeader(4, 2, 12, 1, kTight), kMillions.format(), server.reader(),
                          std::ref(allocator), buffer);
    });
    EXPECT_FALSE(ok);
    EXPECT_NE(log.find("12x1 at 4,2: palette index 5 out of range (the palette has 3 colours)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("corrupt"), std::string::npos) << log;
    EXPECT_EQ(log.find("failing due to"), std::string::npos) << log;
}

// A palette rectangle with an index beyond its palette fails once: at once, or, when the
// helper had it, at the wait that follows. The streams stay in step, so the next rectangle
// still decodes.
TEST_F(CodecTest, TightFailureDecodedAheadIsReportedOnce) {
    TightEncoder encoder(kMillions);
    const Picture good = fewColours(100, 80, 5, 5), after = fewColours(100, 80, 7, 6);
    Bytes paletteOfThree{2};
    for (uint32_t rgb : {0x102030u, 0x405060u, 0x708090u}) kMillions.tpixel(paletteOfThree, rgb);
    Bytes indexes(100 * 80, 1);
    indexes[4321] = 7;
    Wire wire;
    // Enough good ones before that the helper is woken and given the bad one.
    for (int i = 0; i < 8; ++i) wire.add(encoder.palette(good, 0));
    wire.add(encoder.basic(0, 1, paletteOfThree, indexes)).add(encoder.palette(after, 0)).u8(0xA5);
    const std::string log = expectNinthFailsOnceAhead<VncCodecTight>(wire.bytes, kTight, after);
    EXPECT_NE(log.find("100x80 at 10,20: palette index 7 out of range (the palette has 3 "
                       "colours)"),
              std::string::npos)
        << log;
}

// JPEG images of the wrong size are refused before decoding, as a fatal error on the direct
// road and a failure on the buffer road; a 30000 × 30000 claim costs no memory.
TEST_F(CodecTest, TightJpegOfAnotherSizeIsRefused) {
    setScreen(128, 128);
    const Bytes jpeg = jpegOf(smooth(64, 64, 1), 80);
    struct Case {
        const char* name;
        Bytes image;
    } cases[] = {
        {"64x64 for a 32x32 rectangle", jpeg},
        {"claims 30000x30000", withClaimedSize(jpeg, 30000, 30000)},
        {"claims 64x65", withClaimedSize(jpeg, 64, 65)},
        {"not a JPEG", Bytes(200, 0x42)},
        {"cut short", Bytes(jpeg.begin(), jpeg.begin() + 100)},
    };
    const uint64_t before = peakResidentBytes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t size = std::string(c.name).starts_with("64x64") ? 32 : 64;
        TightEncoder encoder(kMillions);
        {
            ServerBytes server(encoder.jpeg(c.image));
            VncCodecTight codec;
            EXPECT_EQ(
                decodeRect(codec, rectHeader(8, 8, size, size, kTight), kMillions, server.reader()),
                Outcome::fatal);
            EXPECT_NE(lastError.find("JPEG"), std::string::npos) << lastError;
        }
        {
            ServerBytes server(encoder.jpeg(c.image));
            VncCodecTight codec;
            HeapAllocator allocator;
            vnc_rect_buffer_descriptor buffer;
            EXPECT_FALSE(codec.decode(rectHeader(8, 8, size, size, kTight), kMillions.format(),
                                      server.reader(), std::ref(allocator), buffer));
        }
    }
    EXPECT_LE(peakResidentBytes(), std::max<uint64_t>(before, 300u << 20));
}

// The direct road peeks at the control byte before it takes the rectangle; every byte it
// consumes still reaches the session's capture file.
TEST_F(CodecTest, TightJpegDirectRoadLeavesEveryByteInTheCapture) {
    setScreen(64, 64);
    const Bytes jpeg = jpegOf(smooth(32, 16, 2), 80);
    TightEncoder encoder(kMillions);
    const Bytes wire = encoder.jpeg(jpeg);
    ServerBytes server(wire);
    const int fd = memfd_create("capture", 0);
    auto logger = std::make_shared<VncPacketLogger>(fd);
    server.reader().setLog(logger);
    VncCodecTight codec;
    ASSERT_EQ(decodeRect(codec, rectHeader(0, 0, 32, 16, kTight), kMillions, server.reader()),
              Outcome::direct);
    logger->flush();
    const auto captured = testsupport::capturedBytes(fd);
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->size(), wire.size());
    ::close(fd);
}

// Images on the direct road decoded ahead: one goes to the helper while it is idle and the
// next decodes here meanwhile. The screen ends as if each were decoded at once, in order: an
// image drawn over one the helper still has waits for it.
TEST_F(CodecTest, TightImagesDecodedAheadDrawAsAtOnce) {
    setScreen(320, 224);
    struct Placed {
        uint16_t x, y;
        Bytes jpeg;
    };
    // The first covers the screen: the helper has it while the next ones are read.
    std::vector<Placed> images{{0, 0, jpegOf(noise(320, 224, 1), 95)}};
    for (uint16_t i = 0; i < 6; ++i)
        images.push_back({uint16_t(i % 3 * 100), uint16_t(i / 3 * 112),
                          jpegOf(i % 2 ? smooth(100, 112, i) : noise(100, 112, i), 90)});
    images.push_back({40, 30, jpegOf(noise(120, 96, 9), 90)});  // over two before it
    images.push_back({8, 8, jpegOf(smooth(16, 16, 10), 90)});   // small: decoded here
    TightEncoder encoder(kMillions);
    Bytes wire;
    Picture expected(320, 224);
    for (const auto& image : images) {
        const Bytes rect = encoder.jpeg(image.jpeg);
        wire.insert(wire.end(), rect.begin(), rect.end());
        expected.paste(stbDecoded(image.jpeg), image.x, image.y);
    }
    for (int round = 0; round < 20; ++round) {
        ServerBytes server(wire);
        VncCodecTight codec;
        auto provider = renderer->directPathProvider();
        provider->queue()->sync([&] {
            for (const auto& image : images) {
                const Picture size = stbDecoded(image.jpeg);
                std::string error;
                ASSERT_TRUE(
                    codec.decodeDirectAhead(rectHeader(image.x, image.y, uint16_t(size.width),
                                                       uint16_t(size.height), kTight),
                                            kMillions.format(), server.reader(), *provider, error))
                    << error;
            }
            EXPECT_TRUE(codec.finishDecoding());
        });
        ASSERT_TRUE(shows(expected, 0, 0, kMillions)) << "round " << round;
    }
}

// A damaged image that the helper has fails once, at the wait that follows; the images read
// after it keep the stream in step.
TEST_F(CodecTest, TightDamagedImageDecodedAheadFailsAtTheWait) {
    setScreen(256, 128);
    const Bytes whole = jpegOf(noise(96, 80, 3), 90);
    const Bytes damaged(whole.begin(), whole.begin() + 200);
    TightEncoder encoder(kMillions);
    Bytes wire = encoder.jpeg(damaged);
    const Bytes good = encoder.jpeg(whole);
    wire.insert(wire.end(), good.begin(), good.end());
    wire.push_back(0xA5);
    ServerBytes server(wire);
    VncCodecTight codec;
    auto provider = renderer->directPathProvider();
    bool first = false, second = false, finished = true;
    const std::string log = systemLogOf([&] {
        provider->queue()->sync([&] {
            std::string error;
            first = codec.decodeDirectAhead(rectHeader(0, 0, 96, 80, kTight), kMillions.format(),
                                            server.reader(), *provider, error);
            second = codec.decodeDirectAhead(rectHeader(128, 0, 96, 80, kTight), kMillions.format(),
                                             server.reader(), *provider, error);
            finished = codec.finishDecoding();
        });
    });
    // The first went to the idle helper: its failure shows at the wait, and only there.
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_FALSE(finished);
    EXPECT_TRUE(codec.finishDecoding());  // reported once
    uint8_t next = 0;
    ASSERT_TRUE(server.reader().readBlocking(1, &next));
    EXPECT_EQ(next, 0xA5);
    size_t reports = 0;
    for (size_t at = log.find("does not decode"); at != std::string::npos;
         at = log.find("does not decode", at + 1))
        ++reports;
    EXPECT_EQ(reports, 1u) << log;
}

// Without a direct path JPEG takes the buffer road: planes when the renderer offers them,
// else 32-bit pixels, both equal to stb's decoding.
TEST_F(CodecTest, TightJpegOnTheBufferRoad) {
    setScreen(64, 64);
    const Bytes jpeg = jpegOf(noise(40, 24, 5), 95);
    const Picture expected = stbDecoded(jpeg);
    TightEncoder encoder(kMillions);
    {
        ServerBytes server(encoder.jpeg(jpeg));
        VncCodecTight codec;
        VncBufferAllocator allocator = [this](vnc_rect_buffer_descriptor& d, uint32_t w, uint32_t h,
                                              int32_t format) {
            return renderer->allocateBuffer(d, format, w, h, nullptr);
        };
        vnc_rect_buffer_descriptor buffer;
        ASSERT_TRUE(codec.decode(rectHeader(4, 4, 40, 24, kTight), kMillions.format(),
                                 server.reader(), allocator, buffer));
        EXPECT_EQ(buffer.format, kVncPixelOutputFormatRGB8888);
        renderer->renderAndReleaseBuffer(buffer, {4, 4, 40, 24});
        EXPECT_TRUE(shows(expected, 4, 4, kMillions));
    }
    {
        ServerBytes server(encoder.jpeg(jpeg));
        VncCodecTight codec;
        HeapAllocator allocator;
        vnc_rect_buffer_descriptor buffer;
        ASSERT_TRUE(codec.decode(rectHeader(4, 4, 40, 24, kTight), kMillions.format(),
                                 server.reader(), std::ref(allocator), buffer));
        ASSERT_EQ(buffer.format, kVncPixelOutputFormatYUVPlanar);
        // The planes hold the samples that stb's conversion turns into its pixels.
        for (uint32_t y = 0; y < 24; ++y) {
            uint8_t converted[40 * 4];
            const uint64_t row = y * buffer.bytes_per_row;
            stbi_wrap__YCbCr_to_RGB_simd(converted, buffer.planes[0] + row, buffer.planes[1] + row,
                                         buffer.planes[2] + row, 40, 4);
            for (uint32_t x = 0; x < 40; ++x) {
                const uint8_t* p = converted + x * 4;
                ASSERT_EQ(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2], expected.at(x, y))
                    << x << "," << y;
            }
        }
    }
}

// Data that inflates to 256 MiB for a 64 × 64 copy fails at the rectangle's size.
TEST_F(CodecTest, TightBombFailsAtTheExpectedSize) {
    setScreen(64, 64);
    Deflater deflater(9);
    const Bytes piece = deflater.zeros(uint64_t(256) << 20);
    const uint64_t before = peakResidentBytes();
    ServerBytes server(Wire().u8(0x00).compact(uint32_t(piece.size())).add(piece).bytes);
    VncCodecTight codec;
    EXPECT_EQ(decodeRect(codec, rectHeader(0, 0, 64, 64, kTight), kMillions, server.reader()),
              Outcome::failed);
    EXPECT_LE(peakResidentBytes(), std::max<uint64_t>(before, 300u << 20));
}

// Rectangles without pixels read their bytes and draw nothing; the streams go on.
TEST_F(CodecTest, TightZeroAreaRectanglesKeepTheStreamsInStep) {
    setScreen(64, 64);
    TightEncoder encoder(kMillions);
    const Picture picture = noise(20, 20, 8);
    Wire wire;
    wire.add(encoder.fill(0x123456));
    wire.add(encoder.copy(Picture(0, 0), 0));
    Wire palette;  // a palette of three colours, and no indexes
    palette.u8(0x50).u8(0x01).u8(0x02);
    for (uint32_t rgb : {0x102030u, 0x405060u, 0x708090u}) kMillions.tpixel(palette.bytes, rgb);
    wire.add(palette.bytes);
    wire.add(encoder.copy(picture, 0));
    ServerBytes server(wire.bytes);
    VncCodecTight codec;
    EXPECT_EQ(decodeRect(codec, rectHeader(3, 3, 0, 9, kTight), kMillions, server.reader()),
              Outcome::buffer);
    EXPECT_EQ(decodeRect(codec, rectHeader(3, 3, 9, 0, kTight), kMillions, server.reader()),
              Outcome::buffer);
    EXPECT_EQ(decodeRect(codec, rectHeader(3, 3, 0, 0, kTight), kMillions, server.reader()),
              Outcome::buffer);
    EXPECT_EQ(decodeRect(codec, rectHeader(0, 0, 20, 20, kTight), kMillions, server.reader()),
              Outcome::buffer);
    EXPECT_TRUE(shows(picture, 0, 0, kMillions));
}

}  // namespace vnc_codec_tight_tests
