/*
 * Turns entropy-coded bits into DCT coefficients and those into pixels. A new tile goes through
 * decode_new_idct_coefficients, which fills two forms at once: 16-bit values in natural order for
 * the transform, and 8-bit values in zigzag order to keep for later.
 * decode_refined_tile_dct_coefficients starts from such a kept form and reads corrections plus
 * Huffman-coded chroma; copy_tile_coeffs_to_decoded then unpacks the result for the transform.
 * huffman_init_tree has to run on dec->huff_tree before a refinement, since the chroma codes are
 * looked up there.
 */
#include "velmora/adaptive-codec-apple/AdaptiveCoefficientCoding.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "velmora/jpeg/JpegAdapter.h"

namespace velmora {

// Index 0 stays 0 because no code has length 0. The counts add up to 162, the size of
// huffman_chars, and huffman_init_tree aborts if they do not.
const uint8_t huffman_bitcounts[32] = {0, 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};

// The high four bits of a symbol are a run of zeros, the low four the size of the level after it:
// 0x31 means three zeros, then a 1-bit level.
const uint8_t huffman_chars[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

namespace {

// Fixed tables that do not add up stop the process: nothing the server sends reaches here.
void init_assert(bool ok, const char* condition, const char* function) {
    if (ok) return;
    std::fprintf(stderr, "%s: assertion failed: %s\n", function, condition);
    std::abort();
}

// Has to equal the width of hbr_peek6, whose result indexes the entries of a node directly.
constexpr unsigned kNodeBits = 6;
constexpr unsigned kMaxCodeBits = 16;

struct huffman_build_state {
    huffman_tree* tree;
    uint32_t codes_used = 0;  // of the 16-bit code space, symbols and filler together
    unsigned cur_symbol = 0;
};

// Adds a node with all entries invalid and returns its index. Length 0 marks an entry that is no
// leaf: value 255 then means no code, another value is the index of a child.
uint32_t new_node(huffman_tree* tree) {
    huffman_node node;
    for (auto& entry : node.entries) entry = {255, 0};
    tree->nodes.push_back(node);
    return tree->num_nodes++;
}

// Walks codes in canonical order: for each code, its length and the code itself.
template <typename Visit>
void for_each_canonical_code(Visit&& visit) {
    // The code goes up by one per symbol and doubles with each extra bit of length. Length 2 has
    // 00 and 01, which leaves the counter at 2, so the code of length 3 is 100 and those of length
    // 4 start at 1010.
    uint32_t code = 0;
    unsigned symbol = 0;
    for (unsigned length = 1; length <= kMaxCodeBits; ++length) {
        for (unsigned i = 0; i < huffman_bitcounts[length]; ++i) visit(symbol++, length, code++);
        code <<= 1;
    }
}

// Fills the node that covers code bits node_start_bit + 1 to node_start_bit + 6 with every
// code that begins with `prefix` (the bits before the node), creating children for longer
// codes.
void fill_huffman_tree_node(huffman_build_state* state, uint32_t node, unsigned node_start_bit,
                            uint32_t prefix) {
    const unsigned node_end_bit = node_start_bit + kNodeBits;
    for_each_canonical_code([&](unsigned symbol, unsigned length, uint32_t code) {
        if (length <= node_start_bit) return;
        if ((code >> (length - node_start_bit)) != prefix) return;
        huffman_entry* entries = state->tree->nodes[node].entries;
        if (length <= node_end_bit) {
            const unsigned rest = length - node_start_bit;
            // A code shorter than the node's range fills all slots that begin with it, whatever
            // bits follow. At the root, code 100 fills the eight entries 32 to 39.
            const uint32_t first = (code & ((1u << rest) - 1)) << (node_end_bit - length);
            for (uint32_t i = 0; i < (1u << (node_end_bit - length)); ++i) {
                entries[first + i] = {huffman_chars[symbol], uint8_t(length)};
            }
            // Counted in units of 16-bit codes, so a code of length 2 adds 16384.
            state->codes_used += 1u << (kMaxCodeBits - length);
            state->cur_symbol++;
            init_assert(state->cur_symbol <= sizeof huffman_chars,
                        "state->cur_symbol < DIMENSIONOF(huffman_chars)", __func__);
            return;
        }
        // A longer code leads to a child through its next six bits. The first code in a slot
        // builds the whole child by walking the codes again; later codes with the same slot are
        // skipped.
        const uint32_t slot = (code >> (length - node_end_bit)) & ((1u << kNodeBits) - 1);
        if (entries[slot].length == 0 && entries[slot].value != 255) return;  // done already
        const uint32_t child = new_node(state->tree);
        // The decoder reads this index as int8_t, where 255 turns into -1 and is rejected, so
        // child indices have to stay below 128.
        init_assert(child < 128, "child_node < 128", __func__);
        // new_node appends to the node list and may move its storage, so the entry is reached
        // through the tree again and not through `entries`.
        state->tree->nodes[node].entries[slot] = {uint8_t(child), 0};
        fill_huffman_tree_node(state, child, node_end_bit, (prefix << kNodeBits) | slot);
    });
}

}  // namespace

void huffman_init_tree(huffman_tree* tree) {
    tree->nodes.clear();
    tree->num_nodes = 0;
    huffman_build_state state{tree};
    new_node(tree);
    fill_huffman_tree_node(&state, 0, 0, 0);
    init_assert(state.cur_symbol == sizeof huffman_chars,
                "state->cur_symbol == DIMENSIONOF(huffman_chars)", __func__);
    // The all-ones code that JPEG leaves unused stays an invalid (255, 0) entry.
    init_assert(state.codes_used + 1 == (1u << kMaxCodeBits),
                "state.codes_used == (1u << max_bits)", __func__);
}

// Counts 1 bits up to the first 0 as m, which selects the range: 0 to 1, 2 to 3, 4 to 7, then
// eight values for each further m. For 1110 1011, m is 3 and v is 11, so the magnitude is 24 + 5 -
// 16 = 13 and the low bit makes it -13. Zero has no sign bit.
int16_t read_dc_rice(hbr& r) {
    unsigned m = 0;
    for (unsigned bits_read = 1;; ++bits_read) {
        check_dec(r.dec, bits_read < 0x28, "bits_read < 0x28", __LINE__);
        if (!hbr_read_bit(r)) break;
        ++m;
    }
    int magnitude;
    bool negative;
    if (m == 0) {
        if (!hbr_read_bit(r)) return 0;
        magnitude = 1;
        negative = hbr_read_bit(r);
    } else if (m == 1) {
        const uint32_t v = hbr_read(r, 2);
        magnitude = 2 + int(v >> 1);
        negative = v & 1;
    } else if (m == 2) {
        const uint32_t v = hbr_read(r, 3);
        magnitude = 4 + int(v >> 1);
        negative = v & 1;
    } else {
        const uint32_t v = hbr_read(r, 4);
        magnitude = int(8 * m + (v >> 1)) - 16;
        negative = v & 1;
    }
    return int16_t(negative ? -magnitude : magnitude);
}

namespace {

// Position counts in zigzag order; the kept form uses it as it is, the transform's form needs the
// natural index.
void store_luma(decoded_tile* decoded, tile_coefficients* stored, int position, int value) {
    const int8_t coefficient = int8_t(value);
    stored->y[position] = coefficient;
    decoded->y[zigzag_map()[position]] = coefficient;
}

// A luma level of magnitude 2 or more: a unary prefix, then magnitude bits and a sign.
int read_large_level(hbr& r, int position) {
    unsigned m = 0;
    const unsigned limit = position <= 5 ? 34 : 20;
    for (unsigned bits_read = 1;; ++bits_read) {
        check_dec(r.dec, bits_read < limit, position <= 5 ? "bits_read < 34" : "bits_read < 20",
                  __LINE__);
        if (!hbr_read_bit(r)) break;
        ++m;
    }
    int magnitude;
    uint32_t v;
    // The ranges join without gaps. Up to position 5, m of 0 to 3 covers 2 to 17 in groups of
    // four, and m of 4 starts at 32 - 14 = 18. Later positions use 2 to 3, 4 to 7, then groups of
    // eight from 8. At position 3, bits 10 101 give 4 + 2 + 2 = 8 with the sign set, so -8.
    if (position <= 5) {
        if (m <= 3) {
            v = hbr_read(r, 3);
            magnitude = int(4 * m + (v >> 1) + 2);
        } else {
            v = hbr_read(r, 4);
            magnitude = int(8 * m + (v >> 1)) - 14;
        }
    } else if (m == 0) {
        v = hbr_read(r, 2);
        magnitude = 2 + int(v >> 1);
    } else if (m == 1) {
        v = hbr_read(r, 3);
        magnitude = 4 + int(v >> 1);
    } else {
        v = hbr_read(r, 4);
        magnitude = int(8 * m + (v >> 1)) - 8;
    }
    return (v & 1) ? -magnitude : magnitude;
}

}  // namespace

int decode_small_or_0_idct_coefficients(hbr& r, decoded_tile* decoded, tile_coefficients* stored,
                                        int position, int step) {
    // Returns the next position to decode. Code 0 leaves one zero, 2 and 3 store plus or minus one
    // step, and 1 goes on to the end of the block or a run of at least three zeros.
    switch (hbr_read(r, 2)) {
        case 0:
            return position + 1;
        case 2:
            store_luma(decoded, stored, position, step);
            return position + 1;
        case 3:
            store_luma(decoded, stored, position, -step);
            return position + 1;
        default:
            break;
    }
    if (!hbr_read_bit(r)) return 64;  // end of block
    const uint32_t v = hbr_read(r, 2);
    if (v < 3) return position + int(v) + 3;
    // Runs of six or more add 3-bit groups until one is below 7: groups 7 and 2 give 6 + 7 + 2 =
    // 15. The bound is checked after each group, so the sum cannot grow past the block.
    int skip = 6;
    uint32_t g;
    do {
        g = hbr_read(r, 3);
        skip += int(g);
        check_dec(r.dec, position + skip < 64, "skip + coeff < 64", __LINE__);
    } while (g == 7);
    return position + skip;
}

uint8_t decode_new_idct_coefficients(hbr& r, decoded_tile* decoded, tile_coefficients* stored,
                                     const decoded_tile* previous, uint8_t thresholdA,
                                     uint8_t thresholdB) {
    // Cleared before `previous` is read, so the two must not be the same object. Skipped positions
    // and chroma AC stay zero because of this.
    std::memset(decoded, 0, sizeof *decoded);
    const bool repeatChromaDc = hbr_read_bit(r);
    const uint8_t threshold = hbr_read_bit(r) ? thresholdB : thresholdA;

    if (repeatChromaDc) {
        decoded->cb[0] = previous->cb[0];
        decoded->cr[0] = previous->cr[0];
    } else {
        const int d1 = read_dc_rice(r);
        const int d2 = read_dc_rice(r);
        // The difference is in units of two and is subtracted: with 10 before and d1 = 3 the
        // result is 2 * (5 - 3) = 4.
        decoded->cb[0] = int16_t(2 * (previous->cb[0] / 2 - d1));
        decoded->cr[0] = int16_t(2 * (previous->cr[0] / 2 - d2));
    }
    decoded->y[0] = int16_t(previous->y[0] - read_dc_rice(r));
    stored->y[0] = int8_t(decoded->y[0]);
    stored->cb[0] = int8_t(decoded->cb[0]);
    stored->cr[0] = int8_t(decoded->cr[0]);

    for (int position = 1; position < 64;) {
        int step;
        // The step sets how coarse a new level is. decode_refined_tile_dct_coefficients splits at
        // the same threshold and adds the missing part: up to 1 for step 2, up to 7 for step 8, up
        // to 15 for step 16.
        if (threshold > 14) {
            step = position < threshold ? 2 : 8;
        } else {
            step = position < threshold ? 8 : 16;
        }
        if (!hbr_read_bit(r)) {
            position = decode_small_or_0_idct_coefficients(r, decoded, stored, position, step);
            continue;
        }
        store_luma(decoded, stored, position, step * read_large_level(r, position));
        ++position;
    }
    return threshold;
}

// A nonzero value moves away from zero by the bit read, so its sign holds. A zero stays for bit 0,
// becomes 1 for bits 10 and -1 for bits 11.
int8_t adjust_coefficient_by_1(hbr& r, int8_t old) {
    const int b = hbr_read_bit(r) ? 1 : 0;
    if (old > 0) return int8_t(old + b);
    if (old < 0) return int8_t(old - b);
    if (!b) return 0;
    return hbr_read_bit(r) ? -1 : 1;
}

// A zero has no sign to extend, so it gets a full signed code. Otherwise the bits add to the
// magnitude: -8 with 5 becomes -13.
int8_t adjust_or_read_ac_coefficient(hbr& r, int8_t old, unsigned bits) {
    if (old == 0) return int8_t(read_dc_rice(r));
    const int v = int(hbr_read(r, bits));
    return int8_t(old > 0 ? old + v : old - v);
}

void decode_huffman_chroma_acs(hbr& r, const huffman_tree* tree, uint32_t count, int8_t* chroma,
                               int capacity) {
    for (uint32_t position = 1; position <= count;) {
        // One symbol, 6 bits a level.
        uint32_t node = 0;
        unsigned consumed_bits = 0;
        uint8_t symbol;
        for (;;) {
            const huffman_entry entry = tree->nodes[node].entries[hbr_peek6(r)];
            // No leaf within these six bits: they are consumed and the search goes on in the
            // child. An invalid entry reads as -1 here and fails the first check.
            if (entry.length == 0) {
                const int child_node = int8_t(entry.value);
                check_dec(r.dec, child_node > 0, "child_node > 0", __LINE__);
                check_dec(r.dec, uint32_t(child_node) < tree->num_nodes,
                          "child_node < tree->num_nodes", __LINE__);
                hbr_read(r, 6);
                consumed_bits += 6;
                node = uint32_t(child_node);
                continue;
            }
            const unsigned code_bits = entry.length;
            check_dec(r.dec, code_bits > consumed_bits, "code_bits > consumed_bits", __LINE__);
            // An entry holds the full code length, so the bits consumed in parent nodes come off.
            // A 9-bit code takes six bits at the root and three here.
            hbr_read(r, code_bits - consumed_bits);
            symbol = entry.value;
            break;
        }
        const unsigned run = symbol >> 4;
        const unsigned size = symbol & 15;
        if (size == 0) {
            if (symbol != 0xF0) return;  // end of block
            position += 16;
            continue;
        }
        position += run;
        const int v = int(hbr_read(r, size));
        // A leading 0 bit marks a negative level: with size 3, v = 5 stays 5, while v = 2 gives 2
        // - 8 + 1 = -5.
        const int value = (v >> (size - 1)) ? v : v - (1 << size) + 1;
        // The stored form has no room past its last position: such a coefficient is dropped.
        if (position < uint32_t(capacity)) chroma[position] = int8_t(value);
        ++position;
    }
}

tile_coefficients* decode_refined_tile_dct_coefficients(tile_coefficients* out,
                                                        const map_tile* tile, hbr& r,
                                                        adaptive_decoder* dec,
                                                        uint32_t quant_threshold1,
                                                        uint32_t quant_threshold2) {
    // `out` must not be the tile's own coefficients, or the values to refine would be cleared
    // here.
    std::memset(out, 0, sizeof *out);
    const tile_coefficients& old = tile->coefficients;
    out->y[0] = old.y[0];

    // Gives 1 to 64. Positions from n on stay zero in the result, even where the old tile had a
    // value.
    const int n = int(hbr_read(r, 6)) + 1;
    const int threshold = tile->luma_threshold;
    const int k = std::min(threshold, n);
    for (int position = 1; position < n; ++position) {
        const int8_t value = old.y[position];
        // The number of bits follows the step the tile was first coded with, which is why its luma
        // threshold is kept in the map.
        if (threshold < 15) {
            out->y[position] = adjust_or_read_ac_coefficient(r, value, position < k ? 3 : 4);
        } else if (position < k) {
            out->y[position] = adjust_coefficient_by_1(r, value);
        } else {
            out->y[position] = adjust_or_read_ac_coefficient(r, value, 3);
        }
    }

    check_dec(dec, tile->num_cr_coeffs == 1, "map_tile->num_cr_coeffs == 1", __LINE__);
    // The bits hold luma first, then all of Cr, then all of Cb; reading them in another order
    // would lose the place in the stream.
    out->cr[0] = adjust_coefficient_by_1(r, old.cr[0]);
    check_dec(dec, quant_threshold1 <= MAX_COEFFS_CR, "quant_threshold1 <= MAX_COEFFS_CR",
              __LINE__);
    decode_huffman_chroma_acs(r, &dec->huff_tree, quant_threshold1, out->cr, MAX_COEFFS_CR);

    check_dec(dec, tile->num_cb_coeffs == 1, "map_tile->num_cb_coeffs == 1", __LINE__);
    out->cb[0] = adjust_coefficient_by_1(r, old.cb[0]);
    check_dec(dec, quant_threshold2 <= MAX_COEFFS_CB, "quant_threshold2 <= MAX_COEFFS_CB",
              __LINE__);
    decode_huffman_chroma_acs(r, &dec->huff_tree, quant_threshold2, out->cb, MAX_COEFFS_CB);
    return out;
}

// Chroma positions past MAX_COEFFS_CB and MAX_COEFFS_CR have no stored value and stay zero from
// the memset.
void copy_tile_coeffs_to_decoded(decoded_tile* decoded, const tile_coefficients* stored) {
    std::memset(decoded, 0, sizeof *decoded);
    const uint8_t* zigzag = zigzag_map();
    for (int i = 0; i < 64; ++i) decoded->y[zigzag[i]] = stored->y[i];
    for (int i = 0; i < MAX_COEFFS_CB; ++i) decoded->cb[zigzag[i]] = stored->cb[i];
    for (int i = 0; i < MAX_COEFFS_CR; ++i) decoded->cr[zigzag[i]] = stored->cr[i];
}

namespace {

constexpr uint32_t kPlaneStride = 16;

void dequantise(int16_t out[64], const int16_t coefficients[64], const int16_t table[64]) {
    // 16-bit arithmetic: the product keeps its low 16 bits.
    for (int i = 0; i < 64; ++i) out[i] = int16_t(uint16_t(int32_t(coefficients[i]) * table[i]));
}

void transform_block(uint8_t* out, uint32_t stride, const int16_t coefficients[64],
                     const int16_t table[64]) {
    alignas(16) int16_t block[64];
    dequantise(block, coefficients, table);
    stbi_wrap__idct_simd(out, int(stride), block);
}

}  // namespace

void perform_idct_to_planes(const adaptive_decoder* dec, uint8_t* yPlane, uint8_t* cbPlane,
                            uint8_t* crPlane, uint32_t stride, const decoded_tile* decoded) {
    transform_block(yPlane, stride, decoded->y, dec->quantisation_table_y);
    transform_block(cbPlane, stride, decoded->cb, dec->quantisation_table_cbcr);
    transform_block(crPlane, stride, decoded->cr, dec->quantisation_table_cbcr);
}

void perform_idct_to_rgb(const adaptive_decoder* dec, uint32_t* destination, uint32_t stride,
                         const decoded_tile* decoded) {
    alignas(16) uint8_t y[8 * kPlaneStride], cb[8 * kPlaneStride], cr[8 * kPlaneStride];
    perform_idct_to_planes(dec, y, cb, cr, kPlaneStride, decoded);
    for (uint32_t row = 0; row < 8; ++row) {
        // `destination` counts in 32-bit pixels, so `stride` does too, whereas the sample planes
        // advance by bytes.
        stbi_wrap__YCbCr_to_BGR_simd(reinterpret_cast<uint8_t*>(destination + row * stride),
                                     y + row * kPlaneStride, cb + row * kPlaneStride,
                                     cr + row * kPlaneStride, 8, 4);
    }
}

}  // namespace velmora
