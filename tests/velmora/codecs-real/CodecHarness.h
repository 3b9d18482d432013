// The zlib codecs against the real renderer: a test encodes a screen model into the bytes a
// server would send (its own deflate streams, tile and filter encoders), feeds them to a
// codec through a VncReader, decodes each rectangle the way the session does (direct road,
// then buffer road) and compares the renderer's frame buffer with the model.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/syslog/SystemLog.h"
#include "tests/support/RfbBytes.h"
#include "tests/velmora/render/RendererFixture.h"
#include "tests/velmora/support/ServerBytes.h"
#include "velmora/codecs/VncCodec.h"

namespace velmora::testing {

using Bytes = std::vector<uint8_t>;

// Bytes of a server message, big-endian where RFB says so.
struct Wire {
    Bytes bytes;
    Wire& u8(uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    Wire& u32(uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(uint8_t(v >> shift));
        return *this;
    }
    Wire& add(const Bytes& more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
    // Tight's compact length.
    Wire& compact(uint32_t length) { return add(testsupport::compactLength(length)); }
};

// A server's persistent deflate stream: each piece ends at a sync-flush point.
class Deflater {
  public:
    explicit Deflater(int level = 6) {
        if (deflateInit(&stream_, level) != Z_OK) throw std::runtime_error("deflateInit");
    }
    ~Deflater() { deflateEnd(&stream_); }
    Deflater(const Deflater& other) : stream_{} {
        if (deflateCopy(&stream_, const_cast<z_stream*>(&other.stream_)) != Z_OK)
            throw std::runtime_error("deflateCopy");
    }
    Deflater& operator=(const Deflater&) = delete;

    Bytes piece(const Bytes& raw) {
        Bytes out;
        stream_.next_in = const_cast<Bytef*>(raw.data());
        stream_.avail_in = static_cast<uInt>(raw.size());
        uint8_t buffer[65536];
        do {
            stream_.next_out = buffer;
            stream_.avail_out = sizeof buffer;
            deflate(&stream_, Z_SYNC_FLUSH);
            out.insert(out.end(), buffer, buffer + (sizeof buffer - stream_.avail_out));
        } while (stream_.avail_out == 0);
        return out;
    }

    // A piece of `count` zero bytes, deflated a megabyte at a time: a zlib bomb that the
    // test never holds inflated.
    Bytes zeros(uint64_t count) {
        const Bytes block(1 << 20, 0);
        Bytes out;
        uint8_t buffer[65536];
        while (count > 0) {
            const uint64_t n = std::min<uint64_t>(count, block.size());
            count -= n;
            stream_.next_in = const_cast<Bytef*>(block.data());
            stream_.avail_in = static_cast<uInt>(n);
            const int flush = count == 0 ? Z_SYNC_FLUSH : Z_NO_FLUSH;
            do {
                stream_.next_out = buffer;
                stream_.avail_out = sizeof buffer;
                deflate(&stream_, flush);
                out.insert(out.end(), buffer, buffer + (sizeof buffer - stream_.avail_out));
            } while (stream_.avail_out == 0 || stream_.avail_in > 0);
        }
        return out;
    }

  private:
    z_stream stream_{};
};

// A remote screen as the test means it: 0xRRGGBB per pixel.
struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> rgb;

    Picture() = default;
    Picture(uint32_t w, uint32_t h, uint32_t fill = 0)
        : width(w), height(h), rgb(size_t(w) * h, fill) {}
    uint32_t& at(uint32_t x, uint32_t y) { return rgb[size_t(y) * width + x]; }
    uint32_t at(uint32_t x, uint32_t y) const { return rgb[size_t(y) * width + x]; }
    Picture crop(uint32_t x, uint32_t y, uint32_t w, uint32_t h) const {
        Picture part(w, h);
        for (uint32_t j = 0; j < h; ++j)
            for (uint32_t i = 0; i < w; ++i) part.at(i, j) = at(x + i, y + j);
        return part;
    }
    void paste(const Picture& part, uint32_t x, uint32_t y) {
        for (uint32_t j = 0; j < part.height; ++j)
            for (uint32_t i = 0; i < part.width; ++i) at(x + i, y + j) = part.at(i, j);
    }
    std::set<uint32_t> colours() const { return {rgb.begin(), rgb.end()}; }
};

// Content of the kinds servers send: noise, smooth gradients, text-like few-colour areas.
inline Picture noise(uint32_t w, uint32_t h, uint32_t seed) {
    Picture p(w, h);
    std::mt19937 random(seed);
    for (auto& v : p.rgb) v = random() & 0xFFFFFF;
    return p;
}
inline Picture smooth(uint32_t w, uint32_t h, uint32_t seed) {
    Picture p(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            p.at(x, y) = ((x * 3 + seed) & 0xFF) << 16 | ((y * 5 + seed) & 0xFF) << 8 |
                         ((x + y + seed * 7) & 0xFF);
    return p;
}
inline Picture fewColours(uint32_t w, uint32_t h, uint32_t count, uint32_t seed) {
    static const uint32_t kColours[] = {0xFF2010, 0x1030C0, 0xFFFFFF, 0x000000, 0x20C040, 0xF0E000,
                                        0x808080, 0x00FFFF, 0xC000C0, 0x406080, 0x102030, 0xA0A0A0,
                                        0x600000, 0x006000, 0x000060, 0xFF8000, 0x80FF00};
    Picture p(w, h);
    std::mt19937 random(seed);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // Runs of a colour, as text and window edges give.
            p.at(x, y) = kColours[((x / 5 + (random() % 3 == 0)) * 7 + y / 3) % count];
        }
    return p;
}

// A noise picture `width` wide whose piece has exactly `target` bytes: noise a little larger
// than the target, with its first pixels flattened until it shrinks to it. The piece shrinks
// about steadily with their count, so the search looks near where it meets the target.
template <typename PieceSize>
std::optional<Picture> pictureWithPieceSize(uint32_t width, uint64_t target, PieceSize pieceSize) {
    auto flattened = [](Picture picture, uint32_t count) {
        std::fill_n(picture.rgb.begin(), count, 0x102030);
        return picture;
    };
    for (uint32_t seed = 70; seed < 100; ++seed) {
        uint32_t h = 1;
        while (pieceSize(noise(width, h, seed)) <= target) ++h;
        const Picture base = noise(width, h, seed);
        uint32_t low = 0, high = width * h;
        while (low < high) {
            const uint32_t middle = (low + high) / 2;
            if (pieceSize(flattened(base, middle)) <= target + 16) {
                high = middle;
            } else {
                low = middle + 1;
            }
        }
        for (uint32_t count = low > 32 ? low - 32 : 0; count < std::min(low + 64, width * h);
             ++count) {
            Picture picture = flattened(base, count);
            if (pieceSize(picture) == target) return picture;
        }
    }
    return std::nullopt;
}

// The two colour modes a session asks a server for with this renderer.
struct PixelMode {
    const char* name;
    bool millions;

