// Debian's libvncclient as the reference decoder: it connects to a blind player of the
// recording, asks for the same pixel format as the recording's client did, and handles
// server messages until the stream ends, counting the pixels of every rectangle it decoded.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velmora::bench {

struct PlaybackResult {
    bool ok = false;
    uint64_t pixels = 0;  // of the rectangles the decoder reported
    uint64_t rects = 0;
    double seconds = 0;     // from the end of the handshake to the end of the stream
    uint64_t reads = 0;     // read calls of the client (SystemCounts)
    uint64_t sleeps = 0;    // times a thread of the client went to sleep
    double cpuSeconds = 0;  // processor time of the client's threads
    std::string error;
    // The screen at the end, when asked for: 0x00RRGGBB a pixel, each channel cut to the
    // stream's own depth (5 bits for thousands), so that two decoders' screens compare.
    std::vector<uint32_t> screen;
};

// `bitsPerPixel` 32 (millions: 0xRRGGBB words) or 16 (thousands: x-5-5-5).
PlaybackResult playWithLibvncclient(std::span<const uint8_t> recording, uint32_t bitsPerPixel,
                                    bool keepScreen = false);

// The limit of every client: a plain loop of 1 MiB reads of the same player's stream.
PlaybackResult playWithBareReads(std::span<const uint8_t> recording);

}  // namespace velmora::bench
