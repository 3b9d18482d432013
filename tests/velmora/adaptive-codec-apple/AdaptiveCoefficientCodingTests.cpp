// The coefficient codes one by one, from bit strings worked out from the code tables.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "tests/velmora/adaptive-codec-apple/AdaptiveHandVectors.h"
#include "velmora/adaptive-codec-apple/AdaptiveBoxDecoder.h"
#include "velmora/adaptive-codec-apple/AdaptiveCoefficientCoding.h"

using namespace velmora;
using namespace adaptive_vectors;

namespace {

class Coding : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dec_ = new adaptive_decoder;
        adaptive_decoder_init(dec_);
    }
    static void TearDownTestSuite() { delete dec_; }

    // A reader over the bits; the bytes live until the next call.
    hbr& read(std::string_view bitText) {
        bytes_ = bits(bitText);
        reader_ = hbr_init(dec_, bytes_.data(), int32_t(bytes_.size()));
        return reader_;
    }
    // The error text of a step that must fail, or "" when it does not.
    std::string failureOf(const std::function<void()>& step) {
        try {
            step();
        } catch (const AdaptiveDecodeError&) {
            return dec_->error_str;
        }
        return "";
    }

    static adaptive_decoder* dec_;
    Bytes bytes_;
    hbr reader_;
};

adaptive_decoder* Coding::dec_ = nullptr;

TEST_F(Coding, ZigzagOrder) {
    const uint8_t* z = zigzag_map();
    const uint8_t begin[] = {0, 1, 8, 16, 9, 2, 3, 10};
    const uint8_t end[] = {61, 54, 47, 55, 62, 63};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(z[i], begin[i]) << i;
    for (int i = 0; i < 6; ++i) EXPECT_EQ(z[58 + i], end[i]) << i;
}

TEST_F(Coding, BitReaderFailsOnlyWhenBitsAreNeededPastTheEnd) {
    hbr& r = read("1011 0010 1");  // two bytes: 0xB2, 0x80
    EXPECT_EQ(hbr_read(r, 3), 0b101u);
    EXPECT_EQ(hbr_read(r, 9), 0b100101000u);
    // Four bits are left but no bytes: a read of 6 needs more and fails.
    EXPECT_NE(failureOf([&] { hbr_read(r, 6); }).find("(r->stream_bytes > 0)"), std::string::npos);

    // A read that finds only part of its bits in the last bytes takes zeros for the rest.
    hbr& tail = read("1011 0010");
    EXPECT_EQ(hbr_read(tail, 20), 0xB2u << 12);
    EXPECT_NE(failureOf([&] { hbr_read(tail, 1); }).find("(r->stream_bytes > 0)"),
              std::string::npos);
}

TEST_F(Coding, SignedMagnitudeCode) {
    const std::pair<const char*, int> cases[] = {
        {"0 0", 0},         {"0 1 0", 1},        {"0 1 1", -1},       {"10 1 0", 3},
        {"10 0 1", -2},     {"110 11 1", -7},    {"110 00 0", 4},     {"1110 101 0", 13},
        {"1110 000 1", -8}, {"11110 111 0", 23}, {"11110 000 0", 16},
    };
    for (const auto& [text, value] : cases) {
        hbr& r = read(text);
        EXPECT_EQ(read_dc_rice(r), value) << text;
    }
    // 38 ones and the zero are 39 bits; a 40th unary bit fails.
    hbr& longest = read(std::string(38, '1') + "0 000 0");
    EXPECT_EQ(read_dc_rice(longest), 8 * 38 - 16);
    const std::string error =
        failureOf([&] { read_dc_rice(read(std::string(39, '1') + "0 0000")); });
    EXPECT_NE(error.find("(bits_read < 0x28)"), std::string::npos) << error;
}

// New coefficients after a chroma-DC repeat, threshold bit and a luma DC of 0, from
// position 1 on.
std::string newTile(bool thresholdB, const std::string& acBits) {
    return std::string("1 ") + (thresholdB ? "1" : "0") + " 00 " + acBits;
}

std::string zerosTo(int position) {
    std::string s;
    for (int p = 1; p < position; ++p) s += "0 00 ";
    return s;
}

