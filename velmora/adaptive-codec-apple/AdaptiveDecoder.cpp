/*
 * Sets up and maintains the decoder state that the box decoder works on. Initialisation builds the
 * zig-zag order and the Huffman tree and loads the default quantisation tables, which a type 2
 * message can later replace as a pair. Setting the frame-buffer size gives the tile map one entry
 * per 8×8 box. A decoding step that meets bad data leaves through fail_dec(), which stores the
 * error text in the decoder and then throws.
 */
#include "velmora/adaptive-codec-apple/AdaptiveDecoder.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "velmora/adaptive-codec-apple/AdaptiveCoefficientCoding.h"
#include "velmora/codecs/VncCodecLog.h"

namespace velmora {

const uint8_t vnc_adaptive_quality_default_quantisation_y[64] = {16, 11, 11, 14, 24, 22, 24, 33,  //
                                                                 11, 12, 11, 11, 26, 18, 19, 23,  //
                                                                 13, 13, 14, 24, 20, 21, 22, 28,  //
                                                                 13, 17, 14, 21, 23, 25, 34, 34,  //
                                                                 17, 22, 18, 25, 31, 32, 34, 44,  //
                                                                 24, 20, 17, 27, 35, 40, 44, 54,  //
                                                                 30, 35, 28, 30, 34, 44, 54, 64,  //
                                                                 35, 30, 33, 38, 45, 55, 65, 75};

const uint8_t vnc_adaptive_quality_default_quantisation_cbcr[64] = {
    19, 19, 24, 47, 76, 99, 99, 99,  //
    19, 21, 26, 66, 99, 99, 99, 99,  //
    24, 26, 56, 99, 99, 99, 99, 99,  //
    47, 66, 99, 99, 99, 99, 99, 99,  //
    76, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99};

namespace {

// Printed in error texts in place of a real path, so they do not depend on where the code was
// built.
constexpr const char* kSourceFile = "adaptive-codec-apple/VncCodecAppleAdaptiveDCT";

struct ZigzagMap {
    uint8_t map[64];
    ZigzagMap() {
        // The 15 anti-diagonals, alternating direction.
        int k = 0;
        // s is row plus column. For s = 2 the rows run 2, 1, 0, so positions 3 to 5 receive 16, 9
        // and 2; from s = 8 on, low and high keep both coordinates within 0 to 7.
        for (int s = 0; s < 15; ++s) {
            const int low = s < 8 ? 0 : s - 7;
            const int high = s < 8 ? s : 7;
            for (int i = 0; i <= high - low; ++i) {
                const int row = s % 2 ? low + i : high - i;
                map[k++] = uint8_t(row * 8 + (s - row));
            }
        }
        // 64 entries that contain all 64 values can hold no duplicate, so this proves the map is a
        // permutation.
        for (int index = 0; index < 64; ++index) {
            bool found = false;
            for (uint8_t natural : map) found = found || natural == index;
            if (!found) {
                std::fprintf(stderr, "zigzag_map_init: assertion failed: found\n");
                std::abort();
            }
        }
    }
};

void reset_map_tile(map_tile* tile) {
    std::memset(tile, 0, sizeof *tile);
    // Zero would not do for the source fields: offset 0 is the target's first pixel.
    tile->source_tile_index = -1;
    tile->source_tile_fb_offset = kMapTileNoSource;
}

}  // namespace

const uint8_t* zigzag_map() {
    // Built once, on the first call; C++ makes this initialisation thread-safe.
    static const ZigzagMap zigzag;
    return zigzag.map;
}

void adaptive_decoder_init(adaptive_decoder* dec) {
    zigzag_map();
    huffman_init_tree(&dec->huff_tree);
    for (int i = 0; i < 64; ++i) {
        dec->quantisation_table_y[i] = vnc_adaptive_quality_default_quantisation_y[i];
        dec->quantisation_table_cbcr[i] = vnc_adaptive_quality_default_quantisation_cbcr[i];
    }
}

void adaptive_decoder_set_framebuffer_size(adaptive_decoder* dec, uint32_t width, uint32_t height) {
    // Rounds up so that a partial box at the edge gets an entry: width 1921 gives 241. The 64-bit
    // sum cannot wrap for widths near the 32-bit limit.
    const uint32_t nx = uint32_t((uint64_t(width) + 7) / 8);
    const uint32_t ny = uint32_t((uint64_t(height) + 7) / 8);
    if (nx == dec->tiles_x && ny == dec->tiles_y) return;
    const uint32_t oldCount = dec->tiles;
    dec->tiles_x = nx;
    dec->tiles_y = ny;
    dec->tiles = nx * ny;
    dec->width = width;
    dec->height = height;
    // Kept entries keep their contents, even though the row length may have changed.
    dec->tile_map.resize(dec->tiles);
    // After shrinking, the loop does nothing; growing again resets the entries added.
    for (uint32_t i = oldCount; i < dec->tiles; ++i) reset_map_tile(&dec->tile_map[i]);
}

void adaptive_decode_type2(adaptive_decoder* dec, const uint8_t* message, uint32_t length) {
    // One leading byte, then 64 luma and 64 chroma entries. Any other length leaves both tables as
    // they were and does not raise a decoding error.
    if (length != 129) {
        VncCodecLog(kVncLogWarning, "Unexpected adaptive encoding message length %u for type 2",
                    length);
        return;
    }
    for (int i = 0; i < 64; ++i) {
        dec->quantisation_table_y[i] = message[1 + i];
        dec->quantisation_table_cbcr[i] = message[65 + i];
    }
}

void fail_dec(adaptive_decoder* dec, const char* condition, unsigned check,
              const char* detailFormat, ...) {
    char head[512];
    std::snprintf(head, sizeof head,
                  "VncCodecAppleAdaptiveDCT decoding assertion failed: (%s), %s:%u", condition,
                  kSourceFile, check);
    char detail[768];
    va_list args;
    va_start(args, detailFormat);
    std::vsnprintf(detail, sizeof detail, detailFormat, args);
    va_end(args);
    // Set before the throw, since the exception itself carries no data. Overlong text is truncated
    // by the fixed buffers.
    dec->error_str = std::string(head) + detail;
    throw AdaptiveDecodeError{};
}

}  // namespace velmora
