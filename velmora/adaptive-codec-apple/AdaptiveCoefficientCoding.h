// The DCT layer of the adaptive encoding: the codes that carry new coefficients in an
// update, the codes that refine them (with Huffman-coded chroma), and the inverse transform
// with its colour conversion.
#pragma once

#include <cstdint>

#include "velmora/adaptive-codec-apple/AdaptiveBitReader.h"
#include "velmora/adaptive-codec-apple/AdaptiveDecoder.h"

namespace velmora {

// The canonical Huffman code table (JPEG luminance AC, ITU-T T.81 Table K.5): counts of
// codes of lengths 1 to 16 at indices 1 to 16, and the symbols in code order.
extern const uint8_t huffman_bitcounts[32];
extern const uint8_t huffman_chars[162];

void huffman_init_tree(huffman_tree* tree);

// A signed magnitude: a unary prefix, then magnitude bits and a sign.
int16_t read_dc_rice(hbr& r);

// New coefficients of a kind-0 DCT box; `stored` must be zero on entry. Answers the luma
// threshold used.
uint8_t decode_new_idct_coefficients(hbr& r, decoded_tile* decoded, tile_coefficients* stored,
                                     const decoded_tile* previous, uint8_t thresholdA,
                                     uint8_t thresholdB);
int decode_small_or_0_idct_coefficients(hbr& r, decoded_tile* decoded, tile_coefficients* stored,
                                        int position, int step);

// The refined coefficients of a box from its map entry.
tile_coefficients* decode_refined_tile_dct_coefficients(tile_coefficients* out,
                                                        const map_tile* tile, hbr& r,
                                                        adaptive_decoder* dec,
                                                        uint32_t quant_threshold1,
                                                        uint32_t quant_threshold2);
int8_t adjust_coefficient_by_1(hbr& r, int8_t old);
int8_t adjust_or_read_ac_coefficient(hbr& r, int8_t old, unsigned bits);
// Chroma AC positions 1 to `count` into `chroma`, an array of `capacity` entries;
// coefficients beyond the array are dropped.
void decode_huffman_chroma_acs(hbr& r, const huffman_tree* tree, uint32_t count, int8_t* chroma,
                               int capacity);

void copy_tile_coeffs_to_decoded(decoded_tile* decoded, const tile_coefficients* stored);

// Dequantises, transforms and converts one tile to 8 rows of 8 pixels, rows `stride`
// pixels apart.
void perform_idct_to_rgb(const adaptive_decoder* dec, uint32_t* destination, uint32_t stride,
                         const decoded_tile* decoded);
// Dequantises and transforms into three planes of samples, rows `stride` bytes apart.
void perform_idct_to_planes(const adaptive_decoder* dec, uint8_t* yPlane, uint8_t* cbPlane,
                            uint8_t* crPlane, uint32_t stride, const decoded_tile* decoded);

}  // namespace velmora
