// The box decoder: update (kind 0) and refinement (kind 1) messages into 32-bit pixels.
#include "velmora/adaptive-codec-apple/AdaptiveBoxDecoder.h"

#include <algorithm>
#include <cstring>

#include "velmora/adaptive-codec-apple/AdaptiveCoefficientCoding.h"
#include "velmora/adaptive-codec-apple/AdaptiveDecoder.h"
#include "velmora/codecs/VncCodecLog.h"
#include "velmora/jpeg/JpegAdapter.h"

namespace velmora {

namespace {

// Turns a message into pixels by walking its rectangle in 8×8 boxes, left to right and top to
// bottom. For each box prepare_box checks the position and picks in-place or scratch memory, a
// code from the bit stream chooses how the box is drawn, and copy_scratch_out delivers the visible
// part of an edge box. Updates record in the tile map the coefficients, copy source and generation
// of boxes, and refinements read those records back, so an update has to come before the
// refinement that builds on it. The tile cache links the two as well: refinements store
// coefficients there, and both kinds can redraw from it.
constexpr uint32_t kWhite = 0xFFFFFFFF;

// Where one message draws: the target memory, the screen area it holds and its stride.
// Positions inside the target are pixel offsets from its start, never pointers, so a bad
// position is caught before any pointer is formed.
struct Target {
    uint32_t* pixels;
    // Box positions are in the same coordinates as this area, so area.x and area.y are subtracted
    // before indexing `pixels`.
    int_rect area;
    uint32_t bytesPerRow;
    uint64_t stride;    // pixels a row
    int64_t end;        // pixels up to area.height × bytes per row
    // Seven full rows plus the 8 pixels of the last one: with 400 bytes per row the stride is 100
    // and the delta is 700 + 8 = 708.
    uint64_t boxDelta;  // from a box's first pixel to just past its last

    Target(uint32_t* p, const int_rect& a, uint32_t bpr)
        : pixels(p),
          area(a),
          bytesPerRow(bpr),
          stride(bpr / 4),
          end(int64_t(uint64_t(a.height) * bpr / 4)),
          boxDelta(uint64_t(bpr) * 7 / 4 + 8) {}

