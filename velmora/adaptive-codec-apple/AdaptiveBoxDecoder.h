// Pieces of the box decoder that the command generator shares: the run lengths of the
// command area and the colours of the data area.
#pragma once

#include <cstdint>

#include "velmora/adaptive-codec-apple/AdaptiveBitReader.h"

namespace velmora {

// The run length that follows a 3-bit box code: 1 to 4,194,320.
uint32_t decode_num_boxes_for_command(hbr& r);

// A colour of 20 bits (Y 8, Cb 6, Cr 6) packed as Y | Cb << 8 | Cr << 16, each chroma value
// widened to 8 bits.
uint32_t read_ycc20(hbr& r);
// The same colour as one 32-bit pixel (B, G, R, 255 in memory).
uint32_t read_ycc20_as_rgb(hbr& r);
uint32_t ycc_to_rgb_pixel(uint32_t ycc);

}  // namespace velmora