TEST_F(Coding, StepRuleOfTheThresholds) {
    struct Case {
        bool useB;  // A = 20, B = 10
        int position;
        int expected;
    };
    // A level of magnitude 3: "1 0 01 0" at positions 1 to 5, "1 0 1 0" from 6 on.
    const Case cases[] = {{false, 10, 6}, {false, 25, 24}, {true, 5, 24},  {true, 10, 48},
                          {true, 25, 48}, {false, 3, 6},   {false, 20, 24}};
    for (const Case& c : cases) {
        const std::string level = c.position <= 5 ? "1 0 01 0 " : "1 0 1 0 ";
        hbr& r = read(newTile(c.useB, zerosTo(c.position) + level + "0 01 0"));
        decoded_tile decoded{}, previous{};
        tile_coefficients stored{};
        const uint8_t threshold =
            decode_new_idct_coefficients(r, &decoded, &stored, &previous, 20, 10);
        EXPECT_EQ(threshold, c.useB ? 10 : 20);
        EXPECT_EQ(stored.y[c.position], c.expected)
            << "T " << int(threshold) << " at " << c.position;
        EXPECT_EQ(decoded.y[zigzag_map()[c.position]], c.expected);
        for (int p = 1; p < 64; ++p) {
            if (p != c.position) {
                ASSERT_EQ(stored.y[p], 0) << p;
            }
        }
    }
}

TEST_F(Coding, LargeLevelForms) {
    // Threshold 20: step 2 below position 20, 8 from there; values keep 8 signed bits.
    struct Case {
        int position;
        const char* level;
        int expected;
    };
    const Case cases[] = {
        {1, "1 0 00 0", 4},         // m 0: 4·0 + 0 + 2 = 2
        {2, "1 1110 11 1", -34},    // m 3: 12 + 3 + 2 = 17, negative
        {3, "1 11110 111 0", 50},   // m 4: 32 + 7 − 14 = 25
        {6, "1 10 11 0", 14},       // m 1: 4 + 3 = 7
        {7, "1 110 000 1", -16},    // m 2: 16 + 0 − 8 = 8, negative
        {25, "1 1110 111 0", -72},  // m 3: 24 + 7 − 8 = 23; 8 × 23 = 184 → −72
    };
    for (const Case& c : cases) {
        hbr& r = read(newTile(false, zerosTo(c.position) + c.level + " 0 01 0"));
        decoded_tile decoded{}, previous{};
        tile_coefficients stored{};
        decode_new_idct_coefficients(r, &decoded, &stored, &previous, 20, 10);
        EXPECT_EQ(stored.y[c.position], c.expected) << c.level;
    }
    // The unary prefix: 19 bits at most from position 6 on, 33 below it.
    auto run = [&](int position, int ones) {
        return failureOf([&] {
            decoded_tile decoded{}, previous{};
            tile_coefficients stored{};
            hbr& r = read(newTile(
                false, zerosTo(position) + "1 " + std::string(ones, '1') + "0 0000 0 01 0"));
            decode_new_idct_coefficients(r, &decoded, &stored, &previous, 20, 10);
        });
    };
    EXPECT_EQ(run(6, 18), "");
    EXPECT_NE(run(6, 19).find("(bits_read < 20)"), std::string::npos);
    EXPECT_EQ(run(5, 32), "");
    EXPECT_NE(run(5, 33).find("(bits_read < 34)"), std::string::npos);
}

TEST_F(Coding, SmallLevelsAndSkips) {
    decoded_tile decoded{}, previous{};
    tile_coefficients stored{};
    // Threshold 20, step 2: +2 at 1, −2 at 2, skip 3 (v 0) to 6, skip 5 (v 2) to 11, a long
    // skip 6 + 7 + 2 = 15 to 26, then +8 at 26 and the end of the block.
    hbr& r = read(newTile(false,
                          "0 10 | 0 11 | 0 01 1 00 | 0 01 1 10 | 0 01 1 11 111 010 | "
                          "0 10 | 0 01 0"));
    decode_new_idct_coefficients(r, &decoded, &stored, &previous, 20, 10);
    EXPECT_EQ(stored.y[1], 2);
    EXPECT_EQ(stored.y[2], -2);
    EXPECT_EQ(stored.y[26], 8);
    for (int p : {3, 4, 5, 6, 11, 25, 27, 63}) EXPECT_EQ(stored.y[p], 0) << p;

    // A long skip may not reach position 64.
    const std::string error = failureOf([&] {
        decoded_tile d{}, prev{};
        tile_coefficients s{};
        hbr& bad = read(newTile(false, zerosTo(50) + "0 01 1 11 111 000"));  // 50 + 13
        decode_new_idct_coefficients(bad, &d, &s, &prev, 20, 10);
    });
    EXPECT_EQ(error, "");
    const std::string tooFar = failureOf([&] {
        decoded_tile d{}, prev{};
        tile_coefficients s{};
        hbr& bad = read(newTile(false, zerosTo(50) + "0 01 1 11 111 001"));  // 50 + 14
        decode_new_idct_coefficients(bad, &d, &s, &prev, 20, 10);
    });
    EXPECT_NE(tooFar.find("(skip + coeff < 64)"), std::string::npos) << tooFar;
}