    // For log output only. The sum is done on integers, so an offset outside the target can be
    // printed without doing pointer arithmetic on it.
    const void* address(int64_t offset) const {
        return reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(pixels) +
                                             uintptr_t(offset * 4));
    }
};

// One box of the walk, with the memory it is decoded into: in place, or the scratch block
// for a box that reaches past the area's right or bottom edge.
struct Box {
    // Counted in boxes from the rectangle's top left corner, not in pixels and not from the
    // screen's origin.
    uint32_t column, row;
    // Index into dec->tile_map, which spans tiles_x boxes per row whatever the rectangle's width.
    uint64_t mapIndex;
    int64_t offset;  // of its first pixel in the target
    bool edge;
    uint32_t visibleColumns, visibleRows;
    uint32_t* pixels;
    uint64_t stride;
};

// The rectangle with its size in boxes. Partial boxes count as whole ones: a width of 20 gives (20
// + 7) / 8 = 3 columns.
struct Rect {
    adaptive_rect r;
    uint32_t columns, rows;
    explicit Rect(const adaptive_rect& rect)
        : r(rect), columns((uint32_t(rect.width) + 7) / 8), rows((uint32_t(rect.height) + 7) / 8) {}
};

void fail_position(adaptive_decoder* dec, const char* condition, unsigned check, const char* label,
                   const Target& t, const Rect& rect, const Box& box, int64_t offset) {
    fail_dec(dec, condition, check,
             " %s = %p, fb = %p, fb_end = %p, box_fb_delta = %lu, box_x = %u, box_y = %u, "
             "bytes_per_row = %u, left = %u, top = %u, area.x = %u, area.y = %u\n",
             label, t.address(offset), static_cast<const void*>(t.pixels), t.address(t.end),
             static_cast<unsigned long>(t.boxDelta), box.column, box.row, t.bytesPerRow,
             unsigned(rect.r.x), unsigned(rect.r.y), t.area.x, t.area.y);
}

// The four checks before a box is treated, in their order, and where it is decoded.
Box prepare_box(adaptive_decoder* dec, const Target& t, const Rect& rect, uint64_t index,
                uint32_t* scratch, bool detailedForms) {
    Box box{};
    // `index` runs row by row: with 3 columns, index 7 is column 1 of row 2.
    box.column = uint32_t(index % rect.columns);
    box.row = uint32_t(index / rect.columns);
    const uint64_t left = uint64_t(rect.r.x) + 8 * uint64_t(box.column);
    const uint64_t top = uint64_t(rect.r.y) + 8 * uint64_t(box.row);
    // The map is addressed in whole boxes of the screen: for x = 16, y = 8, column 1, row 2 and
    // tiles_x = 100 the index is (2 + 1) + (1 + 2) * 100 = 303.
    box.mapIndex = (rect.r.x / 8 + box.column) + (rect.r.y / 8 + uint64_t(box.row)) * dec->tiles_x;
    if (box.mapIndex >= dec->tiles) {
        if (detailedForms) {
            fail_dec(dec, "tile_idx < dec->tiles", __LINE__, " tile_idx = %u, dec->tiles = %u\n",
                     unsigned(box.mapIndex), dec->tiles);
        }
        fail_dec(dec, "tile_idx < dec->tiles", __LINE__);
    }
    // Signed arithmetic, so a box above or to the left of the area comes out negative and is
    // caught below instead of wrapping to a huge value.
    box.offset = (int64_t(top) - t.area.y) * int64_t(t.stride) + (int64_t(left) - t.area.x);
    if (box.offset < 0 || box.offset >= t.end) {
        const char* condition = box.offset < 0 ? "fb_dest >= fb" : "fb_dest < fb_end";
        if (detailedForms)
            fail_position(dec, condition, __LINE__, "fb_dest", t, rect, box, box.offset);
        fail_dec(dec, condition, __LINE__);
    }
    const uint64_t areaRight = uint64_t(t.area.x) + t.area.width;
    const uint64_t areaBottom = uint64_t(t.area.y) + t.area.height;
    // The offset test alone can't see a box beyond the right edge, because its linear offset
    // simply falls into a later pixel row. These two checks also keep the subtractions for the
    // visible size from going below zero.
    check_dec(dec, left < areaRight, "tile_min_x < fb_width", __LINE__);
    check_dec(dec, top < areaBottom, "tile_min_y < fb_height", __LINE__);

    box.edge = left + 8 > areaRight || top + 8 > areaBottom;
    // With the area's right edge at 100, a box at left = 96 is an edge box with 4 visible columns.
    box.visibleColumns = uint32_t(std::min<uint64_t>(8, areaRight - left));
    box.visibleRows = uint32_t(std::min<uint64_t>(8, areaBottom - top));
    if (box.edge) {
        // Every edge box of a message shares this one block, so it holds the last edge box's
        // pixels until another is drawn.
        box.pixels = scratch;
        box.stride = 8;
    } else {
        box.pixels = t.pixels + box.offset;
        box.stride = t.stride;
    }
    return box;
}

// Copies just the visible columns and rows, which keeps the hidden part of an edge box from
// spilling into the next pixel row or past the target. Boxes decoded in place need nothing.
void copy_scratch_out(const Target& t, const Box& box) {
    if (!box.edge) return;
    for (uint32_t row = 0; row < box.visibleRows; ++row) {
        std::memcpy(t.pixels + box.offset + int64_t(row * t.stride), box.pixels + row * 8,
                    box.visibleColumns * 4);
    }
}

// Source and destination are equal when two edge boxes in a row both use the scratch block; the
// pixels are then already there. Otherwise memmove allows a source row to overlap its destination.
void copy_box(uint32_t* destination, uint64_t destinationStride, const uint32_t* source,
              uint64_t sourceStride) {
    if (destination == source) return;
    for (int row = 0; row < 8; ++row) {
        std::memmove(destination + row * destinationStride, source + row * sourceStride, 8 * 4);
    }
}

// A box-sized read from the target at `offset` must lie inside it.
void check_source(adaptive_decoder* dec, const Target& t, const Rect& rect, const Box& box,
                  int64_t offset) {
    // The first pixel is tested against the start and the end of the eighth row against `end`, so
    // the full 8×8 read is covered, not only its first pixel.
    if (offset < 0) fail_position(dec, "src >= fb", __LINE__, "src", t, rect, box, offset);
    if (offset + int64_t(t.boxDelta) > t.end) {
        fail_position(dec, "src + box_fb_delta <= fb_end", __LINE__, "p", t, rect, box,
                      offset + int64_t(t.boxDelta));
    }
}

void fill_box(uint32_t* destination, uint64_t stride, uint32_t colour) {
    for (int row = 0; row < 8; ++row) std::fill_n(destination + row * stride, 8, colour);
}

// The first byte has one bit per row, top row first. A set bit paints the whole row in `one` and
// takes no more data; a clear bit is followed by a byte with one bit per pixel. A mask of 0xFE
// therefore costs 16 bits in total: seven plain rows and one pattern for the last row.
void fill_2_colour(hbr& r, uint32_t* destination, uint64_t stride, uint32_t one, uint32_t zero) {
    const uint32_t rows = hbr_read(r, 8);
    for (int row = 0; row < 8; ++row) {
        uint32_t* line = destination + row * stride;
        if (rows & (0x80u >> row)) {
            std::fill_n(line, 8, one);
            continue;
        }
        const uint32_t pixels = hbr_read(r, 8);
        for (int column = 0; column < 8; ++column) {
            line[column] = (pixels & (0x80u >> column)) ? one : zero;
        }
    }
}

void tile_copy_from_cache(adaptive_decoder* dec, uint32_t index, uint32_t* destination,
                          uint64_t stride) {
    // Only the low 16 bits select the entry. Entry 0 is refused, which is why the callers that
    // advance the index wrap to 1.
    const uint32_t cache_tile_index = index & 0xFFFF;
    check_dec(dec, cache_tile_index != 0, "cache_tile_index != 0", __LINE__);
    check_dec(dec, cache_tile_index < TILE_CACHE_SIZE, "cache_tile_index < TILE_CACHE_SIZE",
              __LINE__);
    decoded_tile decoded;
    // The cache holds coefficients, not pixels, so each use runs the inverse transform again.
    copy_tile_coeffs_to_decoded(&decoded, &dec->tile_cache[cache_tile_index]);
    perform_idct_to_rgb(dec, destination, uint32_t(stride), &decoded);
    // Remembered in the decoder, so "the entry after the last one read" carries on across boxes
    // and messages.
    dec->last_cache_tile_read = cache_tile_index;
}

// The box decoded last in this message, for code 1.
struct PreviousBox {
    bool present = false;
    // May point into the target or into the scratch block; `offset` tells which.
    const uint32_t* pixels = nullptr;
    uint64_t stride = 0;
    uint64_t mapIndex = 0;
    int64_t offset = kMapTileSourceOutsideTarget;  // in the target, or in the scratch block
};

}  // namespace

