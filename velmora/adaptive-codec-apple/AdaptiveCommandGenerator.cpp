/*
 * Turns adaptive codec messages into quads for a renderer. For types 0 and 1 the boxes of the
 * rectangle are walked row by row; a box that is drawn gets a source, either an 8x8 tile or a
 * single colour pixel, and emit_tile_rect appends the quad and records that source. The generator
 * state holds these records, the partly filled buffers and the table of cache tiles already drawn,
 * so it has to be kept between messages. Type 1 refines or copies from what type 0 left in the
 * tile map and so depends on it. Type 2 goes to adaptive_decode_type2.
 */
#include "velmora/adaptive-codec-apple/AdaptiveCommandGenerator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "velmora/adaptive-codec-apple/AdaptiveBoxDecoder.h"
#include "velmora/adaptive-codec-apple/AdaptiveCoefficientCoding.h"
#include "velmora/adaptive-codec-apple/GencHash.h"
#include "velmora/codecs/VncCodecLog.h"
#include "velmora/codecs/VncPixelFormat.h"

namespace velmora {

namespace {

// Colours stay in Y/Cb/Cr here: Y | Cb << 8 | Cr << 16.
constexpr uint32_t kWhiteYcc = 0x8080FF;
// Y is the low byte, here 0. Both chroma bytes are 0x80, the neutral value, so the colour has no
// tint.
constexpr uint32_t kBlackYcc = 0x808000;
// What a copy from a box that has no source yet shows.
constexpr uint32_t kMissingSourceYcc = 0x0000FF;

// The item itself serves as its key, because the 32-bit index is its first member. Moving that
// member would make the table hash other bytes.
const void* tile_cache_cmd_ref_get_key(const void* item, void*) {
    return item;
}
// Index 0 can mark a free slot because tile_from_tile_cache rejects it and the type 1 write index
// wraps to 1.
bool tile_cache_cmd_ref_is_empty(const void* item, void*) {
    return static_cast<const tile_cache_cmd_ref*>(item)->index == 0;
}
void tile_cache_cmd_ref_clear(void* item, void*) {
    std::memset(item, 0, sizeof(tile_cache_cmd_ref));
}
// A new size of 0 is handled apart, since what realloc does with it depends on the C library.
void* realloc_fn(void* pointer, uint64_t, uint64_t newSize, void*) {
    if (newSize == 0) {
        std::free(pointer);
        return nullptr;
    }
    return std::realloc(pointer, newSize);
}

// Bundles what the helpers need for one message; it owns none of it.
struct Generator {
    adaptive_decoder* dec;
    adaptive_decoder_command_generator_state* state;
    VncRectRenderingCommandAccumulator& accumulator;
};

// A source of a box: a tile, or a single colour pixel.
struct Source {
    // The top left corner of an 8x8 tile, or the one pixel itself when `pixel` is set.
    command_tile_ref ref;
    bool pixel = false;
};

// One row size and one position serve all three planes, so chroma has the same resolution as luma.
uint8_t* plane_at(const command_tile_ref& ref, int plane, uint32_t dx = 0, uint32_t dy = 0) {
    const vnc_rect_buffer_descriptor& buffer = ref.cmd->buffer;
    return buffer.planes[plane] + (uint64_t(ref.y) + dy) * buffer.bytes_per_row + ref.x + dx;
}

// Hands out 8x8 slots from left to right, then top to bottom, and opens a new command buffer when
// there is none with room. The state holds the slot to hand out next, so later messages go on
// filling the same buffer.
command_tile_ref reserve_tile(Generator& g) {
    auto& next = g.state->next_tile;
    if (!next.cmd) {
        VncRectRenderingCommand* cmd = g.accumulator.newCommandWithFormat(
            kVncPixelOutputFormatYUVPlanar, kCommandBufferSize, kCommandBufferSize);
        // The code below dereferences cmd, so it relies on fail_dec not returning.
        if (!cmd) {
            fail_dec(g.dec, "cmd_gen_state->next_tile.cmd != NULL", __LINE__,
                     " Creating new rendering command buffer failed, cannot continue.\n");
        }
        if (cmd->buffer.bytes_per_pixel != 1) {
            fail_dec(g.dec, "cmd_gen_state->next_tile.cmd->buffer.bytes_per_pixel == 1", __LINE__,
                     " Expected 1 byte per pixel (per plane) in command buffer. Buffer reports "
                     "%u bytes per pixel\n",
                     cmd->buffer.bytes_per_pixel);
        }
        // Tiles are written without further checks, so the planes must hold them all.
        const auto& buffer = cmd->buffer;
        if (!buffer.planes[0] || !buffer.planes[1] || !buffer.planes[2] ||
            !VncBufferFits(buffer, kCommandBufferSize, kCommandBufferSize, 1)) {
            fail_dec(g.dec, "cmd_gen_state->next_tile.cmd->buffer fits", __LINE__,
                     " Command buffer has no room for %u x %u pixels\n", kCommandBufferSize,
                     kCommandBufferSize);
        }
        next = {cmd, 0, 0};
    }
    const command_tile_ref tile = next;
    next.x = uint16_t(next.x + 8);
    // Tested for equality, so kCommandBufferSize has to be a multiple of 8.
    if (next.x == kCommandBufferSize) {
        next.x = 0;
        next.y = uint16_t(next.y + 8);
        if (next.y == kCommandBufferSize) next = {};  // full: the next request opens a new one
    }
    return tile;
}

void write_colour(const command_tile_ref& at, uint32_t dx, uint32_t dy, uint32_t ycc) {
    *plane_at(at, 0, dx, dy) = uint8_t(ycc);
    *plane_at(at, 1, dx, dy) = uint8_t(ycc >> 8);
    *plane_at(at, 2, dx, dy) = uint8_t(ycc >> 16);
}

command_tile_ref create_colour_pixel(Generator& g, uint32_t ycc) {
    auto& s = *g.state;
    // One tile serves 64 colours, one pixel each, and a new tile is reserved for the 65th.
    if (!s.colour_pixel_tile.cmd || s.next_colour_pixel >= 64) {
        s.colour_pixel_tile = reserve_tile(g);
        s.next_colour_pixel = 0;
    }
    const uint32_t n = s.next_colour_pixel++;
    // Pixels fill the tile row by row: n = 10 lands at column 2 of row 1.
    write_colour(s.colour_pixel_tile, n % 8, n / 8, ycc);
    return {s.colour_pixel_tile.cmd, uint16_t(s.colour_pixel_tile.x + n % 8),
            uint16_t(s.colour_pixel_tile.y + n / 8)};
}

void fill_2_colour_ycbcr(hbr& r, const command_tile_ref& tile, uint32_t one, uint32_t zero) {
    // One bit per row, top row in the highest bit. A set bit makes the row solid in `one` and
    // costs nothing more; a clear bit is followed by a byte with a bit per pixel, leftmost first.
    // A value of 0xF0 makes the upper four rows solid and takes four more bytes for the lower
    // ones.
    const uint32_t rows = hbr_read(r, 8);
    for (uint32_t row = 0; row < 8; ++row) {
        const bool solid = rows & (0x80u >> row);
        const uint32_t pixels = solid ? 0xFF : hbr_read(r, 8);
        for (uint32_t column = 0; column < 8; ++column) {
            write_colour(tile, column, row, (pixels & (0x80u >> column)) ? one : zero);
        }
    }
}

void perform_idct_to_tile(const adaptive_decoder* dec, const command_tile_ref& tile,
                          const decoded_tile* decoded) {
    perform_idct_to_planes(dec, plane_at(tile, 0), plane_at(tile, 1), plane_at(tile, 2),
                           uint32_t(tile.cmd->buffer.bytes_per_row), decoded);
}

command_tile_ref tile_from_tile_cache(uint32_t index, Generator& g) {
    // The low 16 bits are the slot number. Slot 0 is refused, as it would look like a free entry
    // in tile_table.
    const uint32_t cache_tile_index = index & 0xFFFF;
    check_dec(g.dec, cache_tile_index != 0, "cache_tile_index != 0", __LINE__);
    check_dec(g.dec, cache_tile_index < TILE_CACHE_SIZE, "cache_tile_index < TILE_CACHE_SIZE",
              __LINE__);
    command_tile_ref tile;
    // A cache tile that is already in a command buffer is shared, so its transform runs once until
    // type 1 overwrites the slot.
    if (auto* known = static_cast<tile_cache_cmd_ref*>(
            genc_lpht_find(&g.state->tile_table, &cache_tile_index))) {
        tile = {known->cmd, known->x, known->y};
    } else {
        decoded_tile decoded;
        copy_tile_coeffs_to_decoded(&decoded, &g.dec->tile_cache[cache_tile_index]);
        tile = reserve_tile(g);
        perform_idct_to_tile(g.dec, tile, &decoded);
        const tile_cache_cmd_ref ref{cache_tile_index, tile.x, tile.y, tile.cmd};
        genc_lpht_insert_item(&g.state->tile_table, &ref);
    }
    // Set on both paths, because the codes for "the next cache tile" count on from the last one
    // read.
    g.dec->last_cache_tile_read = cache_tile_index;
    return tile;
}

void append_quad(Generator& g, VncRectRenderingCommand* cmd, uint32_t dx, uint32_t dy, uint32_t sx,
                 uint32_t sy, uint32_t dw, uint32_t dh, uint32_t sw, uint32_t sh) {
    // Passing through uint16_t keeps the low 16 bits, so 40000 is stored as -25536.
    auto v = [](uint32_t value) { return int16_t(uint16_t(value)); };
    // The corners run top left, top right, bottom left, bottom right, each as destination x, y and
    // then source x, y.
    const VncQuad quad{{v(dx), v(dy), v(sx), v(sy),            //
                        v(dx + dw), v(dy), v(sx + sw), v(sy),  //
                        v(dx), v(dy + dh), v(sx), v(sy + sh),  //
                        v(dx + dw), v(dy + dh), v(sx + sw), v(sy + sh)}};
    const bool new_array_success = VncAppendQuad(g.accumulator, *cmd, quad);
    if (!new_array_success) {
        fail_dec(g.dec, "new_array_success", __LINE__,
                 " Creating new rect array for command buffer failed\n");
    }
}

// One quad that maps the source onto the 8×8 box at (left, top).
void emit_tile_rect(Generator& g, uint64_t mapIndex, uint32_t left, uint32_t top,
                    const Source& source) {
    // A colour pixel has a 1x1 source, which the quad stretches over the whole 8x8 box.
    const uint32_t size = source.pixel ? 1 : 8;
    append_quad(g, source.ref.cmd, left, top, source.ref.x, source.ref.y, 8, 8, size, size);
    // Remembers where the box got its pixels, so that later boxes can copy it by using the same
    // source. The pixel flag shares a field with the y coordinate, which must leave that bit
    // clear.
    g.state->box_sources[mapIndex] = {
        uint16_t(left), uint16_t(top), source.ref.x,
        uint16_t(source.ref.y | (source.pixel ? kBoxSourceIsPixel : 0)), source.ref.cmd};
}

// The reverse of the packing in emit_tile_rect: the flag is split off before y is used.
Source recorded_source(const box_source& record) {
    return {{record.cmd, record.source_x, uint16_t(record.source_y & ~kBoxSourceIsPixel)},
            (record.source_y & kBoxSourceIsPixel) != 0};
}

struct Walk {
    // Partly covered boxes at the right and bottom count as whole ones: 20 x 9 pixels give 3
    // columns and 2 rows, so 6 boxes.
    uint32_t columns, rows;
    uint64_t count;
    explicit Walk(const adaptive_rect& rect)
        : columns((uint32_t(rect.width) + 7) / 8),
          rows((uint32_t(rect.height) + 7) / 8),
          count(uint64_t(columns) * rows) {}
};

uint64_t map_index(adaptive_decoder* dec, const adaptive_rect& rect, uint32_t column, uint32_t row,
                   bool detailedForm) {
    // Turns a box of the rectangle into its place in the frame-wide map. With x = 16, y = 8 and
    // tiles_x = 10, column 1 of row 0 is (2 + 1) + 1 * 10 = 13. detailedForm changes the failure
    // message alone.
    const uint64_t index = (rect.x / 8 + column) + (rect.y / 8 + uint64_t(row)) * dec->tiles_x;
    if (index >= dec->tiles) {
        if (detailedForm) {
            fail_dec(dec, "tile_idx < dec->tiles", __LINE__, " tile_idx = %u, dec->tiles = %u\n",
                     unsigned(index), dec->tiles);
        }
        fail_dec(dec, "tile_idx < dec->tiles", __LINE__);
    }
    return index;
}

void decode_type0(Generator& g, const adaptive_rect& rect, const uint8_t* message,
                  uint32_t length) {
    adaptive_decoder* dec = g.dec;
    auto& s = *g.state;
    if (length < 7) {
        fail_dec(dec, "message_size >= 7", __LINE__,
                 " Apple adaptive quality update type 0: message length must be at least 7, is "
                 "%u\n",
                 length);
    }
    // A new number for this message, stamped on its boxes. Type 1 compares it to learn whether a
    // box and its copy source were last drawn by the same message.
    const uint32_t generation = ++dec->rect_update_generation;
    // Big-endian 24 bits, counted from the start of the message: bytes 00 01 2C mean 300, so the
    // commands take the 294 bytes from offset 6.
    const uint32_t data_offset =
        uint32_t(message[3]) << 16 | uint32_t(message[4]) << 8 | message[5];
    if (data_offset >= length) {
        fail_dec(dec, "data_offset < message_size", __LINE__,
                 " Apple adaptive quality update type 0: data offset (%u) out of range, message "
                 "length is %u\n",
                 data_offset, length);
    }
    // Commands and data are separate bit streams read side by side: one gives box codes and run
    // lengths, the other the contents. An offset below 6 leaves the commands empty and starts the
    // data at byte 6.
    hbr commands = hbr_init(dec, message + 6, data_offset > 6 ? int32_t(data_offset - 6) : 0);
    const uint32_t dataStart = std::max<uint32_t>(data_offset, 6);
    hbr data =
        hbr_init(dec, message + dataStart, int32_t(length > dataStart ? length - dataStart : 0));
    // Consumes one bit without using it; the first box code begins right after.
    hbr_read(commands, 1);

    const uint8_t thresholdA = message[1], thresholdB = message[2];
    const Walk walk(rect);
    // From here to the colour pair, values last for this message alone, so a copy of the previous
    // box and DCT prediction start afresh. The fill colour and the white pixel live in the state
    // and carry over.
    bool havePrevious = false;
    Source previous;
    uint64_t previousIndex = 0;
    uint32_t previousLeft = 0, previousTop = 0;
    decoded_tile previousDecoded{};
    tile_coefficients previousStored{};
    uint8_t previousThreshold = 0;
    command_tile_ref previousDctTile;
    uint32_t pairOne = 0, pairZero = 0;

    for (uint64_t next = 0; next < walk.count;) {
        const uint32_t code = hbr_read(commands, 3);
        // A run past the rectangle is cut to it.
        const uint64_t run =
            std::min<uint64_t>(decode_num_boxes_for_command(commands), walk.count - next);
        // A run repeats the code, not the contents: codes that take data read it again for each
        // box.
        for (uint64_t i = 0; i < run; ++i, ++next) {
            const uint32_t column = uint32_t(next % walk.columns);
            const uint32_t row = uint32_t(next / walk.columns);
            const uint64_t index = map_index(dec, rect, column, row, true);
            const uint32_t left = rect.x + 8 * column;
            const uint32_t top = rect.y + 8 * row;
            map_tile& tile = dec->tile_map[index];
            Source source;
            switch (code) {
                case 0:
                    // One white pixel is made on first use and then shared by the white boxes.
                    if (!s.white_pixel.cmd) s.white_pixel = create_colour_pixel(g, kWhiteYcc);
                    source = {s.white_pixel, true};
                    break;
                case 1:
                    // Without a box before it there is nothing to copy, and the rest of the
                    // message is dropped.
                    if (!havePrevious) return;
                    source = previous;
                    // Type 1 follows this index and position when it has to copy the source box
                    // again.
                    tile.source_tile_index = int32_t(previousIndex);
                    tile.source_x = uint16_t(previousLeft);
                    tile.source_y = uint16_t(previousTop);
                    break;
                case 2: {
                    // Keeps index - tiles_x from going below zero in the top row of the frame.
                    check_dec(dec, rect.y / 8 + row > 0, "rect_box_top + box_y > 0", __LINE__);
                    const box_source& above = s.box_sources[index - dec->tiles_x];
                    if (above.dest_x != left || above.dest_y != top - 8) {
                        VncCodecLog(kVncLogWarning,
                                    "Warning: source tile is offset - expecting %u, %u, got %u, %u",
                                    left, top - 8, unsigned(above.dest_x), unsigned(above.dest_y));
                    }
                    source = above.cmd ? recorded_source(above)
                                       : Source{create_colour_pixel(g, kMissingSourceYcc), true};
                    tile.source_tile_index = int32_t(index - dec->tiles_x);
                    tile.source_x = uint16_t(left);
                    tile.source_y = uint16_t(top - 8);
                    break;
                }
                case 3:
                    source.ref = reserve_tile(g);
                    fill_2_colour_ycbcr(data, source.ref, kWhiteYcc, kBlackYcc);
                    break;
                case 4:
                    // 0 reads a new fill colour, 1 repeats the last one, 2 reads a new colour pair
                    // and a pattern, and 3 reads a pattern for the current pair.
                    switch (hbr_read(data, 2)) {
                        case 0:
                            s.last_fill_colour_pixel = create_colour_pixel(g, read_ycc20(data));
                            source = {s.last_fill_colour_pixel, true};
                            break;
                        case 1:
                            if (!s.last_fill_colour_pixel.cmd) {
                                fail_dec(dec, "cmd_gen_state->last_fill_colour_pixel.cmd != NULL",
                                         __LINE__,
                                         " Must have already decoded a fill colour before we can "
                                         "reuse it\n");
                            }
                            source = {s.last_fill_colour_pixel, true};
                            break;
                        case 2:
                            pairOne = read_ycc20(data);
                            pairZero = read_ycc20(data);
                            // The pattern follows a new pair just as it does a kept one.
                            [[fallthrough]];
                        default:
                            source.ref = reserve_tile(g);
                            fill_2_colour_ycbcr(data, source.ref, pairOne, pairZero);
                            break;
                    }
                    break;
                case 5: {
                    // decode_new_idct_coefficients writes nonzero values alone, so old ones would
                    // otherwise remain.
                    std::memset(&tile.coefficients, 0, sizeof tile.coefficients);
                    uint8_t threshold;
                    if (hbr_read_bit(data)) {
                        // A repeat before the first new DCT box of the message draws the all-zero
                        // coefficients once; further repeats share that tile.
                        if (!previousDctTile.cmd) {
                            previousDctTile = reserve_tile(g);
                            perform_idct_to_tile(dec, previousDctTile, &previousDecoded);
                        }
                        tile.coefficients = previousStored;
                        threshold = previousThreshold;
                    } else {
                        // A copy is needed because the decoder clears its output before it reads
                        // the prediction.
                        const decoded_tile prior = previousDecoded;
                        threshold =
                            decode_new_idct_coefficients(data, &previousDecoded, &tile.coefficients,
                                                         &prior, thresholdA, thresholdB);
                        previousStored = tile.coefficients;
                        previousThreshold = threshold;
                        previousDctTile = reserve_tile(g);
                        perform_idct_to_tile(dec, previousDctTile, &previousDecoded);
                    }
                    source.ref = previousDctTile;
                    // What type 1 needs to refine this box: the threshold picks its bit counts,
                    // and chroma holds just the DC value so far.
                    tile.luma_threshold = threshold;
                    tile.num_cb_coeffs = 1;
                    tile.num_cr_coeffs = 1;
                    // A negative index tells type 1 that this box has no source to copy.
                    tile.source_tile_index = -1;
                    tile.source_tile_fb_offset = kMapTileNoSource;
                    break;
                }
                case 6:
                    source.ref = tile_from_tile_cache(hbr_read(data, 16), g);
                    break;
                default: {
                    uint32_t cacheIndex = dec->last_cache_tile_read + 1;
                    // Goes back to 1, as slot 0 is reserved.
                    if (cacheIndex >= TILE_CACHE_SIZE) cacheIndex = 1;
                    source.ref = tile_from_tile_cache(cacheIndex, g);
                    break;
                }
            }
            emit_tile_rect(g, index, left, top, source);
            // Done after the source is settled, and for all codes, so boxes of one message share a
            // number.
            tile.generation = int32_t(generation);
            havePrevious = true;
            previous = source;
            previousIndex = index;
            previousLeft = left;
            previousTop = top;
        }
    }
}

void decode_type1(Generator& g, const adaptive_rect& rect, const uint8_t* message,
                  uint32_t length) {
    adaptive_decoder* dec = g.dec;
    auto& s = *g.state;
    check_dec(dec, length > 3, "msg_len > 3", __LINE__);
    // The three header bytes are the type, the Cr count and the Cb count. Decoding a refined box
    // checks both counts against the room in the stored form.
    const uint32_t crCount = std::min<uint32_t>(message[1], 64);
    const uint32_t cbCount = std::min<uint32_t>(message[2], 64);
    hbr r = hbr_init(dec, message + 3, int32_t(length - 3));
    const Walk walk(rect);
    for (uint64_t next = 0; next < walk.count; ++next) {
        const uint32_t column = uint32_t(next % walk.columns);
        const uint32_t row = uint32_t(next / walk.columns);
        const uint64_t index = map_index(dec, rect, column, row, false);
        const uint32_t left = rect.x + 8 * column;
        const uint32_t top = rect.y + 8 * row;
        const map_tile& tile = dec->tile_map[index];
        // There are no run lengths here: each box has its own 2-bit code, with its contents right
        // behind it in the same stream. Code 0 leaves the box as it is and adds no quad.
        switch (hbr_read(r, 2)) {
            case 0:
                break;
            case 1: {
                tile_coefficients refined;
                // The refined values go into the tile cache; the map keeps the ones from type 0.
                decode_refined_tile_dct_coefficients(&refined, &tile, r, dec, crCount, cbCount);
                decoded_tile decoded;
                copy_tile_coeffs_to_decoded(&decoded, &refined);
                const command_tile_ref target = reserve_tile(g);
                perform_idct_to_tile(dec, target, &decoded);
                emit_tile_rect(g, index, left, top, {target, false});
                uint32_t cacheIndex = dec->last_cache_tile_written + 1;
                // Slots are written in rotation from 1 to TILE_CACHE_SIZE - 1, overwriting the
                // oldest after a full round.
                if (cacheIndex > TILE_CACHE_SIZE - 1) cacheIndex = 1;
                dec->tile_cache.store(cacheIndex, refined);
                dec->last_cache_tile_written = cacheIndex;
                const tile_cache_cmd_ref ref{cacheIndex, target.x, target.y, target.cmd};
                // A reused slot may still be listed with its earlier picture. Updating the entry
                // makes later reads of the slot find the new tile.
                genc_lpht_insert_or_update_item(&s.tile_table, &ref);
                break;
            }
            case 2: {
                if (tile.source_tile_index <= -1) break;
                check_dec(dec, uint32_t(tile.source_tile_index) < dec->tiles,
                          "source_tile_index < dec->tiles", __LINE__);
                // Different numbers mean that one of the two boxes was redrawn by a later message
                // without the other, so the copy is skipped.
                if (dec->tile_map[uint32_t(tile.source_tile_index)].generation != tile.generation) {
                    break;
                }
                const box_source& record = s.box_sources[uint32_t(tile.source_tile_index)];
                // If the source's pixels are known from a command, the box uses them directly and
                // needs no frame buffer copy.
                if (record.cmd) {
                    emit_tile_rect(g, index, left, top, recorded_source(record));
                    break;
                }
                // Copy the source box out of the current frame buffer into a free slot of
                // the copy command, then map that slot onto the box.
                VncRectRenderingCommand* copy = g.accumulator.framebufferCopyCommand();
                check_dec(dec, copy != nullptr, "framebuffer_copy_cmd != NULL", __LINE__);
                append_quad(g, copy, s.copy_x, s.copy_y, tile.source_x, tile.source_y, 8, 8, 8, 8);
                emit_tile_rect(g, index, left, top, {{copy, s.copy_x, s.copy_y}, false});
                // Moves on after both quads have used the slot. Rows are filled from left to
                // right, and y wraps at the same width as x.
                s.copy_x = uint16_t(s.copy_x + 8);
                if (s.copy_x >= kFramebufferCopyWidth) {
                    s.copy_x = 0;
                    s.copy_y = uint16_t((s.copy_y + 8) % kFramebufferCopyWidth);
                }
                break;
            }
            default: {
                const uint32_t cacheIndex =
                    hbr_read_bit(r) ? dec->last_cache_tile_read + 1 : hbr_read(r, 16);
                emit_tile_rect(g, index, left, top, {tile_from_tile_cache(cacheIndex, g), false});
                break;
            }
        }
    }
}

}  // namespace

adaptive_decoder_command_generator_state::adaptive_decoder_command_generator_state(uint32_t tiles)
    : box_sources(tiles) {
    // The callbacks above give the table its rules: the index as key, and index 0 for a free slot.
    genc_linear_probing_hash_table_init(&tile_table, genc_uint32_key_hash,
                                        tile_cache_cmd_ref_get_key, genc_uint32_keys_equal,
                                        tile_cache_cmd_ref_is_empty, tile_cache_cmd_ref_clear,
                                        realloc_fn, nullptr, sizeof(tile_cache_cmd_ref), 256);
}

adaptive_decoder_command_generator_state::~adaptive_decoder_command_generator_state() {
    genc_lpht_destroy(&tile_table);
}

void adaptive_decode_commands(adaptive_decoder* dec,
                              adaptive_decoder_command_generator_state* state,
                              VncRectRenderingCommandAccumulator& accumulator,
                              const adaptive_rect& rect, const uint8_t* message, uint32_t length) {
    // The frame buffer may have grown since the state was made.
    if (state->box_sources.size() < dec->tiles) state->box_sources.resize(dec->tiles);
    Generator g{dec, state, accumulator};
    if (length == 0) return;
    switch (message[0]) {
        case 2:
            // Takes neither the rectangle nor the generator, so it adds no quads here.
            adaptive_decode_type2(dec, message, length);
            break;
        case 1:
            decode_type1(g, rect, message, length);
            break;
        case 0:
            decode_type0(g, rect, message, length);
            break;
        default:
            VncCodecLog(kVncLogWarning, "Invalid adaptive encoding message type %u", message[0]);
            fail_dec(dec, "type <= 2", __LINE__, " type = %u\n", message[0]);
    }
}

}  // namespace velmora
