// A box program: what one rectangle of encoding 1011 shows, written as operations on the
// frame buffer with the values they carry (colours, coefficient levels, cache indices), not
// as bits. AdaptiveEncoder turns a program into wire bytes; AdaptivePainter computes the
// pixels it must produce. Choices that do not change the picture (how runs are split, which
// of several equal codes is used) belong to the encoder, not to the program.
#pragma once

#include <array>
#include <cstdint>
#include <variant>
#include <vector>

namespace adaptivetest {

// A colour as the codec carries it: Y 8 bits, Cb and Cr 6 bits each (0 … 63).
struct Ycc20 {
    uint8_t y = 0;
    uint8_t cb = 0;
    uint8_t cr = 0;
    bool operator==(const Ycc20&) const = default;
};

// One bit per pixel, rows top to bottom, bit 7 the leftmost pixel; 1 = the 1-bit colour.
using TwoColourPattern = std::array<uint8_t, 8>;

enum class Kind0Code : uint8_t {
    White = 0,
    CopyPrevious = 1,  // the previous box of this message
    CopyAbove = 2,     // the 8×8 pixels 8 rows above the box
    WhitePattern = 3,  // pattern with white (1) and 0x00000000 (0)
    Colour = 4,        // see ColourSubCode
    Dct = 5,
    CacheIndex = 6,  // tile-cache entry `cacheIndex`
    CacheNext = 7,   // the entry after the last one read (65,000 wraps to 1)
};

enum class ColourSubCode : uint8_t {
    NewSolid = 0,         // fill with colour1 and remember it
    RememberedSolid = 1,  // fill with the remembered colour (pixel 0 before any NewSolid)
    NewPair = 2,          // pattern with colour1 (1 bits) and colour0 (0 bits); remember both
    RememberedPair = 3,   // pattern with the remembered pair (pixels 0, 0 before any NewPair)
};

// A DCT tile of a kind-0 update. The coefficients are given as the decoder ends up holding
// them: DC values in 16 bits, luma AC levels that the decoder multiplies by the step of their
// position and keeps to 8 signed bits. The chroma AC of a new tile is zero.
struct DctTile {
    bool repeatPrevious = false;  // take the previous DCT box's coefficients; nothing else used
    bool repeatChromaDc = false;  // keep the previous DCT box's chroma DC (dcCb, dcCr unused)
    bool thresholdB = false;      // decode with threshold B instead of A
    int16_t dcY = 0;
    int16_t dcCb = 0;                  // even
    int16_t dcCr = 0;                  // even
    std::array<int16_t, 64> levels{};  // zig-zag positions 1 … 63; [0] unused
};

struct Kind0Box {
    Kind0Code code = Kind0Code::White;
    ColourSubCode colourSubCode = ColourSubCode::NewSolid;
    Ycc20 colour1;
    Ycc20 colour0;
    TwoColourPattern pattern{};  // codes 3 and 4 (sub-codes 2, 3)
    DctTile dct;                 // code 5
    uint16_t cacheIndex = 0;     // code 6
};

// One box per 8×8 box of the rectangle, row by row. `overrun` boxes are added to the last
// run's length (the decoder treats what remains, then fails).
struct Kind0Update {
    uint8_t thresholdA = 0;
    uint8_t thresholdB = 0;
    std::vector<Kind0Box> boxes;
    uint32_t overrun = 0;
};

enum class Kind1Op : uint8_t { Leave = 0, Refine = 1, RepeatCopy = 2, Cache = 3 };

// The refined tile as the decoder ends up holding it (8-bit values, zig-zag positions).
// Luma position 0 is the map entry's and not coded; positions from `lumaCount` on are zero.
// Each value must be reachable from the box's map entry by the refinement's codes; the
// encoder says so when one is not.
struct Refinement {
    uint8_t lumaCount = 1;  // 1 … 64
    std::array<int8_t, 64> y{};
    std::array<int8_t, 15> cr{};
    std::array<int8_t, 20> cb{};
};

struct Kind1Box {
    Kind1Op op = Kind1Op::Leave;
    Refinement refinement;    // Refine
    bool cacheNext = false;   // Cache: the entry after the last one read, no wrap
    uint16_t cacheIndex = 0;  // Cache without cacheNext
};

// Bytes 1 and 2 of the message are the chroma-red and chroma-blue counts as sent.
struct Kind1Refinement {
    uint8_t crCount = 0;
    uint8_t cbCount = 0;
    std::vector<Kind1Box> boxes;
};

// Natural order.
struct Kind2Tables {
    std::array<uint8_t, 64> luma{};
    std::array<uint8_t, 64> chroma{};
};

// Bytes sent as the message body as they are.
struct RawMessage {
    std::vector<uint8_t> body;
};

using Message = std::variant<Kind0Update, Kind1Refinement, Kind2Tables, RawMessage>;

struct Rect {
    uint16_t x = 0, y = 0, w = 0, h = 0;
    uint32_t columns() const { return (w + 7u) / 8u; }
    uint32_t rows() const { return (h + 7u) / 8u; }
    uint32_t boxes() const { return columns() * rows(); }
};

// One rectangle of encoding 1011.
struct Rectangle {
    Rect rect;
    Message message;
};

// The session's setFramebufferWidth:height: (codec geometry) together with the renderer's new
// frame buffer of areaWidth × areaHeight pixels, zero filled.
struct FramebufferResize {
    uint32_t width = 0, height = 0;
    uint32_t areaWidth = 0, areaHeight = 0;
};

using Step = std::variant<Rectangle, FramebufferResize>;

}  // namespace adaptivetest