    const vnc_pixel_format& format() const { return kVncSupportedPixelFormats[millions ? 0 : 2]; }
    // The model colour as the server's pixel format holds it (5 bits each for thousands).
    uint16_t pixel555(uint32_t rgb) const {
        return uint16_t(((rgb >> 19) & 0x1F) << 10 | ((rgb >> 11) & 0x1F) << 5 |
                        ((rgb >> 3) & 0x1F));
    }
    // A raw pixel (Zlib).
    void pixel(Bytes& out, uint32_t rgb) const {
        if (millions) {
            out.insert(out.end(), {uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16), 0});
        } else {
            uint16_t v = pixel555(rgb);
            out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)});
        }
    }
    // A ZRLE CPIXEL: the low three bytes of a 32-bit pixel.
    void cpixel(Bytes& out, uint32_t rgb) const {
        if (millions) {
            out.insert(out.end(), {uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16)});
        } else {
            pixel(out, rgb);
        }
    }
    // A Tight TPIXEL: red, green, blue.
    void tpixel(Bytes& out, uint32_t rgb) const {
        if (millions) {
            out.insert(out.end(), {uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb)});
        } else {
            pixel(out, rgb);
        }
    }
    // Whether a frame-buffer pixel shows the model colour.
    bool shows(uint32_t framebufferPixel, uint32_t rgb) const {
        if (millions) return (framebufferPixel & 0xFFFFFF) == rgb;
        // Each 5-bit component widened to 8 by repeating its top bits, as the renderer does;
        // JPEG images keep all 8 bits in either mode.
        const uint32_t fives = (rgb >> 3) & 0x1F1F1F, got = framebufferPixel & 0xFFFFFF;
        return got == ((fives << 3) | ((fives >> 2) & 0x070707)) || got == rgb;
    }
};

