// The command generator of the adaptive DCT codec: decodes the same messages as the box
// decoder, but instead of pixels it fills planar Y/Cb/Cr tiles of command buffers and emits,
// for every box, a quad that maps a tile (or a single colour pixel) onto the box. A command
// renderer draws the queued commands itself.
#pragma once

#include <cstdint>
#include <vector>

#include "velmora/adaptive-codec-apple/AdaptiveDecoder.h"
#include "velmora/adaptive-codec-apple/GencLinearProbingHashTable.h"
#include "velmora/render/VncRectRenderingCommandAccumulator.h"

namespace velmora {

// A place in a command buffer: an 8×8 tile or a single pixel.
struct command_tile_ref {
    VncRectRenderingCommand* cmd = nullptr;
    uint16_t x = 0;
    uint16_t y = 0;
};

// An item of the tile table: a decoded cache tile. Key 0 marks an empty slot.
struct tile_cache_cmd_ref {
    uint32_t index;
    uint16_t x;
    uint16_t y;
    VncRectRenderingCommand* cmd;
};
static_assert(sizeof(tile_cache_cmd_ref) == 16);

// Where a box's pixels came from. The top bit of `source_y` marks a single colour pixel.
struct box_source {
    uint16_t dest_x;
    uint16_t dest_y;
    uint16_t source_x;
    uint16_t source_y;
    VncRectRenderingCommand* cmd;
};
static_assert(sizeof(box_source) == 16);

inline constexpr uint16_t kBoxSourceIsPixel = 0x8000;
inline constexpr uint32_t kCommandBufferSize = 512;  // pixels a side: 4,096 tiles
inline constexpr uint32_t kFramebufferCopyWidth = 2048;

struct adaptive_decoder_command_generator_state {
    command_tile_ref next_tile;  // the current command buffer and its next free tile
    command_tile_ref colour_pixel_tile;
    uint32_t next_colour_pixel = 64;  // of the colour-pixel tile; 64 = none left
    command_tile_ref white_pixel;
    command_tile_ref last_fill_colour_pixel;
    genc_linear_probing_hash_table tile_table{};
    std::vector<box_source> box_sources;  // one per frame-buffer box
    uint16_t copy_x = 0;                  // next free slot of the frame-buffer copy command
    uint16_t copy_y = 0;

    adaptive_decoder_command_generator_state(uint32_t tiles);
    ~adaptive_decoder_command_generator_state();
    adaptive_decoder_command_generator_state(const adaptive_decoder_command_generator_state&) =
        delete;
    adaptive_decoder_command_generator_state& operator=(
        const adaptive_decoder_command_generator_state&) = delete;
};

// Decodes one message (kind 0, 1 or 2) into commands of `accumulator`. Fails through
// fail_dec() like the box decoder.
void adaptive_decode_commands(adaptive_decoder* dec,
                              adaptive_decoder_command_generator_state* state,
                              VncRectRenderingCommandAccumulator& accumulator,
                              const adaptive_rect& rect, const uint8_t* message, uint32_t length);

}  // namespace velmora