TEST_F(Coding, ChromaDcDifferencesAndRepeats) {
    decoded_tile previous{};
    previous.y[0] = 300;  // the working form keeps 16 bits
    previous.cb[0] = 7;
    previous.cr[0] = -6;
    decoded_tile decoded{};
    tile_coefficients stored{};
    // d1 = +1, d2 = −2, d = −1: Cb = 2 × (3 − 1) = 4, Cr = 2 × (−3 + 2) = −2, Y = 301.
    hbr& r = read("0 0 | 0 1 0 | 10 0 1 | 0 1 1 | 0 01 0");
    decode_new_idct_coefficients(r, &decoded, &stored, &previous, 0, 0);
    EXPECT_EQ(decoded.cb[0], 4);
    EXPECT_EQ(decoded.cr[0], -2);
    EXPECT_EQ(decoded.y[0], 301);
    EXPECT_EQ(stored.y[0], int8_t(301 & 0xFF));
    EXPECT_EQ(stored.cr[0], -2);

    hbr& again = read("1 0 | 00 | 0 01 0");
    decode_new_idct_coefficients(again, &decoded, &stored, &previous, 0, 0);
    EXPECT_EQ(decoded.cb[0], 7);
    EXPECT_EQ(decoded.cr[0], -6);
}

map_tile tileWith(int8_t value, uint8_t threshold) {
    map_tile tile{};
    for (auto& c : tile.coefficients.y) c = value;
    tile.luma_threshold = threshold;
    tile.num_cb_coeffs = 1;
    tile.num_cr_coeffs = 1;
    return tile;
}

TEST_F(Coding, RefinementReadsByTheTileThreshold) {
    // T = 20, n = 22: positions 1 to 19 grow by one bit each, 20 and 21 take 3 bits.
    {
        const map_tile tile = tileWith(2, 20);
        hbr& r = read(binary(21, 6) + std::string(19, '1') + " 101 011 | 0 1010 | 0 1010");
        tile_coefficients out;
        decode_refined_tile_dct_coefficients(&out, &tile, r, dec_, 1, 1);
        EXPECT_EQ(out.y[0], 2);
        for (int p = 1; p < 20; ++p) ASSERT_EQ(out.y[p], 3) << p;
        EXPECT_EQ(out.y[20], 7);
        EXPECT_EQ(out.y[21], 5);
        for (int p = 22; p < 64; ++p) ASSERT_EQ(out.y[p], 0) << p;
    }
    // T = 10, n = 12, negative values: 3 bits below 10, 4 bits from 10 on.
    {
        const map_tile tile = tileWith(-2, 10);
        std::string body = binary(11, 6);
        for (int p = 1; p < 10; ++p) body += " 001";
        body += " 1000 0011 | 0 1010 | 0 1010";
        hbr& r = read(body);
        tile_coefficients out;
        decode_refined_tile_dct_coefficients(&out, &tile, r, dec_, 1, 1);
        for (int p = 1; p < 10; ++p) ASSERT_EQ(out.y[p], -3) << p;
        EXPECT_EQ(out.y[10], -10);
        EXPECT_EQ(out.y[11], -5);
    }
    // Zero coefficients are read anew; chroma DCs of 0 move by one with a sign.
    {
        map_tile tile = tileWith(0, 10);
        tile.coefficients.cb[0] = -4;
        hbr& r = read(binary(2, 6) + " 0 1 1 | 110 11 1 | 1 1 1010 | 1 1010");
        tile_coefficients out;
        decode_refined_tile_dct_coefficients(&out, &tile, r, dec_, 1, 1);
        EXPECT_EQ(out.y[1], -1);
        EXPECT_EQ(out.y[2], -7);
        EXPECT_EQ(out.cr[0], -1);
        EXPECT_EQ(out.cb[0], -5);
    }
}