inline const PixelMode kMillions{"millions", true};
inline const PixelMode kThousands{"thousands", false};

// What became of one rectangle.
enum class Outcome { direct, buffer, failed, fatal };

inline const char* describe(Outcome outcome) {
    switch (outcome) {
        case Outcome::direct:
            return "direct";
        case Outcome::buffer:
            return "buffer";
        case Outcome::failed:
            return "failed";
        case Outcome::fatal:
            return "fatal";
    }
    return "?";
}

class CodecTest : public RendererTest {
  protected:
    void setScreen(uint32_t width, uint32_t height) {
        ASSERT_TRUE(renderer->setScreenSize({width, height}, 1.0, {0, 3}));
        screenWidth = width;
        screenHeight = height;
    }

    // One rectangle the way the session handles it: the direct road on the renderer's
    // queue, then the buffer road, whose buffer the renderer then draws.
    Outcome decodeRect(VncCodec& codec, const vnc_rect_header& header, const PixelMode& mode,
                       VncReader& reader) {
        auto provider = renderer->directPathProvider();
        std::string error;
        bool drawn = false;
        provider->queue()->sync(
            [&] { drawn = codec.decode(header, mode.format(), reader, *provider, error); });
        lastError = error;
        if (drawn) return Outcome::direct;
        if (!error.empty()) return Outcome::fatal;
        VncBufferAllocator allocator = [this](vnc_rect_buffer_descriptor& d, uint32_t w, uint32_t h,
                                              int32_t format) {
            return renderer->allocateBuffer(d, format, w, h, nullptr);
        };
        vnc_rect_buffer_descriptor buffer;
        if (!codec.decode(header, mode.format(), reader, allocator, buffer)) {
            renderer->releaseBuffer(buffer);
            return Outcome::failed;
        }
        renderer->renderAndReleaseBuffer(buffer, header.rect());
        return Outcome::buffer;
    }

    // Whether the frame buffer shows `expected` at (x, y); the first difference is reported.
    ::testing::AssertionResult shows(const Picture& expected, uint32_t x, uint32_t y,
                                     const PixelMode& mode) {
        settle();
        auto image = renderer->screenImage();
        if (!image) return ::testing::AssertionFailure() << "no screen image";
        uint64_t differing = 0;
        std::string first;
        for (uint32_t j = 0; j < expected.height; ++j)
            for (uint32_t i = 0; i < expected.width; ++i) {
                const uint32_t got = image->pixel(x + i, y + j), want = expected.at(i, j);
                if (mode.shows(got, want)) continue;
                if (differing++ == 0) {
                    char text[128];
                    snprintf(text, sizeof text, "first at %u,%u: got %06x, want %06x", x + i, y + j,
                             got & 0xFFFFFF, want);
                    first = text;
                }
            }
        if (differing == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << differing << " pixels differ, " << first;
    }

    std::string lastError;
    uint32_t screenWidth = 0, screenHeight = 0;
};

// Peak resident memory of the process so far, in bytes.
inline uint64_t peakResidentBytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return uint64_t(usage.ru_maxrss) * 1024;
}

// Runs `call` with the system log sent to stderr, and answers what it logged.
inline std::string systemLogOf(const std::function<void()>& call) {
    platform::SystemLog::setSocketPathsForTesting("/nonexistent/journal", "/nonexistent/log");
    ::testing::internal::CaptureStderr();
    call();
    std::string log = ::testing::internal::GetCapturedStderr();
    platform::SystemLog::setSocketPathsForTesting("", "");
    return log;
}

inline vnc_rect_header rectHeader(uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                                  int32_t encoding) {
    return {uint16_t(x), uint16_t(y), uint16_t(w), uint16_t(h), encoding};
}

// 32-bit pixels handed out in place, as the session's frame-buffer road hands out the
// renderer's frame buffer.
struct Framebuffer {
    uint32_t width, height;
    std::vector<uint32_t> pixels;