// Short runs take few bits: a 0 bit means 1 box, and a 4-bit value of 0 to 14 means 2 to 16. After
// 15 come up to three bytes, low 7 bits first, where a top bit set in the first or second says
// another follows. Bytes 0x80, 0x01 give 0 + 1 * 128 + 17 = 145; the largest run is 4194320.
uint32_t decode_num_boxes_for_command(hbr& r) {
    if (!hbr_read_bit(r)) return 1;
    const uint32_t v = hbr_read(r, 4);
    if (v < 15) return v + 2;
    const uint32_t b0 = hbr_read(r, 8);
    if (b0 < 128) return b0 + 17;
    const uint32_t b1 = hbr_read(r, 8);
    if (b1 < 128) return (b0 - 128) + b1 * 128 + 17;
    const uint32_t b2 = hbr_read(r, 8);
    return (b0 - 128) + (b1 - 128) * 128 + b2 * 16384 + 17;
}

// 20 bits: 8 of luma, then 6 for each chroma. Widening repeats the top two bits at the bottom so
// the full range is reached: 63 becomes 252 + 3 = 255 and 32 becomes 128 + 2 = 130. Y ends up in
// the low byte, Cb above it, then Cr.
uint32_t read_ycc20(hbr& r) {
    const uint32_t y = hbr_read(r, 8);
    const uint32_t cb = hbr_read(r, 6);
    const uint32_t cr = hbr_read(r, 6);
    auto widen = [](uint32_t v) { return v * 4 + v / 16; };
    return y | widen(cb) << 8 | widen(cr) << 16;
}

