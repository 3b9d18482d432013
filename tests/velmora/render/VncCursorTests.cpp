/*
 * Checks how VncCursor turns wire bytes into a hot spot and an image, for two layouts. One comes
 * through a reader as raw pixels followed by a bit mask; the other is a whole record holding
 * zlib-packed colour and alpha planes. The helpers build those bytes, and the tests then compare
 * decoded pixels or expect no cursor. Reader tests often end the stream with an extra marker byte:
 * reading it back afterwards shows that the decoder consumed its own bytes and no more, so the
 * next message would still line up.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "tests/velmora/support/ServerBytes.h"
#include "velmora/render/VncCursor.h"

namespace vnc_cursor_tests {

using namespace velmora;
using velmora::testing::ServerBytes;
using Bytes = std::vector<uint8_t>;

namespace {

// The hot spot travels in the rectangle's x and y fields, which is why the tests expect it back as
// centerOffset.
vnc_rect_header cursorHeader(uint16_t hotX, uint16_t hotY, uint16_t w, uint16_t h) {
    return {hotX, hotY, w, h, -239};
}

// Writes the lowest byte first, so 0xF800 with size 2 becomes 00 F8.
void appendLE(Bytes& bytes, uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(uint8_t(value >> (8 * i)));
}

// compress2 takes the buffer's capacity in length and overwrites it with the size used, so the
// buffer starts at the worst case and is then trimmed.
Bytes compressed(const Bytes& data) {
    uLongf length = compressBound(data.size());
    Bytes out(length);
    compress2(out.data(), &length, data.data(), data.size(), 9);
    out.resize(length);
    return out;
}

// Layout is a 4-byte id, a 4-byte length and then the data. lengthAdjust changes only the length
// word, never the data, to build records whose length is wrong.
Bytes appleRecord(uint32_t id, const Bytes& zlibData, int64_t lengthAdjust = 0) {
    Bytes record;
    appendLE(record, id, 4);
    appendLE(record, uint32_t(zlibData.size() + lengthAdjust), 4);
    record.insert(record.end(), zlibData.begin(), zlibData.end());
    return record;
}

}  // namespace

TEST(VncCursor, ThirtyTwoBitCursorReadsPixelsAndMask) {
    Bytes wire;
    // The width is even, so odd columns hold 0x00FF8000 in every row.
    for (int i = 0; i < 16 * 16; ++i) appendLE(wire, i % 2 ? 0x00FF8000 : 0x000000FF, 4);
    for (int row = 0; row < 16; ++row) {
        wire.push_back(row == 0 ? 0x80 : 0xFF);  // row 0: only its first pixel shows
        wire.push_back(row == 0 ? 0x00 : 0xFF);
    }
    wire.push_back(0x99);
    // 16 × 16 pixels of 4 bytes, 16 rows of 2 mask bytes, and the marker.
    ASSERT_EQ(wire.size(), 1024u + 32 + 1);
    ServerBytes server(wire);
    auto cursor = VncCursor::withHeader(cursorHeader(3, 5, 16, 16), kVncSupportedPixelFormats[0],
                                        server.reader());
    ASSERT_TRUE(cursor);
    EXPECT_EQ(cursor->centerOffset, (VncPixelPoint{3, 5}));
    const VncImage& image = *cursor->image;
    EXPECT_EQ(image.format(), VncImage::Format::ARGB32Premultiplied);
    EXPECT_EQ(image.pixel(0, 0), 0xFF0000FFu);
    EXPECT_EQ(image.pixel(1, 0), 0u);  // masked out: transparent
    // Same colour as pixel (1, 0), but row 1 has all its mask bits set, so it appears with full
    // alpha.
    EXPECT_EQ(image.pixel(1, 1), 0xFFFF8000u);
    EXPECT_EQ(server.nextByte(), 0x99);
}

TEST(VncCursor, NarrowCursorUsesOnlyItsMaskBits) {
    Bytes wire;
    for (int i = 0; i < 10 * 2; ++i) appendLE(wire, 0xF800, 2);  // 5-6-5 red
    // Mask rows are padded to whole bytes and read from the high bit. In row 1, 0xAA gives
    // 1,0,1,0,1,0,1,0 and the top two bits of 0x7F give 0,1; its other six set bits are padding
    // and must not matter.
    wire.insert(wire.end(), {0xFF, 0xC0, 0xAA, 0x7F});           // rows of 2 mask bytes
    wire.push_back(0x98);
    ServerBytes server(wire);
    auto cursor = VncCursor::withHeader(cursorHeader(0, 0, 10, 2), kVncSupportedPixelFormats[1],
                                        server.reader());
    ASSERT_TRUE(cursor);
    const VncImage& image = *cursor->image;
    // The 5-bit red maximum, 31, has to scale up to a full 0xFF.
    for (uint32_t x = 0; x < 10; ++x) EXPECT_EQ(image.pixel(x, 0), 0xFFFF0000u) << x;
    const uint32_t second[10] = {1, 0, 1, 0, 1, 0, 1, 0, 0, 1};
    for (uint32_t x = 0; x < 10; ++x)
        EXPECT_EQ(image.pixel(x, 1), second[x] ? 0xFFFF0000u : 0u) << x;
    EXPECT_EQ(server.nextByte(), 0x98);
}

TEST(VncCursor, EmptyOversizedAndShortCursorsGiveNothing) {
    const vnc_pixel_format& format32 = kVncSupportedPixelFormats[0];
    {  // Xvnc's first cursor is 0 × 0: nothing to read, no cursor, no error
        ServerBytes server({0x11});
        EXPECT_FALSE(VncCursor::withHeader(cursorHeader(0, 0, 0, 0), format32, server.reader()));
        // One zero side is enough to make the cursor empty.
        EXPECT_FALSE(VncCursor::withHeader(cursorHeader(0, 0, 0, 7), format32, server.reader()));
        EXPECT_EQ(server.nextByte(), 0x11);
    }
    {  // a huge cursor is refused before any read (its 17 GB never get asked for)
        ServerBytes server({0x12});
        EXPECT_FALSE(VncCursorIsReadable(cursorHeader(0, 0, 65535, 65535), format32));
        // 512 is the largest width accepted, and one pixel more is refused even at height 1.
        EXPECT_FALSE(VncCursorIsReadable(cursorHeader(0, 0, 513, 1), format32));
        EXPECT_TRUE(VncCursorIsReadable(cursorHeader(0, 0, 512, 512), format32));
        EXPECT_FALSE(
            VncCursor::withHeader(cursorHeader(0, 0, 65535, 65535), format32, server.reader()));
        EXPECT_EQ(server.nextByte(), 0x12);
    }
    {  // a pixel format of 24 bits is not read either
        vnc_pixel_format format24 = format32;
        format24.bits_per_pixel = 24;
        EXPECT_FALSE(VncCursorIsReadable(cursorHeader(0, 0, 4, 4), format24));
        ServerBytes server({0x13});
        EXPECT_FALSE(VncCursor::withHeader(cursorHeader(0, 0, 4, 4), format24, server.reader()));
        EXPECT_EQ(server.nextByte(), 0x13);
    }
    {  // the server stops early
        // A 4 × 4 cursor needs 64 pixel bytes and 4 mask bytes, so 20 run out among the pixels.
        ServerBytes server(Bytes(20, 0));
        EXPECT_FALSE(VncCursor::withHeader(cursorHeader(0, 0, 4, 4), format32, server.reader()));
    }
    {  // a pixel format with a zero maximum draws black instead of dividing by zero
        vnc_pixel_format odd = format32;
        odd.red_max = 0;
        Bytes wire = {0xFF, 0xFF, 0xFF, 0x00, 0x80};
        ServerBytes server(wire);
        auto cursor = VncCursor::withHeader(cursorHeader(0, 0, 1, 1), odd, server.reader());
        ASSERT_TRUE(cursor);
        // Red comes out as 0 while green and blue keep their full value; mask bit 0x80 makes the
        // pixel opaque.
        EXPECT_EQ(cursor->image->pixel(0, 0), 0xFF00FFFFu);
    }
}

TEST(VncCursor, AppleCursorFromColourAndAlphaPlanes) {
    const uint16_t w = 3, h = 2;
    Bytes planes;
    // The fourth byte, 0xEE, must not reach the image, since alpha comes from the separate plane
    // after the colours.
    for (int i = 0; i < w * h; ++i) planes.insert(planes.end(), {uint8_t(i), 0x20, 0x30, 0xEE});
    for (int i = 0; i < w * h; ++i) planes.push_back(uint8_t(0x40 * i));
    auto cursor = VncCursor::withHeader({1, 2, w, h, 1104}, appleRecord(7, compressed(planes)));
    ASSERT_TRUE(cursor);
    EXPECT_EQ(cursor->centerOffset, (VncPixelPoint{1, 2}));
    const VncImage& image = *cursor->image;
    EXPECT_EQ(image.format(), VncImage::Format::ARGB32);
    // Colour survives under zero alpha because this format is not premultiplied. The first wire
    // byte lands in the lowest, blue, byte.
    EXPECT_EQ(image.pixel(0, 0), 0x00302000u);
    // Pixel (2, 1) is index 1 × 3 + 2 = 5, hence blue 05.
    EXPECT_EQ(image.pixel(2, 1), 0x40302005u);  // alpha 0x140 & 0xFF
}

TEST(VncCursor, BadAppleCursorsGiveNothing) {
    const uint16_t w = 4, h = 4;
    const vnc_rect_header header{0, 0, w, h, 1104};
    Bytes planes(w * h * 5, 0x80);
    Bytes good = compressed(planes);
    // The unaltered record must decode first, so that the length failures below can be put down to
    // the changed length word.
    ASSERT_TRUE(VncCursor::withHeader(header, appleRecord(1, good)));

    // The length word does not match the bytes that follow.
    EXPECT_FALSE(VncCursor::withHeader(header, appleRecord(1, good, +1)));
    EXPECT_FALSE(VncCursor::withHeader(header, appleRecord(1, good, -1)));
    // Three bytes cannot even hold the id and length words.
    EXPECT_FALSE(VncCursor::withHeader(header, Bytes{1, 0, 0}));
    // Too little data for the size.
    Bytes shortPlanes(w * h * 5 - 1, 0x80);
    // 79 bytes unpacked, where 4 × 4 pixels need 64 of colour and 16 of alpha.
    EXPECT_FALSE(VncCursor::withHeader(header, appleRecord(1, compressed(shortPlanes))));
    // Far more than the size needs (a zlib bomb stops at the cap).
    Bytes bomb(8 << 20, 0);
    // Unpacks to 8 MiB where 80 bytes are needed.
    EXPECT_FALSE(VncCursor::withHeader(header, appleRecord(1, compressed(bomb))));
    // Not zlib at all.
    EXPECT_FALSE(VncCursor::withHeader(header, appleRecord(1, Bytes(20, 0xAB))));
    // Empty or oversized sizes.
    EXPECT_FALSE(VncCursor::withHeader({0, 0, 0, 4, 1104}, appleRecord(1, good)));
    EXPECT_FALSE(VncCursor::withHeader({0, 0, 600, 600, 1104}, appleRecord(1, good)));
}

}  // namespace vnc_cursor_tests