    Framebuffer(uint32_t w, uint32_t h) : width(w), height(h), pixels(size_t(w) * h) {}
    VncBufferAllocator allocator(const vnc_rect_header& header) {
        return [this, header](vnc_rect_buffer_descriptor& buffer, uint32_t w, uint32_t h,
                              int32_t format) {
            if (format != kVncPixelOutputFormatRGB8888) return false;
            buffer.data =
                reinterpret_cast<uint8_t*>(pixels.data() + size_t(header.y) * width + header.x);
            buffer.bytes_per_row = uint64_t(width) * 4;
            buffer.width = w;
            buffer.height = h;
            buffer.bytes_per_pixel = 4;
            buffer.format = format;
            return true;
        };
    }
};

// Decodes the rectangles of `wire` in order through a new Codec into a frame buffer of
// w × h, once each at once and once each ahead, and checks that both ways give the same
// pixels, that these show the parts' pictures pasted in order, and that the stream ends
// at the marker byte 0xA5. Parts have x, y and picture. Ahead, an update ends (the caller
// waits for the codec) after every tenth rectangle.
template <typename Codec, typename Parts>
void expectAheadDrawsAsAtOnce(const Parts& parts, const Bytes& wire, const PixelMode& mode,
                              uint32_t w, uint32_t h, int32_t encoding) {
    const auto decodeAll = [&](bool ahead) {
        Framebuffer framebuffer(w, h);
        ServerBytes server(wire);
        Codec codec;
        size_t decoded = 0;
        for (const auto& part : parts) {
            const auto header =
                rectHeader(part.x, part.y, part.picture.width, part.picture.height, encoding);
            vnc_rect_buffer_descriptor buffer;
            const auto allocator = framebuffer.allocator(header);
            EXPECT_TRUE(
                ahead ? codec.decodeAhead(header, mode.format(), server.reader(), allocator, buffer)
                      : codec.decode(header, mode.format(), server.reader(), allocator, buffer));
            if (++decoded % 10 == 0) EXPECT_TRUE(codec.finishDecoding());
        }
        EXPECT_TRUE(codec.finishDecoding());
        EXPECT_EQ(server.nextByte(), 0xA5);
        return framebuffer.pixels;
    };
    const std::vector<uint32_t> atOnce = decodeAll(false), ahead = decodeAll(true);
    Picture expected(w, h);
    for (const auto& part : parts) expected.paste(part.picture, part.x, part.y);
    EXPECT_EQ(ahead, atOnce);
    uint64_t differing = 0;
    for (size_t i = 0; i < expected.rgb.size(); ++i)
        differing += !mode.shows(atOnce[i], expected.rgb[i]);
    EXPECT_EQ(differing, 0u);
}

// Eight good rectangles of 100 × 80 at (10, 20) decoded ahead from `wire`, then a ninth
// that must fail, then a tenth that must show `after`, and the marker byte 0xA5. The ninth
// fails once: at once, or, when the helper had it, at the wait that follows; the stream stays
// in step. Answers what the system log got from the ninth.
template <typename Codec>
std::string expectNinthFailsOnceAhead(const Bytes& wire, int32_t encoding, const Picture& after) {
    ServerBytes server(wire);
    Framebuffer framebuffer(200, 200);
    Codec codec;
    const auto header = rectHeader(10, 20, 100, 80, encoding);
    vnc_rect_buffer_descriptor buffer;
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(codec.decodeAhead(header, kMillions.format(), server.reader(),
                                      framebuffer.allocator(header), buffer));
    bool failedAtOnce = false, failedAtTheWait = false;
    const std::string log = systemLogOf([&] {
        failedAtOnce = !codec.decodeAhead(header, kMillions.format(), server.reader(),
                                          framebuffer.allocator(header), buffer);
        failedAtTheWait = !codec.finishDecoding();
    });
    EXPECT_NE(failedAtOnce, failedAtTheWait);
    EXPECT_TRUE(codec.decodeAhead(header, kMillions.format(), server.reader(),
                                  framebuffer.allocator(header), buffer));
    EXPECT_TRUE(codec.finishDecoding());
    EXPECT_EQ(server.nextByte(), 0xA5);
    uint64_t differing = 0;
    for (uint32_t y = 0; y < 80; ++y)
        for (uint32_t x = 0; x < 100; ++x)
            differing +=
                !kMillions.shows(framebuffer.pixels[(20 + y) * 200 + 10 + x], after.at(x, y));
    EXPECT_EQ(differing, 0u);
    return log;
}

}  // namespace velmora::testing
