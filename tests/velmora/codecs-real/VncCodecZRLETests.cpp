#include <gtest/gtest.h>

#include <map>

#include "tests/support/Occurrences.h"
#include "tests/velmora/codecs-real/CodecHarness.h"
#include "tests/velmora/codecs-real/CommandRendererDouble.h"
#include "velmora/codecs/VncCodecZRLE.h"

namespace vnc_codec_zrle_tests {

using namespace velmora;
using namespace velmora::testing;

namespace {

constexpr int32_t kZRLE = 16;

enum class Tile { raw, solid, packed, plainRle, paletteRle };

void runLength(Bytes& out, uint64_t length) {
    for (length -= 1; length >= 255; length -= 255) out.push_back(255);
    out.push_back(uint8_t(length));
}

// The colours of a tile in order of first appearance, and each pixel's index.
struct Palette {
    std::vector<uint32_t> colours;
    std::vector<uint32_t> indexes;
    explicit Palette(const Picture& tile) {
        std::map<uint32_t, uint32_t> seen;
        for (uint32_t rgb : tile.rgb) {
            auto [it, added] = seen.emplace(rgb, uint32_t(colours.size()));
            if (added) colours.push_back(rgb);
            indexes.push_back(it->second);
        }
    }
};

// One tile as a server encodes it with the given subencoding.
Bytes zrleTile(const Picture& tile, const PixelMode& mode, Tile kind) {
    Bytes out;
    const Palette palette(tile);
    const uint32_t size = uint32_t(palette.colours.size());
    switch (kind) {
        case Tile::raw:
            out.push_back(0);
            for (uint32_t rgb : tile.rgb) mode.cpixel(out, rgb);
            break;
        case Tile::solid:
            out.push_back(1);
            mode.cpixel(out, tile.rgb[0]);
            break;
        case Tile::packed: {
            EXPECT_TRUE(size >= 2 && size <= 16) << size;
            out.push_back(uint8_t(size));
            for (uint32_t rgb : palette.colours) mode.cpixel(out, rgb);
            const uint32_t bits = size == 2 ? 1 : size <= 4 ? 2 : 4;
            for (uint32_t y = 0; y < tile.height; ++y) {
                uint32_t byte = 0, used = 0;
                for (uint32_t x = 0; x < tile.width; ++x) {
                    byte = byte << bits | palette.indexes[y * tile.width + x];
                    if ((used += bits) == 8) {
                        out.push_back(uint8_t(byte));
                        byte = used = 0;
                    }
                }
                if (used > 0) out.push_back(uint8_t(byte << (8 - used)));
            }
            break;
        }
        case Tile::plainRle:
        case Tile::paletteRle: {
            const bool indexed = kind == Tile::paletteRle;
            EXPECT_TRUE(!indexed || (size >= 2 && size <= 127)) << size;
            out.push_back(indexed ? uint8_t(128 + size) : 128);
            if (indexed)
                for (uint32_t rgb : palette.colours) mode.cpixel(out, rgb);
            for (size_t i = 0; i < tile.rgb.size();) {
                size_t run = 1;
                while (i + run < tile.rgb.size() && tile.rgb[i + run] == tile.rgb[i]) ++run;
                if (!indexed) {
                    mode.cpixel(out, tile.rgb[i]);
                    runLength(out, run);
                } else if (run == 1) {
                    out.push_back(uint8_t(palette.indexes[i]));
                } else {
                    out.push_back(uint8_t(128 + palette.indexes[i]));
                    runLength(out, run);
                }
                i += run;
            }
            break;
        }
    }
    return out;
}

// The tiles of a rectangle, each with the subencoding `kindAt` picks.
template <typename KindAt>
Bytes zrleTiles(const Picture& picture, const PixelMode& mode, KindAt kindAt) {
    Bytes out;
    for (uint32_t y = 0; y < picture.height; y += 64)
        for (uint32_t x = 0; x < picture.width; x += 64) {
            const Picture tile = picture.crop(x, y, std::min(64u, picture.width - x),
                                              std::min(64u, picture.height - y));
            const Bytes bytes = zrleTile(tile, mode, kindAt(x / 64, y / 64));
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
    return out;
}

Bytes zrleRect(Deflater& deflater, const Bytes& tiles) {
    const Bytes piece = deflater.piece(tiles);
    return Wire().u32(uint32_t(piece.size())).add(piece).bytes;
}

// A rectangle whose tiles cycle through every subencoding, each with content that suits
// it; packed palettes of 2, 4 and 16 colours use 1, 2 and 4 bits an index.
struct MixedRect {
    Picture picture;
    std::vector<Tile> kinds;
    uint32_t columns;

    MixedRect(uint32_t w, uint32_t h, uint32_t seed) : picture(w, h), columns((w + 63) / 64) {
        const uint32_t rows = (h + 63) / 64;
        for (uint32_t r = 0; r < rows; ++r)
            for (uint32_t c = 0; c < columns; ++c) {
                const uint32_t n = r * columns + c;
                const Tile kind = Tile(n % 5);
                const uint32_t tw = std::min(64u, w - c * 64), th = std::min(64u, h - r * 64);
                Picture tile;
                switch (kind) {
                    case Tile::raw:
                        tile = noise(tw, th, seed + n);
                        break;
                    case Tile::solid:
                        tile = Picture(tw, th, 0x204060 + n);
                        break;
                    case Tile::packed: {
                        const uint32_t counts[] = {2, 3, 4, 7, 16};
                        tile = fewColours(tw, th, counts[(n / 5) % 5], seed + n);
                        break;
                    }
                    case Tile::plainRle:
                        tile = fewColours(tw, th, 6, seed + n);
                        break;
                    case Tile::paletteRle:
                        tile = fewColours(tw, th, 17, seed + n);
                        break;
                }
                kinds.push_back(kind);
                picture.paste(tile, c * 64, r * 64);
            }
    }
    Bytes tiles(const PixelMode& mode) const {
        return zrleTiles(picture, mode,
                         [this](uint32_t c, uint32_t r) { return kinds[r * columns + c]; });
    }
    // The tiles of a picture made as above.
    static Bytes tilesOf(const Picture& picture, const PixelMode& mode) {
        const uint32_t columns = (picture.width + 63) / 64;
        return zrleTiles(picture, mode,
                         [columns](uint32_t c, uint32_t r) { return Tile((r * columns + c) % 5); });
    }
};

class ZRLEModes : public CodecTest, public ::testing::WithParamInterface<PixelMode> {};

}  // namespace

// Every subencoding, edge tiles of every size, one stream across rectangles.
TEST_P(ZRLEModes, EverySubencodingDrawsExactly) {
    const PixelMode& mode = GetParam();
    setScreen(400, 300);
    Picture screen(400, 300);
    struct Part {
        uint32_t x, y;
        MixedRect rect;
    } parts[] = {
        {0, 0, MixedRect(400, 300, 1)},
        {7, 9, MixedRect(200, 130, 2)},    // edge tiles 8 wide and 2 high
        {100, 50, MixedRect(100, 70, 3)},  // 64×64, 36×64, 64×6, 36×6
        {3, 3, MixedRect(69, 65, 4)},
        {399, 299, MixedRect(1, 1, 5)},
    };
    Deflater deflater;
    Wire wire;
    for (const auto& part : parts) wire.add(zrleRect(deflater, part.rect.tiles(mode)));
    wire.u8(0xA5);
    ServerBytes server(wire.bytes);
    VncCodecZRLE codec;
    for (const auto& part : parts) {
        const Picture& picture = part.rect.picture;
        EXPECT_EQ(
            decodeRect(codec, rectHeader(part.x, part.y, picture.width, picture.height, kZRLE),
                       mode, server.reader()),
            Outcome::buffer);
        screen.paste(picture, part.x, part.y);
        EXPECT_TRUE(shows(screen, 0, 0, mode));
    }
    EXPECT_EQ(server.nextByte(), 0xA5);
}

// Runs of many lengths, in palette RLE and plain RLE: for palette RLE, stretches of bytes of
// 128 or more (a run's index and a length of 128 or more, side by side); for both, lengths of
// 255 that call for more among runs that don't, and tiles that end anywhere among the bytes
// after them.
TEST_P(ZRLEModes, RunsOfEveryLengthDrawExactly) {
    const PixelMode& mode = GetParam();
    const uint32_t w = 200, h = 130;
    const struct {
        Tile kind;
        std::vector<uint32_t> lengths;
    } cases[] = {
        {Tile::paletteRle, {1, 1, 1, 2, 3, 128, 129, 130, 255, 256, 257, 300, 520}},
        {Tile::plainRle, {1, 1, 1, 2, 3, 4, 7, 8, 9, 30, 128, 255, 256, 300}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind == Tile::paletteRle ? "palette RLE" : "plain RLE");
        setScreen(w, h);
        std::mt19937 random(7);
        Picture picture(w, h);
        for (uint32_t ty = 0; ty < h; ty += 64)
            for (uint32_t tx = 0; tx < w; tx += 64) {
                Picture tile(std::min(64u, w - tx), std::min(64u, h - ty));
                // Two single pixels first, so that even the smallest tile has two colours.
                for (uint32_t done = 0, n = 0; done < tile.rgb.size(); ++n) {
                    const uint32_t index = n < 2 ? n : uint32_t(random() % 127);
                    const uint32_t length = n < 2 ? 1 : c.lengths[random() % c.lengths.size()];
                    for (uint32_t i = 0; i < length && done < tile.rgb.size(); ++i, ++done)
                        tile.rgb[done] = (0x102030 + index * 0x020301) & 0xFFFFFF;
                }
                picture.paste(tile, tx, ty);
            }
        Deflater deflater;
        Wire wire;
        wire.add(zrleRect(deflater,
                          zrleTiles(picture, mode, [&](uint32_t, uint32_t) { return c.kind; })));
        ServerBytes server(wire.bytes);
        VncCodecZRLE codec;
        Outcome outcome = Outcome::failed;
        const std::string log = systemLogOf([&] {
            outcome = decodeRect(codec, rectHeader(0, 0, w, h, kZRLE), mode, server.reader());
        });
        ASSERT_EQ(outcome, Outcome::buffer);
        EXPECT_TRUE(shows(picture, 0, 0, mode));
        // The bytes after a tile's end are the next tile's: none of them is a faulty index.
        EXPECT_EQ(testsupport::occurrences(log, "faulty bitstream"), 0u) << log;
    }
}

// Tiles decoded on the helper while later rectangles are inflated: many rectangles that
// overlap, more than the helper holds at once, and two too large for its areas, draw what
// decoding each at once draws.
TEST_P(ZRLEModes, DecodingAheadDrawsWhatDecodingAtOnceDraws) {
    const PixelMode& mode = GetParam();
    const uint32_t w = 900, h = 1600;
    struct Part {
        uint32_t x, y;
        Picture picture;
        bool raw;
    };
    std::vector<Part> parts;
    parts.push_back({0, 0, MixedRect(w, 800, 1).picture, false});
    for (uint32_t n = 0; n < 40; ++n)
        parts.push_back(
            {(n * 83) % 700, (n * 57) % 650, MixedRect(130 + n, 90 + n, 10 + n).picture, false});
    // Raw noise inflates to more than 1 MiB in either mode: two such rectangles in a row
    // share the large area, the second larger (in millions, so large that the area grows).
    parts.push_back({50, 820, noise(800, 700, 99), true});
    parts.push_back({0, 810, noise(900, 780, 98), true});
    for (uint32_t n = 0; n < 20; ++n)
        parts.push_back({(n * 41) % 800, (n * 37) % 700 + (n % 2) * 800,
                         MixedRect(70, 60, 200 + n).picture, false});

    Deflater deflater;
    Wire wire;
    for (const auto& part : parts) {
        const Bytes tiles =
            part.raw ? zrleTiles(part.picture, mode, [](uint32_t, uint32_t) { return Tile::raw; })
                     : MixedRect::tilesOf(part.picture, mode);
        wire.add(zrleRect(deflater, tiles));
    }
    wire.u8(0xA5);

    expectAheadDrawsAsAtOnce<VncCodecZRLE>(parts, wire.bytes, mode, w, h, kZRLE);
}

INSTANTIATE_TEST_SUITE_P(Colours, ZRLEModes, ::testing::Values(kMillions, kThousands),
                         [](const auto& info) { return std::string(info.param.name); });

// Hand-made tiles for the rules of runs and indexes. Each row: the tile bytes of one 4 × 1
// or 64 × 64 rectangle and the pixels it must give, or none when the rectangle must fail.
TEST_F(CodecTest, ZRLETileRulesByHand) {
    const uint32_t A = 0xFF2010, B = 0x1030C0, C = 0x20C040, D = 0xF0E000;
    auto cp = [](std::initializer_list<uint32_t> colours) {
        Bytes out;
        for (uint32_t rgb : colours) kMillions.cpixel(out, rgb);
        return out;
    };
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Case {
        const char* name;
        uint32_t w, h;
        Bytes tiles;
        std::vector<uint32_t> expected;  // empty: the rectangle fails
        const char* warning = nullptr;   // what the log says of a fault decoded all the same
    };
    // 30 single pixels A, B, A, ...; then 4 of B (index 127 of 2) and 30 of A.
    const auto alternating = [](uint32_t count) {
        Bytes out;
        for (uint32_t i = 0; i < count; ++i) out.push_back(uint8_t(i % 2));
        return out;
    };
    std::vector<uint32_t> singlesThenRuns;
    for (uint32_t i = 0; i < 30; ++i) singlesThenRuns.push_back(i % 2 ? B : A);
    singlesThenRuns.insert(singlesThenRuns.end(), 4, B);
    singlesThenRuns.insert(singlesThenRuns.end(), 30, A);
    std::vector<uint32_t> endsInSingles(10, A);
    for (uint32_t i = 0; i < 54; ++i) endsInSingles.push_back(i % 2 ? B : A);
    // The next tile is raw, its bytes indexes past the first tile's palette.
    endsInSingles.insert(endsInSingles.end(), 64, 0x050505);
    std::vector<uint32_t> wrapsInABlock;
    for (uint32_t i = 0; i < 10; ++i) wrapsInABlock.push_back(i % 2 ? B : A);
    wrapsInABlock.push_back(B);
    for (uint32_t i = 0; i < 40; ++i) wrapsInABlock.push_back(i % 2 ? B : A);
    wrapsInABlock.insert(wrapsInABlock.end(), 13, A);
    std::vector<uint32_t> run514(64 * 64, B);
    std::fill_n(run514.begin(), 514, A);
    const Case cases[] = {
        {"palette RLE: single-pixel indexes and a run",
         4,
         1,
         cat({{130 + 2}, cp({A, B, C, D}), {0, 1, 128 + 3, 1}}),
         {A, B, D, D}},
        {"palette RLE: index 5 of 4 wraps to 1",
         4,
         1,
         cat({{128 + 4}, cp({A, B, C, D}), {0, 5, 2, 3}}),
         {A, B, C, D},
         "colour index 5, should be less than 4"},
        {"palette RLE: index 5 of 2 among bytes read 32 at once wraps to 1", 64, 1,
         cat({{130}, cp({A, B}), alternating(10), {5}, alternating(40), {0x80, 12}}), wrapsInABlock,
         "colour index 5, should be less than 2"},
        {"palette RLE: a run past the tile is cut",
         4,
         1,
         cat({{128 + 2}, cp({A, B}), {1, 128 + 0, 9}}),
         {B, A, A, A},
         "received 11 pixels for 4 pixel rectangle"},
        {"packed: index 3 of 3 colours wraps to 0",
         4,
         1,
         cat({{3}, cp({A, B, C}), {0x1B}}),
         {A, B, C, A},
         "colour index 3, should be less than 3"},
        {"packed: 3 colours on a 5-wide tile take 2 bytes a row",
         5,
         2,
         cat({{3}, cp({A, B, C}), {0x18, 0x40, 0xAA, 0x00}}),
         {A, B, C, A, B, C, C, C, C, A}},
        {"packed: 16 colours, 4-bit indexes",
         4,
         1,
         cat({{16}, cp({A, B, C, D, A, A, A, A, A, A, A, A, A, A, A, D}), {0x0F, 0x21}}),
         {A, D, C, B}},
        {"plain RLE: lengths 255, 255, 3 make 514", 64, 64,
         cat({{128},
              cp({A}),
              {255, 255, 3},
              cp({B}),
              {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 11}}),
         run514},
        {"plain RLE: a run past the tile is cut",
         4,
         1,
         cat({{128}, cp({C}), {1}, cp({D}), {200}}),
         {C, C, D, D}},
        {"palette RLE: index 127 opens a run and wraps, among single pixels", 64, 1,
         cat({{130}, cp({A, B}), alternating(30), {0xFF, 3, 0x80, 29}}), singlesThenRuns,
         "colour index 127, should be less than 2"},
        {"palette RLE: the tile ends among single pixels, the next tile's bytes after them", 128, 1,
         cat({{130}, cp({A, B}), {0x80, 9}, alternating(54), {0}, Bytes(64 * 3, 5)}),
         endsInSingles},
        {"raw: one pixel short", 4, 1, cat({{0}, cp({A, B, C}), {0x00, 0x00}}), {}},
        {"solid: no pixel", 4, 1, Bytes{1}, {}},
        {"packed: palette cut short", 4, 1, cat({{4}, cp({A, B, C})}), {}},
        {"packed: indexes cut short",
         8,
         1,
         cat({{16}, cp({A, B, C, D, A, B, C, D, A, B, C, D, A, B, C, D}), {0x01, 0x23, 0x45}}),
         {}},
        {"plain RLE: run length cut short", 4, 1, cat({{128}, cp({A}), {255}}), {}},
        {"palette RLE: run length missing", 4, 1, cat({{130}, cp({A, B}), {129}}), {}},
        {"subencoding 17 is unused", 4, 1, cat({{17}}), {}},
        {"subencoding 129 is unused", 4, 1, cat({{129}}), {}},
        {"bytes left over after the tiles", 4, 1, cat({{1}, cp({A}), {0}}), {}},
        {"no tile at all", 4, 1, Bytes{}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setScreen(std::max(64u, c.w), 64);
        Deflater deflater;
        Wire wire;
        wire.add(zrleRect(deflater, c.tiles));
        ServerBytes server(wire.bytes);
        VncCodecZRLE codec;
        Outcome outcome = Outcome::failed;
        const std::string log = systemLogOf([&] {
            outcome =
                decodeRect(codec, rectHeader(0, 0, c.w, c.h, kZRLE), kMillions, server.reader());
        });
        if (c.expected.empty()) {
            EXPECT_EQ(outcome, Outcome::failed);
            continue;
        }
        ASSERT_EQ(outcome, Outcome::buffer);
        Picture expected(c.w, c.h);
        expected.rgb = c.expected;
        EXPECT_TRUE(shows(expected, 0, 0, kMillions));
        // Said once a tile, and never of sound data.
        const size_t warnings = testsupport::occurrences(log, "faulty bitstream");
        if (c.warning) {
            EXPECT_EQ(warnings, 1u) << log;
            EXPECT_NE(log.find(c.warning), std::string::npos) << log;
        } else {
            EXPECT_EQ(warnings, 0u) << log;
        }
    }
}

// Palette RLE runs of 1-9 and 30 pixels in turn, so that short runs end at every distance
// from a row's end and some cross it; the screen around the rectangle stays as it was.
TEST_F(CodecTest, ZRLEShortPaletteRunsStayInsideTheirTile) {
    const uint32_t colours[] = {0xFF2010, 0x1030C0, 0x20C040, 0xF0E000};
    const struct {
        uint32_t w, screenWidth, screenHeight;
    } shapes[] = {{20, 40, 8}, {64, 64, 8}, {61, 64, 16}};
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.w);
        const uint32_t h = 3;
        Bytes tile{128 + 4};
        for (uint32_t rgb : colours) kMillions.cpixel(tile, rgb);
        Picture rect(shape.w, h);
        for (uint32_t n = 0, done = 0; done < shape.w * h; ++n) {
            const uint32_t index = n % 4, length = n % 10 == 9 ? 30 : n % 10 + 1;
            for (uint32_t i = 0; i < length && done < shape.w * h; ++i, ++done)
                rect.rgb[done] = colours[index];
            tile.push_back(uint8_t(length == 1 ? index : 128 + index));
            if (length > 1) tile.push_back(uint8_t(length - 1));
        }
        // A screen of its own, so that its memory starts blank.
        setScreen(shape.screenWidth, shape.screenHeight);
        Deflater deflater;
        Wire wire;
        wire.add(zrleRect(deflater, tile));
        ServerBytes server(wire.bytes);
        VncCodecZRLE codec;
        ASSERT_EQ(
            decodeRect(codec, rectHeader(0, 2, shape.w, h, kZRLE), kMillions, server.reader()),
            Outcome::buffer);
        Picture screen(shape.screenWidth, shape.screenHeight);
        screen.paste(rect, 0, 2);
        EXPECT_TRUE(shows(screen, 0, 0, kMillions));
    }
}

// The command road with command tiles smaller than ZRLE's: tiles that straddle several
// command buffers are decoded aside and copied into each.
TEST_F(CodecTest, ZRLECommandRoadAcrossSmallAndLargeCommandTiles) {
    for (uint32_t framebuffer : {128u, 256u, 1000u}) {  // 32-, 64- and 256-pixel command tiles
        SCOPED_TRACE(framebuffer);
        const MixedRect rect(150, 140, framebuffer);
        Deflater deflater;
        ServerBytes server(Wire().add(zrleRect(deflater, rect.tiles(kMillions))).u8(0xA5).bytes);
        VncCodecZRLE codec;
        codec.setFramebufferWidth(framebuffer, framebuffer);
        auto commands = std::make_shared<CommandRendererDouble>(VncPixelSize{4096, 4096});
        std::string error;
        ASSERT_TRUE(codec.decode(rectHeader(3, 5, 150, 140, kZRLE),
                                 std::static_pointer_cast<VncRectCommandRenderer>(commands),
                                 kMillions.format(), server.reader(), error))
            << error;
        Picture drawn(256, 256), expected(256, 256);
        commands->drawInto(drawn);
        expected.paste(rect.picture, 3, 5);
        EXPECT_EQ(drawn.rgb, expected.rgb);
        EXPECT_EQ(server.nextByte(), 0xA5);
    }
}

// A rectangle whose tiles fail fails once: at once, or, when the helper had it, at the wait
// that follows. The stream stays in step, so the next rectangle still decodes.
TEST_F(CodecTest, ZRLEFailureDecodedAheadIsReportedOnce) {
    const MixedRect good(100, 80, 5), after(100, 80, 6);
    Bytes bad = good.tiles(kMillions);
    bad[0] = 17;  // an unused subencoding
    Deflater deflater;
    Wire wire;
    // Enough good ones before that the helper is woken and given the bad one.
    for (int i = 0; i < 8; ++i) wire.add(zrleRect(deflater, good.tiles(kMillions)));
    wire.add(zrleRect(deflater, bad)).add(zrleRect(deflater, after.tiles(kMillions))).u8(0xA5);
    expectNinthFailsOnceAhead<VncCodecZRLE>(wire.bytes, kZRLE, after.picture);
}

// A piece that inflates to 256 MiB for a 64 × 64 rectangle fails once the most a valid
// encoding could take is passed; the process stays small.
TEST_F(CodecTest, ZRLEBombFailsAtTheLargestValidEncoding) {
    setScreen(64, 64);
    Deflater deflater(9);
    const Bytes piece = deflater.zeros(uint64_t(256) << 20);
    const uint64_t before = peakResidentBytes();
    ServerBytes server(Wire().u32(uint32_t(piece.size())).add(piece).bytes);
    VncCodecZRLE codec;
    EXPECT_EQ(decodeRect(codec, rectHeader(0, 0, 64, 64, kZRLE), kMillions, server.reader()),
              Outcome::failed);
    EXPECT_LE(peakResidentBytes(), std::max<uint64_t>(before, 300u << 20));
    EXPECT_LE(VncCodecZRLE::maximumInflatedLength(64, 64, 3), 1 + 127 * 3 + 64 * 64 * 4u);
}

// No pixels: no tiles, so the piece must inflate to nothing; the stream goes on.
TEST_F(CodecTest, ZRLEZeroAreaRectangleKeepsTheStreamInStep) {
    setScreen(64, 64);
    const Picture picture = fewColours(64, 64, 5, 6);
    Deflater deflater;
    Wire wire;
    wire.add(zrleRect(deflater, {}));
    wire.add(zrleRect(deflater,
                      zrleTiles(picture, kMillions, [](auto, auto) { return Tile::plainRle; })));
    wire.add(zrleRect(deflater, Bytes{1, 0, 0, 0}));  // a tile for no pixels
    ServerBytes server(wire.bytes);
    VncCodecZRLE codec;
    EXPECT_EQ(decodeRect(codec, rectHeader(10, 10, 0, 5, kZRLE), kMillions, server.reader()),
              Outcome::buffer);
    EXPECT_EQ(decodeRect(codec, rectHeader(0, 0, 64, 64, kZRLE), kMillions, server.reader()),
              Outcome::buffer);
    EXPECT_TRUE(shows(picture, 0, 0, kMillions));
    EXPECT_EQ(decodeRect(codec, rectHeader(10, 10, 5, 0, kZRLE), kMillions, server.reader()),
              Outcome::failed);
}

}  // namespace vnc_codec_zrle_tests
