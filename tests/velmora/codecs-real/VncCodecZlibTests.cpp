#include <gtest/gtest.h>

#include <optional>

#include "tests/velmora/codecs-real/CodecHarness.h"
#include "tests/velmora/codecs-real/CommandRendererDouble.h"
#include "velmora/codecs/VncCodecZlib.h"

namespace vnc_codec_zlib_tests {

using namespace velmora;
using namespace velmora::testing;

namespace {

constexpr int32_t kZlib = 6;

Bytes rawPixels(const Picture& picture, const PixelMode& mode) {
    Bytes raw;
    for (uint32_t rgb : picture.rgb) mode.pixel(raw, rgb);
    return raw;
}

Bytes zlibRect(const Bytes& piece) {
    return Wire().u32(static_cast<uint32_t>(piece.size())).add(piece).bytes;
}

Bytes zlibRect(Deflater& deflater, const Picture& picture, const PixelMode& mode) {
    return zlibRect(deflater.piece(rawPixels(picture, mode)));
}

// A picture of w × h whose piece, deflated after what `deflater` has seen, ends `over`
// bytes past a multiple of the codec's chunk size: the rectangle's last pixels then sit in
// one chunk and the rest of the sync-flush marker in the next.
std::optional<Picture> pictureWithTail(const Deflater& deflater, uint32_t w, uint32_t over,
                                       const PixelMode& mode) {
    return pictureWithPieceSize(w, VncCodecZlib::kChunkSize + over, [&](const Picture& picture) {
        Deflater trial(deflater);
        return trial.piece(rawPixels(picture, mode)).size();
    });
}

class ZlibModes : public CodecTest, public ::testing::WithParamInterface<PixelMode> {};

}  // namespace

// Rectangles of every size class, one stream: millions take the direct road, thousands the
// chunked buffer road; rows straddle chunks, and the dictionary carries over.
TEST_P(ZlibModes, RectanglesDrawExactlyAndKeepTheStreamInStep) {
    const PixelMode& mode = GetParam();
    setScreen(320, 200);
    Picture screen(320, 200);
    struct Part {
        uint32_t x, y;
        Picture picture;
    } parts[] = {
        {0, 0, noise(320, 200, 1)},    // many chunks, rows split between them
        {10, 20, smooth(100, 60, 2)},  // compresses well
        {33, 7, fewColours(57, 91, 5, 3)}, {319, 199, noise(1, 1, 4)},  // the corner pixel
        {0, 100, smooth(320, 100, 5)},  // full width: one block on the direct path
    };
    Deflater deflater;
    Wire wire;
    for (auto& part : parts) wire.add(zlibRect(deflater, part.picture, mode));
    wire.u8(0xA5);
    ServerBytes server(wire.bytes);
    VncCodecZlib codec;
    for (auto& part : parts) {
        const auto header =
            rectHeader(part.x, part.y, part.picture.width, part.picture.height, kZlib);
        EXPECT_EQ(decodeRect(codec, header, mode, server.reader()),
                  mode.millions ? Outcome::direct : Outcome::buffer)
            << lastError;
        screen.paste(part.picture, part.x, part.y);
        EXPECT_TRUE(shows(screen, 0, 0, mode));
    }
    EXPECT_EQ(server.nextByte(), 0xA5);
}

// The fault of dropping a chunk's unused bytes: a piece 1 or 2 bytes over a multiple of
// 16,384 has the rest of its sync-flush marker alone in the last chunk. Every byte must
// reach inflate, or the next rectangle meets "invalid stored block lengths".
TEST_P(ZlibModes, TailOfTheMarkerInItsOwnChunkIsStillInflated) {
    const PixelMode& mode = GetParam();
    setScreen(512, 256);
    Deflater deflater;
    Wire wire;
    const Picture first = smooth(40, 10, 9);
    wire.add(zlibRect(deflater, first, mode));
    int found = 0;
    std::vector<Picture> tails;
    for (uint32_t over : {1u, 2u}) {
        auto picture = pictureWithTail(deflater, 64, over, mode);
        if (!picture) continue;
        ++found;
        const Bytes piece = deflater.piece(rawPixels(*picture, mode));
        ASSERT_EQ(piece.size() % VncCodecZlib::kChunkSize, over);
        wire.add(zlibRect(piece));
        tails.push_back(*picture);
    }
    ASSERT_EQ(found, 2) << "no picture gives a piece just over a chunk multiple";
    const Picture after = fewColours(100, 50, 4, 10);
    wire.add(zlibRect(deflater, after, mode));
    ServerBytes server(wire.bytes);
    VncCodecZlib codec;

    Picture screen(512, 256);
    ASSERT_NE(decodeRect(codec, rectHeader(0, 0, 40, 10, kZlib), mode, server.reader()),
              Outcome::failed);
    screen.paste(first, 0, 0);
    uint32_t x = 40;
    for (const auto& tail : tails) {
        ASSERT_NE(decodeRect(codec, rectHeader(x, 0, tail.width, tail.height, kZlib), mode,
                             server.reader()),
                  Outcome::failed)
            << lastError;
        screen.paste(tail, x, 0);
        x += tail.width;
    }
    EXPECT_EQ(decodeRect(codec, rectHeader(x, 0, 100, 50, kZlib), mode, server.reader()),
              mode.millions ? Outcome::direct : Outcome::buffer)
        << lastError;
    screen.paste(after, x, 0);
    EXPECT_TRUE(shows(screen, 0, 0, mode));
}

INSTANTIATE_TEST_SUITE_P(Colours, ZlibModes, ::testing::Values(kMillions, kThousands),
                         [](const auto& info) { return std::string(info.param.name); });

// Both roads on one stream: the dictionary of a direct-road rectangle serves a buffer-road
// one and the other way round.
TEST_F(CodecTest, ZlibDictionarySpansBothRoads) {
    setScreen(64, 64);
    const Picture picture = fewColours(64, 32, 3, 11);
    Deflater deflater;
    Wire wire;
    for (int i = 0; i < 3; ++i) wire.add(zlibRect(deflater, picture, kMillions));
    ServerBytes server(wire.bytes);
    VncCodecZlib codec;
    EXPECT_EQ(decodeRect(codec, rectHeader(0, 0, 64, 32, kZlib), kMillions, server.reader()),
              Outcome::direct);
    // The buffer road, called as the session does when no direct path is offered.
    VncBufferAllocator allocator = [this](vnc_rect_buffer_descriptor& d, uint32_t w, uint32_t h,
                                          int32_t format) {
        return renderer->allocateBuffer(d, format, w, h, nullptr);
    };
    vnc_rect_buffer_descriptor buffer;
    ASSERT_TRUE(codec.decode(rectHeader(0, 32, 64, 32, kZlib), kMillions.format(), server.reader(),
                             allocator, buffer));
    renderer->renderAndReleaseBuffer(buffer, {0, 32, 64, 32});
    Picture screen(64, 64);
    screen.paste(picture, 0, 0);
    screen.paste(picture, 0, 32);
    EXPECT_TRUE(shows(screen, 0, 0, kMillions));
    EXPECT_EQ(decodeRect(codec, rectHeader(0, 16, 64, 32, kZlib), kMillions, server.reader()),
              Outcome::direct);
    screen.paste(picture, 0, 16);
    EXPECT_TRUE(shows(screen, 0, 0, kMillions));
}

// The command road: the rectangle's rows run across the tiles of each band.
TEST_F(CodecTest, ZlibCommandRoadFillsEveryTile) {
    const Picture picture = noise(150, 140, 12);
    Deflater deflater;
    ServerBytes server(Wire().add(zlibRect(deflater, picture, kMillions)).u8(0xA5).bytes);
    VncCodecZlib codec;
    codec.setFramebufferWidth(256, 256);  // 64-pixel command tiles
    auto commands = std::make_shared<CommandRendererDouble>(VncPixelSize{4096, 4096});
    std::string error;
    ASSERT_TRUE(codec.decode(rectHeader(3, 5, 150, 140, kZlib),
                             std::static_pointer_cast<VncRectCommandRenderer>(commands),
                             kMillions.format(), server.reader(), error))
        << error;
    Picture drawn(256, 256), expected(256, 256);
    commands->drawInto(drawn);
    expected.paste(picture, 3, 5);
    EXPECT_EQ(drawn.rgb, expected.rgb);
    EXPECT_EQ(server.nextByte(), 0xA5);
}

// Hostile pieces: each ends the rectangle cleanly, as an error on the direct road and a
// failure on the buffer road, and nothing is committed or drawn.
TEST_F(CodecTest, ZlibRefusesPiecesThatDoNotMakeTheRectangle) {
    const Picture picture = smooth(16, 8, 13);
    struct Case {
        const char* name;
        Bytes wire;
    };
    std::vector<Case> cases;
    {
        Deflater d;
        Bytes piece = d.piece(rawPixels(picture, kMillions));
        piece[piece.size() / 2] ^= 0xFF;
        piece[2] = 0xFF;  // a block type that does not exist
        cases.push_back({"corrupt", zlibRect(piece)});
    }
    {
        Deflater d;
        Bytes piece = d.piece(rawPixels(smooth(16, 9, 13), kMillions));
        cases.push_back({"one row too many", zlibRect(piece)});
    }
    {
        Deflater d;
        Bytes piece = d.piece(rawPixels(smooth(16, 7, 13), kMillions));
        cases.push_back({"one row short", zlibRect(piece)});
    }
    {
        Deflater d;
        cases.push_back({"empty piece", zlibRect(Bytes{})});
    }
    {
        Deflater d;
        Bytes piece = d.piece(rawPixels(picture, kMillions));
        Bytes wire = zlibRect(piece);
        wire.erase(wire.end() - 10, wire.end());
        cases.push_back({"truncated", wire});
    }
    {
        Deflater d;
        Bytes piece = d.piece(rawPixels(picture, kMillions));
        piece.push_back(0x07);  // a final block of a type that does not exist
        cases.push_back({"corrupt bytes after the flush point", zlibRect(piece)});
    }
    setScreen(32, 32);
    waitOutThrottle();  // from here a committed change would show at once
    for (const PixelMode* mode : {&kMillions, &kThousands}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(mode->name) + ": " + c.name);
            setScreen(32, 32);
            host->resetCounts();
            ServerBytes server(c.wire);
            VncCodecZlib codec;
            const Outcome outcome =
                decodeRect(codec, rectHeader(8, 8, 16, 8, kZlib), *mode, server.reader());
            EXPECT_EQ(outcome, mode->millions ? Outcome::fatal : Outcome::failed)
                << describe(outcome);
            if (mode->millions) {
                EXPECT_NE(lastError.find("VncCodecZlib"), std::string::npos);
            }
            settle();
            EXPECT_EQ(host->snapshotCount(), 0u);
        }
    }
}