// Table K.5 of ITU-T T.81, typed here from the standard: the code counts per length and the
// symbols in code order.
const uint8_t kBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const uint8_t kSymbols[162] = {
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

// The canonical codes of Annex C: by increasing length, consecutive within a length.
std::map<uint8_t, std::string> canonicalCodes() {
    std::map<uint8_t, std::string> codes;
    uint32_t code = 0;
    int k = 0;
    for (int length = 1; length <= 16; ++length) {
        for (int i = 0; i < kBits[length - 1]; ++i) codes[kSymbols[k++]] = binary(code++, length);
        code <<= 1;
    }
    return codes;
}

TEST_F(Coding, HuffmanCodesOfAll162Symbols) {
    const auto codes = canonicalCodes();
    ASSERT_EQ(codes.size(), 162u);
    EXPECT_EQ(codes.at(0x00), "1010");
    EXPECT_EQ(codes.at(0xF0), "11111111001");
    const std::string eob = codes.at(0x00);
    const std::string marker = "101101";
    for (const auto& [symbol, code] : codes) {
        const unsigned run = symbol >> 4, size = symbol & 15;
        // Each size once with its top bit set (the value itself) and once clear (negative).
        for (const bool topBit : {true, false}) {
            if (size == 0 && !topBit) continue;
            const uint32_t v = topBit ? (1u << size) - 1 : 0;
            // The end of block itself ends at once.
            std::string text = code + " " + (size ? binary(v, int(size)) : "") + " " +
                               (symbol == 0x00 ? "" : eob) + " " + marker;
            hbr& r = read(text);
            int8_t chroma[MAX_COEFFS_CB] = {};
            decode_huffman_chroma_acs(r, &dec_->huff_tree, MAX_COEFFS_CB, chroma, MAX_COEFFS_CB);
            int8_t expected[MAX_COEFFS_CB] = {};
            if (size != 0) {
                const int value = topBit ? int(v) : int(v) - (1 << size) + 1;
                expected[1 + run] = int8_t(value);
            }
            for (int p = 0; p < MAX_COEFFS_CB; ++p) {
                ASSERT_EQ(chroma[p], expected[p]) << "symbol " << int(symbol) << " position " << p;
            }
            // Exactly the code, its value bits and the end of block were consumed.
            ASSERT_EQ(hbr_read(r, 6), 0b101101u) << "symbol " << int(symbol);
        }
    }
}

TEST_F(Coding, HuffmanRunsAndBounds) {
    const auto codes = canonicalCodes();
    // 16 zeros (0xF0) to position 17, then run 3 size 2 ("11" = 3) lands at position 20 —
    // one past the chroma-blue positions 0 to 19, so it is dropped; the count 20 ends the
    // block.
    {
        int8_t chroma[MAX_COEFFS_CB + 4] = {};
        hbr& r = read(codes.at(0xF0) + codes.at(0x32) + "11");
        decode_huffman_chroma_acs(r, &dec_->huff_tree, 20, chroma, MAX_COEFFS_CB);
        for (int8_t c : chroma) EXPECT_EQ(c, 0);
    }
    // The count is inclusive: run 13 puts a 1 at position 14; position 15 is still decoded
    // with a count of 15, and dropped, as chroma red ends at 14.
    {
        int8_t chroma[MAX_COEFFS_CR + 4] = {};
        hbr& r = read(codes.at(0xD1) + "1" + codes.at(0x01) + "1");
        decode_huffman_chroma_acs(r, &dec_->huff_tree, 15, chroma, MAX_COEFFS_CR);
        EXPECT_EQ(chroma[14], 1);
        for (int p = 15; p < MAX_COEFFS_CR + 4; ++p) EXPECT_EQ(chroma[p], 0);
    }
    // The all-ones code of 16 bits is no code.
    const std::string error = failureOf([&] {
        int8_t chroma[MAX_COEFFS_CB] = {};
        hbr& r = read(std::string(16, '1') + "0000");
        decode_huffman_chroma_acs(r, &dec_->huff_tree, 5, chroma, MAX_COEFFS_CB);
    });
    EXPECT_NE(error.find("(child_node > 0)"), std::string::npos) << error;
    // A code that ends with the stream is read without needing more bits.
    {
        int8_t chroma[MAX_COEFFS_CB] = {};
        hbr& r = read("00 1");  // symbol 0x01 (code 00), value bit 1, end of stream
        decode_huffman_chroma_acs(r, &dec_->huff_tree, 1, chroma, MAX_COEFFS_CB);
        EXPECT_EQ(chroma[1], 1);
    }
}

TEST_F(Coding, RunLengthForms) {
    const std::pair<const char*, uint32_t> cases[] = {
        {"0", 1},
        {"1 0000", 2},
        {"1 1110", 16},
        {"1 1111 00000000", 17},
        {"1 1111 01111111", 144},
        {"1 1111 10000000 00000001", 145},
        {"1 1111 11111111 01111111", 127 + 127 * 128 + 17},
        {"1 1111 10000000 10000000 00000001", 16384 + 17},
        {"1 1111 11111111 11111111 11111111", 4194320},
    };
    for (const auto& [text, run] : cases) {
        hbr& r = read(text);
        EXPECT_EQ(decode_num_boxes_for_command(r), run) << text;
    }
}

TEST_F(Coding, ColoursWidenTheirChroma) {
    hbr& r = read(Ycc20{0x12, 0x3F, 0x01}.bits());
    EXPECT_EQ(read_ycc20(r), 0x12u | 255u << 8 | 4u << 16);
    EXPECT_EQ(ycc_to_rgb_pixel(0x808080), pixel(128, 128, 128));
    EXPECT_EQ(ycc_to_rgb_pixel(0x808080), 0xFF808080u);
    EXPECT_EQ(ycc_to_rgb_pixel(0x4010F0), pixel(0xF0, 0x10, 0x40));
}

}  // namespace
