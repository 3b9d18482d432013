// The codec as the session uses it: length-prefixed messages from the reader, drawn through
// a direct path into a frame buffer.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/velmora/adaptive-codec-apple/AdaptiveHandVectors.h"
#include "tests/velmora/support/ServerBytes.h"
#include "velmora/adaptive-codec-apple/VncCodecAppleAdaptiveDCT.h"
#include "velmora/codecs/VncSingleFramebufferDirectPath.h"

namespace vnc_codec_apple_adaptive_dct_framing_tests {

using namespace velmora;
using namespace adaptive_vectors;
using velmora::testing::ServerBytes;

namespace {

// A renderer's direct side over one frame buffer of padded size; records commits.
class TestProvider : public VncRenderingDirectPathProvider {
  public:
    // The buffer starts zeroed, so a pixel that reads 0 later was not drawn. A 16 x 8 provider at
    // 4 bytes per pixel owns 512 bytes.
    TestProvider(uint32_t width, uint32_t height, uint64_t bytesPerPixel = 4)
        : width_(width),
          height_(height),
          bytesPerPixel_(bytesPerPixel),
          memory_(size_t(width) * height * bytesPerPixel, 0) {}

    std::unique_ptr<VncRenderingDirectPath> directPathForRect(const VncPixelRect& rect,
                                                              int32_t format) override {
        // Counted before the refusal below, so requests that get no path are included.
        ++pathRequests;
        if (!offersPath) return nullptr;
        EXPECT_EQ(format, kVncPixelOutputFormatRGB8888);
        // The path receives a bare pointer into memory_, so the provider has to outlive it.
        // memory_ keeps its size after construction, which keeps that pointer valid.
        return std::make_unique<VncSingleFramebufferDirectPath>(VncPixelSize{width_, height_}, rect,
                                                                memory_.data(), bytesPerPixel_);
    }
    void commitDirectPathForRect(const VncPixelRect& rect) override { commits.push_back(rect); }
    std::shared_ptr<platform::DispatchQueue> queue() override { return nullptr; }

    // The offset is fixed at 4 bytes per pixel, whatever bytesPerPixel_ says, so this is for
    // 4-byte providers only. With width 16, pixel (15, 7) starts at byte (7 * 16 + 15) * 4 = 508,
    // the last four of 512. Coordinates are not checked.
    uint32_t pixel(uint32_t x, uint32_t y) const {
        uint32_t value;
        std::memcpy(&value, &memory_[(size_t(y) * width_ + x) * 4], 4);
        return value;
    }

    bool offersPath = true;
    int pathRequests = 0;
    std::vector<VncPixelRect> commits;