// Uses the JPEG adapter's row converter on a single pixel. The bytes are copied into the word in
// memory order, so the result matches how pixels lie in the target.
uint32_t ycc_to_rgb_pixel(uint32_t ycc) {
    const uint8_t y = uint8_t(ycc), cb = uint8_t(ycc >> 8), cr = uint8_t(ycc >> 16);
    uint8_t bgra[4];
    stbi_wrap__YCbCr_to_BGR_simd(bgra, &y, &cb, &cr, 1, 4);
    uint32_t pixel;
    std::memcpy(&pixel, bgra, 4);
    return pixel;
}

uint32_t read_ycc20_as_rgb(hbr& r) {
    return ycc_to_rgb_pixel(read_ycc20(r));
}

void adaptive_decode_type0(adaptive_decoder* dec, const uint8_t* message, uint32_t length,
                           const adaptive_rect& rectangle, uint32_t* target, const int_rect& area,
                           uint32_t bytesPerRow) {
    // Each box drawn below is stamped with this number, which lets a refinement tell whether a box
    // and its copy source came from the same update.
    const uint32_t generation = ++dec->rect_update_generation;
    // Big-endian 24-bit offset from the start of the message: bytes 0, 1, 0 mean 256.
    const uint32_t dataOffset = uint32_t(message[3]) << 16 | uint32_t(message[4]) << 8 | message[5];
    if (dataOffset > length) {
        VncCodecLog(kVncLogWarning, "Invalid data area offset %u for message of %u bytes",
                    dataOffset, length);
        return;
    }
    // An offset below 6 leaves no command area: the first read fails.
    const uint32_t commandStart = 6;
    const int32_t commandBytes = dataOffset > commandStart ? int32_t(dataOffset - commandStart) : 0;
    // Two independent readers: `commands` says what to do with runs of boxes, `data` supplies
    // colours, patterns, coefficients and cache indexes. Each must be read in exactly the order
    // shown or all later boxes go wrong.
    hbr commands = hbr_init(dec, message + commandStart, commandBytes);
    const uint32_t dataStart = std::max(dataOffset, commandStart);
    hbr data =
        hbr_init(dec, message + dataStart, int32_t(length > dataStart ? length - dataStart : 0));
    hbr_read(commands, 1);  // the first bit carries nothing

    const uint8_t thresholdA = message[1];
    const uint8_t thresholdB = message[2];
    const Target t(target, area, bytesPerRow);
    const Rect rect(rectangle);
    const uint64_t boxCount = uint64_t(rect.columns) * rect.rows;

    // Lives outside the loop because `previous.pixels` may still point into it when the next box
    // is drawn.
    uint32_t scratch[64] = {};
    PreviousBox previous;
    // The last box of code 5, kept apart from `previous` because other codes may come between two
    // such boxes.
    decoded_tile previousDecoded{};
    tile_coefficients previousStored{};
    uint8_t previousThreshold = 0;
    // The colours outlive the box and the run, so later boxes can reuse them without sending them
    // again; they start at 0 for each message.
    uint32_t solidColour = 0;
    uint32_t pairOne = 0, pairZero = 0;

    for (uint64_t next = 0; next < boxCount;) {
        const uint32_t code = hbr_read(commands, 3);
        uint64_t run = decode_num_boxes_for_command(commands);
        const uint64_t remaining = boxCount - next;
        // With 10 boxes, 8 done and a run of 5, the last 2 are still drawn and the message fails
        // only after that, at the check below the run.
        const bool command_overflow = run > remaining;
        if (command_overflow) {
            VncCodecLog(kVncLogWarning, "Too many boxes in command: %u only %u boxes remaining",
                        unsigned(run), unsigned(remaining));
            run = remaining;
        }
        for (uint64_t i = 0; i < run; ++i, ++next) {
            const Box box = prepare_box(dec, t, rect, next, scratch, true);
            map_tile& tile = dec->tile_map[box.mapIndex];
            switch (code) {
                case 0:
                    fill_box(box.pixels, box.stride, kWhite);
                    break;
                case 1: {
                    if (!previous.present) return;  // nothing to copy: the message ends here
                    // A source in the scratch block has no position in the target, so there is
                    // nothing to range-check.
                    if (previous.offset != kMapTileSourceOutsideTarget) {
                        check_source(dec, t, rect, box, previous.offset);
                    }
                    copy_box(box.pixels, box.stride, previous.pixels, previous.stride);
                    // Kept for the refinement, whose code 2 repeats this copy once the source may
                    // have better pixels.
                    tile.source_tile_index = int32_t(previous.mapIndex);
                    tile.source_tile_fb_offset = previous.offset;
                    break;
                }
                case 2: {
                    // The test is on the map row, not the rectangle's: a box in the rectangle's
                    // first row may copy from pixels above the rectangle, but the top row of the
                    // screen has nothing above it.
                    check_dec(dec, rect.r.y / 8 + box.row > 0, "rect_box_top + box_y > 0",
                              __LINE__);
                    const int64_t source = box.offset - 8 * int64_t(t.stride);
                    check_source(dec, t, rect, box, source);
                    copy_box(box.pixels, box.stride, t.pixels + source, t.stride);
                    // One map row up is tiles_x entries back, the same box that `source` points to
                    // in pixels.
                    tile.source_tile_index = int32_t(box.mapIndex - dec->tiles_x);
                    tile.source_tile_fb_offset = source;
                    break;
                }
                case 3:
                    fill_2_colour(data, box.pixels, box.stride, kWhite, 0);
                    break;
                case 4:
                    // Modes 0 and 2 read new colours and remember them; 1 and 3 reuse the last
                    // solid colour or the last pair.
                    switch (hbr_read(data, 2)) {
                        case 0:
                            solidColour = read_ycc20_as_rgb(data);
                            fill_box(box.pixels, box.stride, solidColour);
                            break;
                        case 1:
                            fill_box(box.pixels, box.stride, solidColour);
                            break;
                        case 2:
                            // The colour for set bits comes first in the stream, then the one for
                            // clear bits, then the pattern.
                            pairOne = read_ycc20_as_rgb(data);
                            pairZero = read_ycc20_as_rgb(data);
                            fill_2_colour(data, box.pixels, box.stride, pairOne, pairZero);
                            break;
                        default:
                            fill_2_colour(data, box.pixels, box.stride, pairOne, pairZero);
                            break;
                    }
                    break;
                case 5: {
                    std::memset(&tile.coefficients, 0, sizeof tile.coefficients);
                    decoded_tile decoded;
                    uint8_t threshold;
                    // A set bit repeats the last code 5 box completely, with its stored
                    // coefficients and threshold, so the tile can be refined just as if it had
                    // been sent in full.
                    if (hbr_read_bit(data)) {
                        decoded = previousDecoded;
                        tile.coefficients = previousStored;
                        threshold = previousThreshold;
                    } else {
                        // previousDecoded is an argument here, so it must still hold the preceding
                        // code 5 box during the call and is replaced only afterwards.
                        threshold =
                            decode_new_idct_coefficients(data, &decoded, &tile.coefficients,
                                                         &previousDecoded, thresholdA, thresholdB);
                        previousDecoded = decoded;
                        previousStored = tile.coefficients;
                        previousThreshold = threshold;
                    }
                    perform_idct_to_rgb(dec, box.pixels, uint32_t(box.stride), &decoded);
                    tile.luma_threshold = threshold;
                    tile.num_cb_coeffs = 1;
                    tile.num_cr_coeffs = 1;
                    // Drops any copy source left by an earlier update; an index of -1 makes
                    // refinement code 2 leave the box alone.
                    tile.source_tile_index = -1;
                    tile.source_tile_fb_offset = kMapTileNoSource;
                    break;
                }
                case 6:
                    tile_copy_from_cache(dec, hbr_read(data, 16), box.pixels, box.stride);
                    break;
                default: {
                    // No index in the stream: takes the entry after the last one read. After
                    // TILE_CACHE_SIZE - 1 it goes back to 1, since entry 0 is refused.
                    uint32_t index = dec->last_cache_tile_read + 1;
                    if (index >= TILE_CACHE_SIZE) index = 1;
                    tile_copy_from_cache(dec, index, box.pixels, box.stride);
                    break;
                }
            }
            tile.generation = int32_t(generation);
            // Has to follow the drawing, as only now does the scratch block hold this box's final
            // pixels.
            copy_scratch_out(t, box);
            previous.present = true;
            previous.pixels = box.pixels;
            previous.stride = box.stride;
            previous.mapIndex = box.mapIndex;
            // An edge box is remembered by its scratch pixels, since the target has only its
            // visible part.
            previous.offset = box.edge ? kMapTileSourceOutsideTarget : box.offset;
        }
        check_dec(dec, !command_overflow, "!command_overflow", __LINE__);
    }
}

