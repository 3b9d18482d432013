/*
 * Feeds hand-made byte streams to pixel converters, index expanders, the raw codec, frame buffer
 * paths and the tiled command driver, then compares the results byte by byte. Test doubles supply
 * memory filled with a marker, so bytes that should stay untouched can be told from decoded
 * pixels. Codec tests often put one extra byte behind the rectangle and read it after decoding,
 * which shows that the codec consumed its own data and no more. For tiled updates, a renderer
 * hands out accumulators, a codec paints coordinates into their tiles, and the quads are replayed
 * into a frame to show where each pixel landed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "tests/velmora/support/ServerBytes.h"
#include "velmora/codecs/VncAbstractTiledRectUpdateCodec.h"
#include "velmora/codecs/VncCodecRaw.h"
#include "velmora/codecs/VncPackedIndexRows.h"
#include "velmora/codecs/VncPixelFormat.h"
#include "velmora/codecs/VncSingleFramebufferDirectPath.h"

using namespace velmora;
using velmora::testing::ServerBytes;
using Bytes = std::vector<uint8_t>;

namespace {

// Gives the descriptor ownership of its pixels through renderer_private. The fill of 0xEE lets a
// test recognise bytes that no codec has written.
struct HeapStorage : VncRectBufferStorage {
    explicit HeapStorage(size_t n) : bytes(n, 0xEE) {}
    Bytes bytes;
};

// An allocator whose rows are `extraRowBytes` longer than the pixels need.
struct TestAllocator {
    // With 4 pixels of 2 bytes and 6 extra bytes, a row takes 14 bytes, so the codec cannot read
    // the rectangle as one packed block.
    uint64_t extraRowBytes = 0;
    // Counts refused requests as well, so zero means that the codec did not ask at all.
    int calls = 0;
    bool refuse = false;
    bool operator()(vnc_rect_buffer_descriptor& d, uint32_t w, uint32_t h, int32_t format) {
        ++calls;
        // Refusal comes before the descriptor is touched, so the caller's buffer stays as it was.
        if (refuse) return false;
        uint32_t bpp = VncBytesPerPixelForOutputFormat(format);
        d.width = w;
        d.height = h;
        d.bytes_per_pixel = bpp;
        d.bytes_per_row = uint64_t(w) * bpp + extraRowBytes;
        d.format = format;
        auto storage = std::make_unique<HeapStorage>(d.bytes_per_row * h);
        // The pointer is taken before ownership moves. Moving the unique_ptr does not move the
        // HeapStorage or its bytes, so data remains valid for as long as renderer_private holds
        // the storage.
        d.data = storage->bytes.data();
        d.renderer_private = std::move(storage);
        return true;
    }
};

// Values wrap modulo 256: with the default start, element 254 is 255 and element 255 is 0. The
// tests here use at most 64 bytes, so each value is distinct and a shifted or skipped byte shows
// up.
Bytes sequence(size_t n, uint8_t start = 1) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(start + i);
    return bytes;
}

vnc_rect_header header(uint16_t x, uint16_t y, uint16_t w, uint16_t h, int32_t encoding = 0) {
    return {x, y, w, h, encoding};
}

// Returns a reference into the shared table, so a test that needs a variant must copy the record
// before changing it, as the 24-bit cases do.
const vnc_pixel_format& format32() {
    return kVncSupportedPixelFormats[0];
}
const vnc_pixel_format& format555() {
    return kVncSupportedPixelFormats[2];
}

}  // namespace

// Output formats --------------------------------------------------------------------------

TEST(VncPixelFormats, OutputFormatRule) {
    struct Row {
        uint8_t bpp;
        uint16_t greenMax;
        // Depth alone does not decide the 16-bit case: a green maximum of 63 gives 2 and one of 31
        // gives 3. Depths with no output format give -1, even when the green maximum is the one
        // used with 32 bits.
        int32_t expected;
    } rows[] = {{32, 255, 0}, {16, 63, 2}, {16, 31, 3}, {8, 7, 4}, {24, 255, -1}, {0, 0, -1}};
    for (const auto& row : rows) {
        vnc_pixel_format format;
        format.bits_per_pixel = row.bpp;
        format.green_max = row.greenMax;
        EXPECT_EQ(VncPixelOutputFormatForPixelFormat(format), row.expected) << int(row.bpp);
    }
}

TEST(VncPixelFormats, SupportedRecordsMatchTheirOutputFormats) {
    // Goes round in a circle: output format to record, then record back to output format. The byte
    // size is checked too, because buffers are sized from the output format while the wire data
    // follows the record.
    for (int32_t output : {0, 2, 3, 4}) {
        const vnc_pixel_format* record = VncSupportedPixelFormatForOutputFormat(output);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(VncPixelOutputFormatForPixelFormat(*record), output);
        EXPECT_EQ(record->bits_per_pixel / 8u, VncBytesPerPixelForOutputFormat(output));
        EXPECT_EQ(record->true_color, 1);
    }
    // Unknown numbers must give null, and 1 is such a gap inside the range of valid ones, so the
    // lookup cannot be a plain range check.
    EXPECT_EQ(VncSupportedPixelFormatForOutputFormat(1), nullptr);
    EXPECT_EQ(VncSupportedPixelFormatForOutputFormat(7), nullptr);
    EXPECT_EQ(kVncSupportedPixelFormats[3].blue_max, 3);
}

TEST(VncPixelFormats, WidenedRowsMatchTheWideningOfEachPixel) {
    // Five-bit fields must reach the full eight-bit range: 31 becomes 255, not 248. In 0x8421 each
    // colour field holds 1, which becomes 8.
    EXPECT_EQ(VncWidenRGB555(0x7FFF), 0x00FFFFFFu);
    EXPECT_EQ(VncWidenRGB555(0x8421), 0x00080808u);  // the top bit is ignored
    EXPECT_EQ(VncWidenRGB555(0x7C00), 0x00FF0000u);
    // Every value, through rows of lengths around the vector width and at odd offsets; the
    // bytes after the row stay as they were.
    Bytes in(65536 * 2 + 1);
    for (uint32_t v = 0; v < 65536; ++v) {
        // Low byte first: value v lies at offsets 1 + 2v and 2 + 2v, so a pixel's expected value
        // can be computed from its position alone.
        in[1 + v * 2] = uint8_t(v);
        in[2 + v * 2] = uint8_t(v >> 8);
    }
    for (uint64_t count : {uint64_t(0), uint64_t(1), uint64_t(7), uint64_t(8), uint64_t(9),
                           uint64_t(17), uint64_t(65535)}) {
        // With a count of 65535, offset 0 covers values 0 to 65534 and offset 1 covers 1 to 65535,
        // so together they reach all 65536. The second also ends exactly at the end of the input.
        for (uint64_t offset : {uint64_t(0), uint64_t(1)}) {
            // The row starts at byte 3, leaving three guard bytes before it and five after it. The
            // odd start also makes the 32-bit writes unaligned.
            Bytes out(count * 4 + 8, 0xA5);
            VncWidenRGB555Row(in.data() + 1 + offset * 2, out.data() + 3, count);
            for (uint64_t x = 0; x < count; ++x) {
                const uint16_t value = uint16_t(x + offset);
                uint32_t pixel;
                // Copied with memcpy because the address is not aligned for a uint32_t, and
                // reading it through a cast pointer would be undefined.
                std::memcpy(&pixel, out.data() + 3 + x * 4, 4);
                ASSERT_EQ(pixel, VncWidenRGB555(value)) << count << " " << x;
            }
            // Checks the three bytes in front, the first byte behind the row and the last byte of
            // the buffer. For a count of 0 these show that nothing was written at those places.
            for (uint64_t i : {uint64_t(0), uint64_t(1), uint64_t(2), count * 4 + 3, count * 4 + 7})
                EXPECT_EQ(out[i], 0xA5) << count << " " << i;
        }
    }
}

TEST(VncPixelFormats, ThreeBytePixelsWidenInOrderOrReversedAndWriteNothingMore) {
    // Counts around the vector steps' ends; the input is exactly the row, so that a load
    // past its end shows under the address sanitizer.
    for (uint64_t count : {0, 1, 5, 6, 7, 9, 10, 11, 17, 1000}) {
        for (bool reversed : {false, true}) {
            std::vector<uint8_t> in(count * 3);
            // Neighbouring bytes differ by 7, so the order within a pixel is visible. The first
            // pixel is 3, 10, 17: it must widen to 0x00110A03 in order and to 0x00030A11 reversed.
            for (uint64_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 7 + 3);
            // Four guard bytes lie on each side of the row. The check further down looks at the
            // ends of both groups, where an overlong vector store would land first.
            Bytes out(count * 4 + 8, 0xA5);
            VncWiden24BitRow(in.data(), out.data() + 4, count, reversed);
            for (uint64_t x = 0; x < count; ++x) {
                const uint8_t* p = in.data() + x * 3;
                // The top byte of the widened pixel must be zero in both orders, since the
                // comparison covers all 32 bits.
                const uint32_t expected =
                    reversed ? uint32_t(p[2]) | uint32_t(p[1]) << 8 | uint32_t(p[0]) << 16
                             : uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
                uint32_t pixel;
                std::memcpy(&pixel, out.data() + 4 + x * 4, 4);
                ASSERT_EQ(pixel, expected) << count << " " << reversed << " " << x;
            }
            for (uint64_t i : {uint64_t(0), uint64_t(3), count * 4 + 4, count * 4 + 7})
                EXPECT_EQ(out[i], 0xA5) << count << " " << i;
        }
    }
}

TEST(VncPixelFormats, FilledRowsHoldThePatternAndNothingMore) {
    // Lengths on both sides of the switch to the library's fill, at aligned and odd starts.
    for (uint64_t count : {0, 1, 15, 16, 17, 64, 1000}) {
        for (uint64_t start : {4, 5}) {
            // Twelve spare bytes leave 8 behind the row when it starts at 4, and 7 when it starts
            // at 5. With a count of 0 the loops below check all twelve.
            Bytes row(count * 4 + 12, 0xA5);
            // The four bytes of the pattern all differ, so a fill that repeats a single byte or
            // starts at the wrong phase cannot pass.
            VncFillRow32(row.data() + start, count, 0x80C0FF01u);
            for (uint64_t x = 0; x < count; ++x) {
                uint32_t pixel;
                std::memcpy(&pixel, row.data() + start + x * 4, 4);
                ASSERT_EQ(pixel, 0x80C0FF01u) << count << " " << start << " " << x;
            }
            for (uint64_t i = 0; i < start; ++i) EXPECT_EQ(row[i], 0xA5) << count;
            for (uint64_t i = start + count * 4; i < row.size(); ++i)
                EXPECT_EQ(row[i], 0xA5) << count;
        }
    }
}

TEST(VncPackedIndexRows, TwoColourRowsOfTheVectorPathMatchThePlainOnes) {
    const uint32_t colours[2] = {0x00102030u, 0x00F0E0D0u};
    // The templated expander serves as the reference, so this test shows agreement between two
    // implementations and not that the colours themselves are right.
    VncPackedIndexRows<1, uint32_t> plain;
    plain.setPalette(colours);
    for (uint32_t width : {1u, 7u, 8u, 9u, 15u, 16u, 63u, 64u, 70u}) {
        const uint32_t height = 3;
        // One bit per pixel, rounded up to whole bytes: a width of 9 takes 2 bytes, and the last 7
        // bits of each row are padding.
        const uint64_t rowBytes = (width + 7) / 8;
        Bytes indexes(rowBytes * height);
        // The pattern also fills the padding bits, so an expander that turns them into pixels
        // writes into the gap behind the row.
        for (size_t i = 0; i < indexes.size(); ++i) indexes[i] = uint8_t(i * 167 + 0x5B);
        const uint64_t stride = uint64_t(width) * 4 + 8;  // rows apart, with bytes between
        // Both images start with the same filler and are compared whole, gaps included. A stray
        // write by just one of the two therefore fails the test even when all pixels are right.
        Bytes expected(stride * height, 0xA5), got(stride * height, 0xA5);
        for (uint32_t y = 0; y < height; ++y)
            plain.expand(indexes.data() + y * rowBytes, width, expected.data() + y * stride);
        // A false return means that no vector code exists here. The skip then leaves the whole
        // test at once, not only this width.
        if (!VncExpandTwoColourRows32(indexes.data(), rowBytes, width, height, got.data(), stride,
                                      colours[0], colours[1]))
            GTEST_SKIP() << "no vector path on this processor";
        EXPECT_EQ(got, expected) << width;
    }
}

// Tiles of packed indexes with one index past the palette planted at each place in turn (in
// the words, in the bytes after them, on a row's last pixel), and padding bits that are not
// pixels and must not count.
TEST(VncPackedIndexRows, FirstIndexBeyondThePaletteIsFoundWhereverItIs) {
    struct Case {
        uint32_t bits, size, width, height;
    };
    // The size must not exceed the largest index the bits can hold, because that index is what
    // gets planted. With 4 bits and size 15, the good indexes are 0 to 14 and 15 is the only bad
    // one.
    const Case cases[] = {{4, 5, 64, 64}, {4, 15, 64, 3}, {4, 9, 13, 5}, {4, 1, 6, 2},
                          {2, 3, 64, 64}, {2, 3, 9, 4},   {2, 3, 36, 3}, {2, 2, 12, 2}};
    for (const Case& c : cases) {
        const uint32_t perByte = 8 / c.bits, mask = (1u << c.bits) - 1;
        // Rows start on byte boundaries: 13 pixels of 4 bits are 52 bits and take 7 bytes, with
        // one unused index at the end. Nine pixels of 2 bits take 3 bytes and leave three unused.
        const uint64_t rowBytes = (uint64_t(c.width) * c.bits + 7) / 8;
        Bytes tile(rowBytes * c.height);
        auto put = [&](uint32_t x, uint32_t y, uint32_t index) {
            uint8_t& byte = tile[y * rowBytes + x / perByte];
            // The leftmost pixel sits in the highest bits. With 4 bits, x = 0 shifts by 4 and x =
            // 1 by 0; with 2 bits, x = 5 is the second pixel of its byte and shifts by 4.
            const uint32_t shift = 8 - c.bits * (x % perByte + 1);
            // The old index is cleared before the new one is put in; OR alone would mix it with
            // what an earlier call left in the byte.
            byte = uint8_t((byte & ~(mask << shift)) | index << shift);
        };
        auto reset = [&] {
            for (uint32_t y = 0; y < c.height; ++y) {
                // The remainder keeps each real pixel below the palette size, so an index beyond
                // it can come only from the padding or from the planted pixel.
                for (uint32_t x = 0; x < c.width; ++x) put(x, y, (x * 7 + y * 3) % c.size);
                // The padding of a row's last byte: all ones, as a careless server sends it.
                for (uint32_t x = c.width; x % perByte != 0; ++x) put(x, y, mask);
            }
        };
        reset();
        EXPECT_EQ(
            VncFirstPackedIndexBeyond(tile.data(), rowBytes, c.width, c.height, c.bits, c.size),
            std::nullopt)
            << c.bits << " " << c.size << " " << c.width;
        for (uint32_t y = 0; y < c.height; ++y)
            for (uint32_t x = 0; x < c.width; ++x) {
                // The tile is rebuilt for each position. Otherwise the mask planted earlier would
                // still be there and would be found in place of the new one, hiding a position
                // that the search misses.
                reset();
                put(x, y, mask);
                ASSERT_EQ(VncFirstPackedIndexBeyond(tile.data(), rowBytes, c.width, c.height,
                                                    c.bits, c.size),
                          std::optional<uint32_t>(mask))
                    << c.bits << " " << c.size << " " << c.width << " at " << x << "," << y;
            }
    }
}

// Raw ---------------------------------------------------------------------------------------

TEST(VncCodecRaw, PackedRowsReadExactlyTheRectangle) {
    // Five by three pixels of 4 bytes make 60 bytes. Without extra row bytes the buffer's rows lie
    // end to end, so the wire data and the buffer must match as one block.
    Bytes pixels = sequence(5 * 3 * 4);
    Bytes wire = pixels;
    wire.push_back(0xAB);  // the next message
    ServerBytes server(wire);
    TestAllocator allocator;
    vnc_rect_buffer_descriptor buffer;
    VncCodecRaw codec;
    ASSERT_TRUE(codec.decode(header(10, 20, 5, 3), format32(), server.reader(), std::ref(allocator),
                             buffer));
    EXPECT_EQ(buffer.format, kVncPixelOutputFormatRGB8888);
    EXPECT_EQ(0, std::memcmp(buffer.data, pixels.data(), pixels.size()));
    EXPECT_EQ(server.nextByte(), 0xAB);
}

TEST(VncCodecRaw, PaddedRowsAreReadRowByRow) {
    Bytes pixels = sequence(4 * 3 * 2);
    Bytes wire = pixels;
    wire.push_back(0xCD);
    ServerBytes server(wire);
    // Rows are 4 pixels of 2 bytes, thus 8 bytes of data followed by 6 bytes of padding that the
    // server does not send.
    TestAllocator allocator{.extraRowBytes = 6};
    vnc_rect_buffer_descriptor buffer;
    VncCodecRaw codec;
    ASSERT_TRUE(codec.decode(header(0, 0, 4, 3), format555(), server.reader(), std::ref(allocator),
                             buffer));
    EXPECT_EQ(buffer.format, kVncPixelOutputFormatRGB555);
    for (int row = 0; row < 3; ++row) {
        // The source advances by 8 bytes per row and the buffer by its own stride of 14. Reading
        // the rectangle in one go would put the second row into the first row's padding.
        EXPECT_EQ(0, std::memcmp(buffer.data + row * buffer.bytes_per_row, &pixels[row * 8], 8));
        for (int i = 8; i < 14; ++i) EXPECT_EQ(buffer.data[row * buffer.bytes_per_row + i], 0xEE);
    }
    EXPECT_EQ(server.nextByte(), 0xCD);
}

TEST(VncCodecRaw, FailuresLeaveTheStreamOrTheBufferSafe) {
    VncCodecRaw codec;
    {  // unsupported pixel format: no allocation, nothing read
        ServerBytes server({0x11});
        vnc_pixel_format format24 = format32();
        // Only the depth changes while the green maximum stays, so the refusal must come from the
        // depth.
        format24.bits_per_pixel = 24;
        TestAllocator allocator;
        vnc_rect_buffer_descriptor buffer;
        EXPECT_FALSE(codec.decode(header(0, 0, 2, 2), format24, server.reader(),
                                  std::ref(allocator), buffer));
        EXPECT_EQ(allocator.calls, 0);
        EXPECT_EQ(server.nextByte(), 0x11);
    }
    {  // refused allocation: nothing read
        ServerBytes server({0x22});
        TestAllocator allocator{.refuse = true};
        vnc_rect_buffer_descriptor buffer;
        EXPECT_FALSE(codec.decode(header(0, 0, 2, 2), format32(), server.reader(),
                                  std::ref(allocator), buffer));
        // The byte must still be there: with nothing consumed, the caller can go on using the
        // stream after a refusal.
        EXPECT_EQ(server.nextByte(), 0x22);
    }
    {  // an empty rectangle: no buffer asked for, nothing read, and no failure
        ServerBytes server({0x33});
        // The allocator would refuse, so success here also shows that the codec did not depend on
        // it.
        TestAllocator allocator{.refuse = true};
        vnc_rect_buffer_descriptor buffer;
        EXPECT_TRUE(codec.decode(header(0, 0, 0, 5), format32(), server.reader(),
                                 std::ref(allocator), buffer));
        EXPECT_EQ(allocator.calls, 0);
        EXPECT_FALSE(buffer.hasBuffer());
        EXPECT_EQ(server.nextByte(), 0x33);
    }
    {  // the server stops early: the buffer stays for the session to release
        // The rectangle needs 4 * 4 * 4 = 64 bytes and gets 10, so the read fails after the
        // allocation has succeeded.
        ServerBytes server(sequence(10));
        TestAllocator allocator;
        vnc_rect_buffer_descriptor buffer;
        EXPECT_FALSE(codec.decode(header(0, 0, 4, 4), format32(), server.reader(),
                                  std::ref(allocator), buffer));
        EXPECT_TRUE(buffer.hasBuffer());
    }
    {  // an allocator that answers with too small a buffer is not written into
        ServerBytes server(sequence(64));
        vnc_rect_buffer_descriptor buffer;
        // Claims success but hands over a 2 by 2 buffer of 16 bytes for a rectangle of 64. The
        // descriptor states its true size, so the codec can detect the mismatch from it without
        // writing.
        auto small = [](vnc_rect_buffer_descriptor& d, uint32_t, uint32_t, int32_t f) {
            TestAllocator{}(d, 2, 2, f);
            return true;
        };
        EXPECT_FALSE(codec.decode(header(0, 0, 4, 4), format32(), server.reader(), small, buffer));
    }
}

// The direct road reads the rows straight into the frame buffer and commits the rectangle;
// without a path it declines and has read nothing; pixels cut short lose the rectangle.
TEST(VncCodecRaw, DirectRoadReadsRowsIntoTheFrameBufferOrDeclinesWithoutReading) {
    // Plays the renderer: a frame buffer of 4 by 4 pixels filled with 0xEE, handed out through a
    // path for the requested rectangle. It records commits, so the tests can tell pixels that were
    // merely written from a rectangle that was announced.
    struct Provider : VncRenderingDirectPathProvider {
        Bytes memory = Bytes(4 * 4 * 4, 0xEE);
        bool hasPath = true;
        std::vector<VncPixelRect> commits;
        std::unique_ptr<VncRenderingDirectPath> directPathForRect(const VncPixelRect& rect,
                                                                  int32_t) override {
            // A null path is the way to decline; the codec must pass this on as false with an
            // empty error string.
            if (!hasPath) return nullptr;
            return std::make_unique<VncSingleFramebufferDirectPath>(VncPixelSize{4, 4}, rect,
                                                                    memory.data(), 4);
        }
        void commitDirectPathForRect(const VncPixelRect& rect) override { commits.push_back(rect); }
        std::shared_ptr<platform::DispatchQueue> queue() override { return nullptr; }
    };
    VncCodecRaw codec;
    {
        Provider provider;
        // Sixteen bytes hold the values 1 to 16. None equals the filler 0xEE, so pixels outside
        // the rectangle cannot be mistaken for decoded ones.
        Bytes wire = sequence(2 * 2 * 4);
        wire.push_back(0x33);
        ServerBytes server(wire);
        std::string error;
        EXPECT_TRUE(codec.decode(header(1, 2, 2, 2), format32(), server.reader(), provider, error));
        EXPECT_TRUE(error.empty());
        ASSERT_EQ(provider.commits.size(), 1u);
        EXPECT_EQ(provider.commits[0], (VncPixelRect{1, 2, 2, 2}));
        for (int row = 0; row < 4; ++row)
            for (int column = 0; column < 4; ++column) {
                const uint8_t* pixel = provider.memory.data() + (row * 4 + column) * 4;
                const bool inside = row >= 2 && column >= 1 && column < 3;
                // Each pixel's first byte is one plus four times its index in the rectangle. The
                // pixel at row 3, column 2 has index 1 * 2 + 1 = 3 and so must start with 13.
                const uint8_t expected =
                    inside ? uint8_t(1 + ((row - 2) * 2 + (column - 1)) * 4) : 0xEE;
                EXPECT_EQ(pixel[0], expected) << row << "," << column;
            }
        EXPECT_EQ(server.nextByte(), 0x33);
    }
    {
        Provider provider;
        provider.hasPath = false;
        ServerBytes server({0x33});
        std::string error;
        EXPECT_FALSE(
            codec.decode(header(0, 0, 1, 1), format32(), server.reader(), provider, error));
        // False with an empty error means declined, so another road may be tried on the untouched
        // stream. False with a message, as in the next block, means that the decoding itself
        // failed.
        EXPECT_TRUE(error.empty());
        EXPECT_EQ(server.nextByte(), 0x33);
    }
    {
        Provider provider;
        // Ten of the sixteen bytes arrive, so one full row and part of the second can be read. The
        // partial rectangle must not be committed.
        ServerBytes server(sequence(10));
        std::string error;
        EXPECT_FALSE(
            codec.decode(header(0, 0, 2, 2), format32(), server.reader(), provider, error));
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(provider.commits.empty());
    }
}

// Direct path -----------------------------------------------------------------------------

TEST(VncSingleFramebufferDirectPath, RowsOfARegion) {
    Bytes memory(16 * 4 * 8);
    // The screen is 16 by 8 pixels of 4 bytes, so a screen row is 64 bytes. The region starts at x
    // = 3, y = 2 and is 5 wide and 3 high.
    VncSingleFramebufferDirectPath path({16, 8}, {3, 2, 5, 3}, memory.data(), 4);
    for (int row = 0; row < 3; ++row) {
        // Each call moves the path on by one row. The first span starts at 2 * 64 + 3 * 4 = 140
        // and holds 5 * 4 = 20 bytes; an empty span marks the end.
        auto data = path.nextScreenData();
        EXPECT_EQ(data.data(), memory.data() + (2 + row) * 64 + 3 * 4);
        EXPECT_EQ(data.size(), 20u);
    }
    EXPECT_TRUE(path.nextScreenData().empty());
}

TEST(VncSingleFramebufferDirectPath, FullWidthRegionIsOneBlock) {
    Bytes memory(16 * 4 * 8);
    VncSingleFramebufferDirectPath path({16, 8}, {0, 2, 16, 5}, memory.data(), 4);
    // Rows as wide as the screen have no gap between them, so all five come as one span of 320
    // bytes. A caller must use the size of the span and not assume one row per call.
    auto block = path.nextScreenData();
    EXPECT_EQ(block.data(), memory.data() + 2 * 64);
    EXPECT_EQ(block.size(), 16u * 5 * 4);
    EXPECT_TRUE(path.nextScreenData().empty());
}

TEST(VncSingleFramebufferDirectPath, RecordAndRegionsOutsideTheScreen) {
    Bytes memory(16 * 2 * 8);
    // An empty region still gives access to the record of the whole frame buffer, but yields no
    // rows. Two bytes per pixel select the 16-bit surface type.
    VncSingleFramebufferDirectPath whole({16, 8}, {}, memory.data(), 2);
    const vnc_framebuffer* fb = whole.framebufferMemory();
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(fb->buffer, memory.data());
    EXPECT_EQ(fb->padded_width, 16u);
    EXPECT_EQ(fb->padded_height, 8u);
    EXPECT_EQ(fb->surface_type, kVncScreenViewQuartzSurface16bpp);
    EXPECT_TRUE(whole.nextScreenData().empty());

    // Each region crosses a different limit: 10 + 7 exceeds the width of 16, 7 + 2 exceeds the
    // height of 8, one starts at a negative x, and one is far too large. They must give no data at
    // all, not a clipped part.
    for (VncPixelRect outside : {VncPixelRect{10, 0, 7, 1}, VncPixelRect{0, 7, 1, 2},
                                 VncPixelRect{-1, 0, 2, 2}, VncPixelRect{0, 0, 65535, 65535}}) {
        VncSingleFramebufferDirectPath path({16, 8}, outside, memory.data(), 2);
        EXPECT_TRUE(path.nextScreenData().empty());
    }
}

// Command-renderer driver -------------------------------------------------------------------

namespace {

// Accumulates commands with real buffers and draws them into its own frame buffer.
class TestAccumulator : public VncRectRenderingCommandAccumulator {
  public:
    explicit TestAccumulator(bool valid) : valid_(valid) {}
    void beginGeneratingCommands() override { ++begun; }
    void endGeneratingCommands() override { ++ended; }
    bool isValid() override { return valid_; }
    // Commands are held through unique_ptr, so the returned pointer stays valid when the vector
    // grows with later commands. The buffers come from a fresh TestAllocator and have no row
    // padding.
    VncRectRenderingCommand* newCommandWithFormat(int32_t format, uint32_t w, uint32_t h) override {
        auto command = std::make_unique<Owned>();
        TestAllocator{}(command->command.buffer, w, h, format);
        commands.push_back(std::move(command));
        return &commands.back()->command;
    }
    // Adds one empty array to a command and returns false when the command is not one of this
    // accumulator's own.
    bool newRectArrayForCommand(VncRectRenderingCommand* command) override {
        for (auto& owned : commands) {
            if (&owned->command != command) continue;
            owned->arrays.emplace_back();
            owned->quads.emplace_back(std::vector<VncQuad>(kCapacity));
            // Adding an element can move the arrays and the quad lists, so the links are set again
            // for the old entries too. Pointers into rect_arrays taken before this call may be
            // stale; the counts already written move along with their arrays.
            for (size_t i = 0; i < owned->arrays.size(); ++i) {
                owned->arrays[i].quads = owned->quads[i].data();
                owned->arrays[i].capacity = kCapacity;
            }
            command->rect_arrays = owned->arrays.data();
            command->rect_array_count = static_cast<uint32_t>(owned->arrays.size());
            return true;
        }
        return false;
    }
    void enqueueForDrawing() override { ++enqueued; }
    VncRectRenderingCommand* framebufferCopyCommand() override { return nullptr; }

    // Applies every quad: frame[dst] = buffer[src] for 32-bit pixels.
    void drawInto(std::vector<uint32_t>& frame, uint32_t frameWidth) const {
        for (const auto& owned : commands) {
            const auto& b = owned->command.buffer;
            for (const auto& array : owned->arrays) {
                for (uint32_t q = 0; q < array.count; ++q) {
                    // As read here, a vertex takes four values, destination x and y and then
                    // source x and y. The first vertex is the top left corner.
                    const int16_t* v = array.quads[q].v;
                    // The right edge comes from v[4] and the bottom edge from v[9]. A quad from x
                    // = 64 to x = 72 is 8 pixels wide; the source area is taken to have the same
                    // size, so nothing is scaled.
                    int w = v[4] - v[0], h = v[9] - v[1];
                    for (int y = 0; y < h; ++y)
                        for (int x = 0; x < w; ++x) {
                            uint32_t pixel;
                            // The source row is found through the buffer's own stride and the
                            // quad's source origin, which is what lets several tiles share one
                            // buffer.
                            std::memcpy(&pixel,
                                        b.data + (v[3] + y) * b.bytes_per_row + (v[2] + x) * 4, 4);
                            frame[(v[1] + y) * frameWidth + v[0] + x] = pixel;
                        }
                }
            }
        }
    }

    // Kept small: a command with more than three quads needs another array, which is why the
    // drawing loop goes through all arrays of a command.
    static constexpr uint32_t kCapacity = 3;
    struct Owned {
        VncRectRenderingCommand command;
        std::vector<VncRectArray> arrays;
        std::vector<std::vector<VncQuad>> quads;
    };
    std::vector<std::unique_ptr<Owned>> commands;
    int begun = 0, ended = 0, enqueued = 0;

  private:
    bool valid_;
};

// Hands out accumulators and keeps them alive in created, so a test can inspect them after the
// codec has let go of its own reference.
class TestCommandRenderer : public VncRectCommandRenderer {
  public:
    std::shared_ptr<VncRectRenderingCommandAccumulator> createCommandAccumulator() override {
        // The comparison uses the value from before the decrement. Starting at 3, the calls see 3,
        // 2, 1 and 0, so the first three accumulators are invalid and the fourth is valid.
        bool valid = invalidBeforeValid-- <= 0;
        last = std::make_shared<TestAccumulator>(valid);
        created.push_back(last);
        return last;
    }
    void notifyNewQueuedCommands() override { ++notified; }
    VncPixelSize maxBufferDimensions() override { return maximum; }

    VncPixelSize maximum{4096, 4096};
    int invalidBeforeValid = 0;
    int notified = 0;
    std::shared_ptr<TestAccumulator> last;
    std::vector<std::shared_ptr<TestAccumulator>> created;
};

// Writes each tile pixel as its position in the frame (x | y << 16), and reads one byte
// per rectangle so that the test sees it ran.
class PositionCodec : public VncAbstractTiledRectUpdateCodec {
  public:
    using VncAbstractTiledRectUpdateCodec::decode;
    // The plain buffer and direct path roads are shut, so pixels can only get through by way of
    // the tile layout.
    bool decode(const vnc_rect_header&, const vnc_pixel_format&, VncReader&,
                const VncBufferAllocator&, vnc_rect_buffer_descriptor&) override {
        return false;
    }
    bool decode(const vnc_rect_header&, const vnc_pixel_format&, VncReader&,
                VncRenderingDirectPathProvider&, std::string&) override {
        return false;
    }
    // Reached through the base class, which cuts the rectangle and fills in the layout first.
    // Tiles are taken row by row from left to right, and positions are added up from the tile
    // sizes, so a wrong size shifts whatever follows it.
    bool decode(const vnc_rect_header& header, const VncRectUpdateTileLayout& layout,
                const vnc_pixel_format&, VncReader& reader, std::string&) override {
        lastLayout = layout;
        uint8_t byte;
        if (!reader.readBlocking(1, &byte, 5.0)) return false;
        uint32_t top = header.y;
        // The inner loop handles a full row of tiles, so tile_count has to be a multiple of
        // tiles_per_row.
        for (uint32_t row = 0; row * layout.tiles_per_row < layout.tile_count; ++row) {
            uint32_t left = header.x;
            const VncRectUpdateTile* first = &layout.tiles[row * layout.tiles_per_row];
            for (uint32_t c = 0; c < layout.tiles_per_row; ++c) {
                const VncRectUpdateTile& tile = first[c];
                EXPECT_EQ(tile.row_bytes, tile.width * 4u);
                for (uint32_t y = 0; y < tile.height; ++y)
                    for (uint32_t x = 0; x < tile.width; ++x) {
                        // The shift binds tighter than the OR, so x goes into the low half and y
                        // into the high half: position (3, 5) is stored as 0x00050003.
                        uint32_t value = (left + x) | (top + y) << 16;
                        // Rows step by bytes_per_row, the stride of the buffer, and not by
                        // row_bytes, the tile's own width. The two can differ when a narrow tile
                        // shares a wider buffer.
                        std::memcpy(tile.data + y * tile.bytes_per_row + x * 4, &value, 4);
                    }
                left += tile.width;
            }
            // Tiles in a row must have equal heights, because the first one sets where the next
            // row starts.
            top += first->height;
        }
        return true;
    }
    VncRectUpdateTileLayout lastLayout;
};

}  // namespace

TEST(VncAbstractTiledRectUpdateCodec, CommandTileSizeRule) {
    using C = VncAbstractTiledRectUpdateCodec;
    // The results fit a quarter of the screen dimension, rounded up to a power of two and then
    // held to the renderer's maximum.
    EXPECT_EQ(C::commandTileSize(1920, 4096), 512u);  // 480 rounded up
    EXPECT_EQ(C::commandTileSize(1080, 4096), 512u);  // 270 rounded up
    EXPECT_EQ(C::commandTileSize(1024, 4096), 256u);
    // The maximum applies after the rounding, so the result need not be a power of two: 480
    // becomes 512 and is then cut to 300.
    EXPECT_EQ(C::commandTileSize(1920, 300), 300u);
    // Without a known dimension the size is 1024, and the maximum still limits it.
    EXPECT_EQ(C::commandTileSize(0, 4096), 1024u);
    EXPECT_EQ(C::commandTileSize(0, 500), 500u);
    // A quarter of 3 is 0 in whole numbers, and the size must not drop below one pixel or cutting
    // into tiles would make no progress.
    EXPECT_EQ(C::commandTileSize(3, 4096), 1u);
}

// Table: for each rectangle the tiles, decoded and drawn through the quads, must give every
// pixel its own position, and edge tiles must share buffers.
TEST(VncAbstractTiledRectUpdateCodec, DriverCutsPacksAndDrawsTheRectangle) {
    // With tiles of 64, a width of 150 splits into 64 + 64 + 22 and a height of 140 into 64 + 64 +
    // 12. Three right-edge strips of 20 take 60 of 64 columns, so a corner 20 wide finds no room;
    // after two strips it does.
    struct Case {
        uint16_t x, y, w, h;
        size_t commands;
    } cases[] = {
        {0, 0, 128, 128, 4},  // whole tiles only
        {3, 5, 150, 140, 6},  // 4 inner, right pair in one, bottom pair + corner in one
        {7, 1, 10, 10, 1},    // the corner alone
        {0, 0, 64, 20, 1},    // one bottom-edge tile
        {0, 0, 200, 64, 4},   // 3 inner, one right-edge tile of 8
        {1, 2, 20, 200, 2},   // three right-edge tiles fill one buffer; the corner gets its own
        {1, 2, 20, 130, 1},   // two right-edge tiles and the corner share one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " at " << c.x << "," << c.y);
        auto renderer = std::make_shared<TestCommandRenderer>();
        PositionCodec codec;
        codec.setFramebufferWidth(256, 256);  // 64-pixel command tiles
        // The codec reads one byte per rectangle however many tiles there are, so 0x77 must
        // remain. A driver that decoded tile by tile would use it up.
        ServerBytes server({0x01, 0x77});
        std::string error;
        ASSERT_TRUE(codec.decode(header(c.x, c.y, c.w, c.h, 6),
                                 std::static_pointer_cast<VncRectCommandRenderer>(renderer),
                                 format32(), server.reader(), error));
        EXPECT_EQ(server.nextByte(), 0x77);
        EXPECT_EQ(codec.commandTileWidth(), 64u);
        auto& accumulator = *renderer->last;
        EXPECT_EQ(accumulator.commands.size(), c.commands);
        // The commands go out together: one enqueue and one notification for the rectangle,
        // however many buffers it needed.
        EXPECT_EQ(accumulator.enqueued, 1);
        EXPECT_EQ(renderer->notified, 1);

        const uint32_t frameWidth = 512;
        // Coordinates stay below 512, so all ones cannot be a valid position. Pixels that were not
        // drawn, or were drawn outside the rectangle, therefore stand out.
        std::vector<uint32_t> frame(frameWidth * 512, 0xFFFFFFFF);
        accumulator.drawInto(frame, frameWidth);
        for (uint32_t y = 0; y < 512; ++y)
            for (uint32_t x = 0; x < frameWidth; ++x) {
                bool inside = x >= c.x && x < c.x + c.w && y >= c.y && y < uint32_t(c.y + c.h);
                uint32_t expected = inside ? (x | y << 16) : 0xFFFFFFFF;
                ASSERT_EQ(frame[y * frameWidth + x], expected) << x << "," << y;
            }
    }
}

TEST(VncAbstractTiledRectUpdateCodec, TileSizeFollowsTheRenderer) {
    PositionCodec codec;
    codec.setFramebufferWidth(1920, 1080);
    auto first = std::make_shared<TestCommandRenderer>();
    // One byte for each of the two decodes.
    ServerBytes server({1, 2});
    std::string error;
    ASSERT_TRUE(codec.decode(header(0, 0, 8, 8),
                             std::static_pointer_cast<VncRectCommandRenderer>(first), format32(),
                             server.reader(), error));
    EXPECT_EQ(codec.commandTileWidth(), 512u);
    EXPECT_EQ(codec.commandTileHeight(), 512u);

    auto second = std::make_shared<TestCommandRenderer>();
    // The same codec meets a renderer with smaller limits. The tile size must be worked out anew
    // and for each direction separately: 512 is cut to 256 across and to 128 down.
    second->maximum = {256, 128};
    ASSERT_TRUE(codec.decode(header(0, 0, 8, 8),
                             std::static_pointer_cast<VncRectCommandRenderer>(second), format32(),
                             server.reader(), error));
    EXPECT_EQ(codec.commandTileWidth(), 256u);
    EXPECT_EQ(codec.commandTileHeight(), 128u);
}

TEST(VncAbstractTiledRectUpdateCodec, InvalidAccumulatorsAreRetriedAFewTimesOnly) {
    {
        auto renderer = std::make_shared<TestCommandRenderer>();
        renderer->invalidBeforeValid = 3;
        PositionCodec codec;
        ServerBytes server({1});
        std::string error;
        EXPECT_TRUE(codec.decode(header(0, 0, 4, 4),
                                 std::static_pointer_cast<VncRectCommandRenderer>(renderer),
                                 format32(), server.reader(), error));
        ASSERT_EQ(renderer->created.size(), 4u);
        // Rejected accumulators must be ended as well, so that each one is closed before it is
        // dropped.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(renderer->created[i]->ended, 1);
    }
    {  // never valid: the road declines and nothing is read
        auto renderer = std::make_shared<TestCommandRenderer>();
        // Far more failures than the permitted attempts, so only the codec's own limit can end the
        // loop.
        renderer->invalidBeforeValid = 1000;
        PositionCodec codec;
        ServerBytes server({0x42});
        std::string error;
        EXPECT_FALSE(codec.decode(header(0, 0, 4, 4),
                                  std::static_pointer_cast<VncRectCommandRenderer>(renderer),
                                  format32(), server.reader(), error));
        EXPECT_TRUE(error.empty());
        EXPECT_EQ(renderer->created.size(),
                  size_t(VncAbstractTiledRectUpdateCodec::kMaxAccumulatorAttempts));
        EXPECT_EQ(server.nextByte(), 0x42);
    }
    {  // an unsupported pixel format declines before asking for anything
        auto renderer = std::make_shared<TestCommandRenderer>();
        PositionCodec codec;
        ServerBytes server({0x43});
        vnc_pixel_format format24 = format32();
        format24.bits_per_pixel = 24;
        std::string error;
        EXPECT_FALSE(codec.decode(header(0, 0, 4, 4),
                                  std::static_pointer_cast<VncRectCommandRenderer>(renderer),
                                  format24, server.reader(), error));
        // The format is checked before the renderer is asked, so no accumulator is created that
        // would have to be closed again.
        EXPECT_TRUE(renderer->created.empty());
    }
}