  private:
    int64_t width_, height_;
    uint64_t bytesPerPixel_;
    std::vector<uint8_t> memory_;
};

// Puts a four-byte big-endian length in front of the body; the length does not count itself. {7,
// 1, 2, 3} becomes 00 00 00 04 07 01 02 03, and an empty message becomes four zero bytes.
Bytes framed(const Bytes& message) {
    const uint32_t n = uint32_t(message.size());
    Bytes out = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

const vnc_pixel_format kFormat{32, 24, 0, 1, 255, 255, 255, 16, 8, 0};

vnc_rect_header header(uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
    return {x, y, w, h, VncCodecAppleAdaptiveDCT::kEncoding};
}

// The frame buffer is two 8 x 8 tiles wide and the rectangle covers the right one, so white at (8,
// 0) and (15, 7) with 0 at (7, 0) shows that the x offset is honoured. The trailing 0xAB must be
// the next byte in the stream, which proves that the codec read its message and no further.
TEST(AdaptiveCodecFraming, DecodesIntoTheFrameBufferAndCommits) {
    TestProvider provider(16, 8);
    VncCodecAppleAdaptiveDCT codec;
    codec.setFramebufferWidth(16, 8);
    ServerBytes server(concat({framed(kind0(0, 0, "0 000 0", "")), {0xAB}}));
    std::string error;
    ASSERT_TRUE(codec.decode(header(8, 0, 8, 8), kFormat, server.reader(), provider, error));
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(provider.pixel(8, 0), kWhite);
    EXPECT_EQ(provider.pixel(15, 7), kWhite);
    EXPECT_EQ(provider.pixel(7, 0), 0u);
    ASSERT_EQ(provider.commits.size(), 1u);
    EXPECT_EQ(provider.commits[0], (VncPixelRect{8, 0, 8, 8}));
    EXPECT_EQ(server.nextByte(), 0xAB);
}

// One stream serves all three refused calls. If any of them had taken even the first length byte,
// the final nextByte would still give 0x00 for the next two positions, so keep the check together
// with the empty error text and the request count.
TEST(AdaptiveCodecFraming, WithoutAThirtyTwoBitFrameBufferNothingIsRead) {
    VncCodecAppleAdaptiveDCT codec;
    codec.setFramebufferWidth(8, 8);
    ServerBytes server({0x00, 0x00, 0x00, 0x00, 0xAB});
    std::string error;
    TestProvider none(8, 8);
    none.offersPath = false;
    EXPECT_FALSE(codec.decode(header(0, 0, 8, 8), kFormat, server.reader(), none, error));
    TestProvider sixteenBit(8, 8, 2);
    EXPECT_FALSE(codec.decode(header(0, 0, 8, 8), kFormat, server.reader(), sixteenBit, error));
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(none.pathRequests, 1);
    // The buffer road is refused too, without reading.
    vnc_rect_buffer_descriptor buffer;
    // The allocator fails the test if it runs, so the refusal has to come before any buffer is
    // asked for.
    EXPECT_FALSE(codec.decode(
        header(0, 0, 8, 8), kFormat, server.reader(),
        [](vnc_rect_buffer_descriptor&, uint32_t, uint32_t, int32_t) {
            ADD_FAILURE() << "allocated";
            return false;
        },
        buffer));
    EXPECT_EQ(server.nextByte(), 0x00);
}

// Three messages go through one codec: an empty one that succeeds, one of type 7 that fails, and a
// valid one that arrives after the failure. The third must be taken off the stream without being
// drawn, or the next rectangle would start in the middle of it. The one commit matches the one
// successful call.
TEST(AdaptiveCodecFraming, AfterAnErrorMessagesAreStillConsumed) {
    TestProvider provider(8, 8);
    VncCodecAppleAdaptiveDCT codec;
    codec.setFramebufferWidth(8, 8);
    ServerBytes server(
        concat({framed({}), framed({7, 1, 2, 3}), framed(kind0(0, 0, "0 000 0", "")), {0xCD}}));
    std::string error;
    EXPECT_TRUE(codec.decode(header(0, 0, 8, 8), kFormat, server.reader(), provider, error));
    EXPECT_FALSE(codec.decode(header(0, 0, 8, 8), kFormat, server.reader(), provider, error));
    EXPECT_NE(error.find("(type <= 2)"), std::string::npos) << error;
    // Cleared so that the check after the next call sees only what that call writes: a message
    // skipped because of an earlier error reports nothing.
    error.clear();
    EXPECT_FALSE(codec.decode(header(0, 0, 8, 8), kFormat, server.reader(), provider, error));
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(provider.pixel(0, 0), 0u);  // not decoded …
    EXPECT_EQ(server.nextByte(), 0xCD);   // … but read
    EXPECT_EQ(provider.commits.size(), 1u);
}

// The limit is tested from both sides. The prefix 05 F5 E1 01 is 100,000,001, one more than
// allowed, and 05 F5 E1 00 is exactly the limit.
TEST(AdaptiveCodecFraming, OversizedLengthFailsTheRectangleAtOnce) {
    TestProvider provider(8, 8);
    VncCodecAppleAdaptiveDCT codec;
    codec.setFramebufferWidth(8, 8);
    // 100,000,001 bytes: refused before the body, with an error, so the session stops here
    // instead of reading the body as the next rectangle.
    ServerBytes server({0x05, 0xF5, 0xE1, 0x01, 0xEE});
    std::string error;
    EXPECT_FALSE(codec.decode(header(1, 2, 8, 8), kFormat, server.reader(), provider, error));
    EXPECT_EQ(error,
              "100000001 byte DCT rectangle: 8 x 8 at 1, 2 exceeds maximum message size of "
              "100000000");
    // The byte after the prefix is still there, so the refusal consumed the four length bytes and
    // none of the body.
    EXPECT_EQ(server.nextByte(), 0xEE);
    EXPECT_FALSE(codec.decoder().error);  // not a decoding error

    // Exactly 100,000,000 is read; here the stream ends first.
    VncCodecAppleAdaptiveDCT other;
    other.setFramebufferWidth(8, 8);
    // The length passes the limit check, but only two body bytes follow, so the failure comes from
    // the read and its text names the announced size.
    ServerBytes shortBody({0x05, 0xF5, 0xE1, 0x00, 0x00, 0x01});
    error.clear();
    EXPECT_FALSE(other.decode(header(0, 0, 8, 8), kFormat, shortBody.reader(), provider, error));
    EXPECT_NE(error.find("reading a message of 100000000 bytes failed"), std::string::npos)
        << error;
}

// Only two of the four length bytes arrive. The call must fail with some text, and nothing may be
// committed.
TEST(AdaptiveCodecFraming, TruncatedLengthFails) {
    TestProvider provider(8, 8);
    VncCodecAppleAdaptiveDCT codec;
    ServerBytes server({0x00, 0x00});
    std::string error;
    EXPECT_FALSE(codec.decode(header(0, 0, 8, 8), kFormat, server.reader(), provider, error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(provider.commits.empty());
}

}  // namespace

}  // namespace vnc_codec_apple_adaptive_dct_framing_tests