void adaptive_decode_type1(adaptive_decoder* dec, const uint8_t* message, uint32_t length,
                           const adaptive_rect& rectangle, uint32_t* target, const int_rect& area,
                           uint32_t bytesPerRow) {
    // At least one byte must follow the 3-byte header; this also keeps length - 3 from wrapping.
    check_dec(dec, length > 3, "msg_len > 3", __LINE__);
    // The Cr count comes before the Cb count. Both are capped at 64, the number of coefficients in
    // an 8×8 block.
    const uint32_t crCount = std::min<uint32_t>(message[1], 64);
    const uint32_t cbCount = std::min<uint32_t>(message[2], 64);
    hbr r = hbr_init(dec, message + 3, int32_t(length - 3));
    const Target t(target, area, bytesPerRow);
    const Rect rect(rectangle);
    const uint64_t boxCount = uint64_t(rect.columns) * rect.rows;
    uint32_t scratch[64] = {};

    for (uint64_t next = 0; next < boxCount; ++next) {
        const Box box = prepare_box(dec, t, rect, next, scratch, false);
        const map_tile& tile = dec->tile_map[box.mapIndex];
        switch (hbr_read(r, 2)) {
            case 0:
                // Skips copy_scratch_out as well. For an edge box the scratch block still holds
                // some earlier box, and copying it would overwrite pixels meant to stay.
                continue;  // the box stays as it is
            case 1: {
                tile_coefficients refined;
                // Builds on the coefficients the update left in the tile. The tile itself is const
                // here, so the refined set goes to the cache and not back into the map.
                decode_refined_tile_dct_coefficients(&refined, &tile, r, dec, crCount, cbCount);
                decoded_tile decoded;
                copy_tile_coeffs_to_decoded(&decoded, &refined);
                perform_idct_to_rgb(dec, box.pixels, uint32_t(box.stride), &decoded);
                // Refined tiles fill the cache in turn and wrap to entry 1, overwriting the
                // oldest. Updates can then redraw them through codes 6 and 7.
                uint32_t index = dec->last_cache_tile_written + 1;
                if (index > TILE_CACHE_SIZE - 1) index = 1;
                dec->tile_cache.store(index, refined);
                dec->last_cache_tile_written = index;
                break;
            }
            case 2: {
                if (tile.source_tile_index <= -1) continue;
                check_dec(dec, uint32_t(tile.source_tile_index) < dec->tiles,
                          "source_tile_index < dec->tiles", __LINE__);
                // The copy is repeated only if the source was last drawn by the same update as
                // this box. Otherwise its place may now show different content.
                if (dec->tile_map[uint32_t(tile.source_tile_index)].generation != tile.generation) {
                    continue;
                }
                check_dec(dec, tile.source_tile_fb_offset != kMapTileNoSource,
                          "map_tile->source_tile_fb_ptr", __LINE__);
                // The update copied from an edge box's scratch block: nothing to repeat.
                if (tile.source_tile_fb_offset == kMapTileSourceOutsideTarget) continue;
                // The offset was recorded during an earlier message, so it is checked again
                // against the target of this one.
                check_source(dec, t, rect, box, tile.source_tile_fb_offset);
                // Takes the source's present pixels, so if the source was refined earlier in this
                // walk, its refined look is carried over.
                copy_box(box.pixels, box.stride, t.pixels + tile.source_tile_fb_offset, t.stride);
                break;
            }
            default: {
                // A set bit means the entry after the last one read; a clear bit is followed by an
                // explicit 16-bit index.
                const uint32_t index =
                    hbr_read_bit(r) ? dec->last_cache_tile_read + 1 : hbr_read(r, 16);
                tile_copy_from_cache(dec, index, box.pixels, box.stride);
                break;
            }
        }
        copy_scratch_out(t, box);
    }
}

}  // namespace velmora
