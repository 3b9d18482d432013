// The decoder state of Apple's adaptive DCT encoding (1011) and the steps that work on it:
// the box decoder of update (kind 0) and refinement (kind 1) messages, the coefficient
// codes, and the inverse transform. VncCodecAppleAdaptiveDCT drives them.
//
// A malformed message ends through fail_dec(), which records the error text and throws
// AdaptiveDecodeError; the decoding call catches it and makes the error sticky. No step
// returns to its caller after a failure, and nothing is thrown past the codec.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

inline constexpr uint32_t TILE_CACHE_SIZE = 65000;
inline constexpr int MAX_COEFFS_CB = 20;
inline constexpr int MAX_COEFFS_CR = 15;

// A tile's coefficients as the cache and the tile map keep them: zig-zag order, 8 bits.
struct tile_coefficients {
    int8_t y[64];
    int8_t cb[MAX_COEFFS_CB];
    int8_t cr[MAX_COEFFS_CR];
};
static_assert(sizeof(tile_coefficients) == 99);

// The form the inverse transform takes: three blocks in natural (row-major) order.
struct decoded_tile {
    int16_t y[64];
    int16_t cb[64];
    int16_t cr[64];
};

// Where a kind-0 copy took its pixels, as a pixel offset from the start of the target.
inline constexpr int64_t kMapTileNoSource = -1;
// The copy came from the scratch block of an edge box, which a refinement never reads.
inline constexpr int64_t kMapTileSourceOutsideTarget = -2;

// One per 8×8 box of the frame buffer.
struct map_tile {
    tile_coefficients coefficients;
    uint8_t luma_threshold;
    uint8_t num_cb_coeffs;
    uint8_t num_cr_coeffs;
    int32_t generation;
    int32_t source_tile_index;
    // An offset rather than a pointer: the frame buffer may be replaced between messages,
    // so the offset is checked against the target of the message that uses it.
    int64_t source_tile_fb_offset;
    // The command generator's form of the source: the source box's destination.
    uint16_t source_x;
    uint16_t source_y;
};

struct huffman_entry {
    uint8_t value;   // the symbol, or the child node of an inner entry
    uint8_t length;  // the code length of a symbol; 0 for an inner entry
};

struct huffman_node {
    huffman_entry entries[64];  // one per value of the next 6 bits
};

struct huffman_tree {
    std::vector<huffman_node> nodes;
    uint32_t num_nodes = 0;
};

// The refined tiles by cache index, below TILE_CACHE_SIZE (6.4 MB in all). Kept in pages
// that are made on the first store into them: a session stores into few of them, and a
// codec is made for every session. An entry never stored reads as zero coefficients.
class TileCache {
  public:
    const tile_coefficients& operator[](uint32_t index) const {
        const auto& page = pages_[index / kPageEntries];
        return page ? page[index % kPageEntries] : kNeverStored;
    }
    void store(uint32_t index, const tile_coefficients& tile) {
        auto& page = pages_[index / kPageEntries];
        if (!page) page = std::make_unique<tile_coefficients[]>(kPageEntries);
        page[index % kPageEntries] = tile;
    }

  private:
    static constexpr uint32_t kPageEntries = 256;
    static constexpr tile_coefficients kNeverStored{};
    std::array<std::unique_ptr<tile_coefficients[]>,
               (TILE_CACHE_SIZE + kPageEntries - 1) / kPageEntries>
        pages_;
};

// The exception behind fail_dec(); private to the codec.
struct AdaptiveDecodeError {};

struct adaptive_decoder {
    int16_t quantisation_table_y[64];
    int16_t quantisation_table_cbcr[64];
    huffman_tree huff_tree;
    // Entry 0 is never used.
    TileCache tile_cache;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<map_tile> tile_map;
    uint32_t tiles_x = 0;
    uint32_t tiles_y = 0;
    uint32_t tiles = 0;
    uint32_t last_cache_tile_written = 0;
    uint32_t last_cache_tile_read = 0;
    uint32_t rect_update_generation = 0;
    bool error = false;
    std::string error_str;
};

extern const uint8_t vnc_adaptive_quality_default_quantisation_y[64];
extern const uint8_t vnc_adaptive_quality_default_quantisation_cbcr[64];

// Natural index of each zig-zag position.
const uint8_t* zigzag_map();

// Builds the Huffman tree, clears the cache and loads the default tables.
void adaptive_decoder_init(adaptive_decoder* dec);
void adaptive_decoder_set_framebuffer_size(adaptive_decoder* dec, uint32_t width, uint32_t height);
void adaptive_decode_type2(adaptive_decoder* dec, const uint8_t* message, uint32_t length);

// Records "VncCodecAppleAdaptiveDCT decoding assertion failed: (condition), file:check" with
// `detailFormat` appended, and throws AdaptiveDecodeError.
[[noreturn]] void fail_dec(adaptive_decoder* dec, const char* condition, unsigned check,
                           const char* detailFormat, ...)
    __attribute__((format(printf, 4, 5)));
// Without a detail. Not a default argument: the compiler cannot check a defaulted format.
[[noreturn]] inline void fail_dec(adaptive_decoder* dec, const char* condition, unsigned check) {
    fail_dec(dec, condition, check, "\n");
}

inline void check_dec(adaptive_decoder* dec, bool ok, const char* condition, unsigned check) {
    if (!ok) fail_dec(dec, condition, check);
}

// The part of the screen that the target memory holds.
struct int_rect {
    uint32_t x, y, width, height;
};

struct adaptive_rect {
    uint16_t x, y, width, height;
};

// The picture-carrying kinds, into 32-bit pixels (B, G, R, 255) of the target memory.
void adaptive_decode_type0(adaptive_decoder* dec, const uint8_t* message, uint32_t length,
                           const adaptive_rect& rect, uint32_t* target, const int_rect& area,
                           uint32_t bytesPerRow);
void adaptive_decode_type1(adaptive_decoder* dec, const uint8_t* message, uint32_t length,
                           const adaptive_rect& rect, uint32_t* target, const int_rect& area,
                           uint32_t bytesPerRow);

}  // namespace velmora