// A piece of a few hundred kilobytes that inflates to 256 MiB fails at the rectangle's
// end without the process growing.
TEST_F(CodecTest, ZlibBombFailsAtTheRectangle) {
    setScreen(64, 64);
    Deflater deflater(9);
    const Bytes piece = deflater.zeros(uint64_t(256) << 20);
    const uint64_t before = peakResidentBytes();
    for (const PixelMode* mode : {&kMillions, &kThousands}) {
        ServerBytes server(zlibRect(piece));
        VncCodecZlib codec;
        const Outcome outcome =
            decodeRect(codec, rectHeader(0, 0, 64, 64, kZlib), *mode, server.reader());
        EXPECT_TRUE(outcome == Outcome::failed || outcome == Outcome::fatal) << describe(outcome);
    }
    EXPECT_LE(peakResidentBytes(), std::max<uint64_t>(before, 300u << 20));
}

// A rectangle without pixels takes no buffer; its piece must inflate to nothing, and the
// stream goes on for the next rectangle.
TEST_F(CodecTest, ZlibZeroAreaRectangleKeepsTheStreamInStep) {
    setScreen(32, 32);
    const Picture picture = smooth(32, 32, 14);
    for (const PixelMode* mode : {&kMillions, &kThousands}) {
        SCOPED_TRACE(mode->name);
        Deflater deflater;
        Wire wire;
        wire.add(zlibRect(deflater, Picture(0, 0), *mode));
        wire.add(zlibRect(deflater, picture, *mode));
        wire.add(zlibRect(deflater, smooth(3, 1, 1), *mode));  // pixels for no room
        ServerBytes server(wire.bytes);
        VncCodecZlib codec;
        EXPECT_NE(decodeRect(codec, rectHeader(5, 5, 0, 7, kZlib), *mode, server.reader()),
                  Outcome::failed);
        EXPECT_NE(decodeRect(codec, rectHeader(0, 0, 32, 32, kZlib), *mode, server.reader()),
                  Outcome::failed);
        EXPECT_TRUE(shows(picture, 0, 0, *mode));
        const Outcome outcome =
            decodeRect(codec, rectHeader(5, 5, 3, 0, kZlib), *mode, server.reader());
        EXPECT_TRUE(outcome == Outcome::failed || outcome == Outcome::fatal) << describe(outcome);
    }
}

}  // namespace vnc_codec_zlib_tests
