// The library's session as the decoder under test: a VncClient with the real renderer and a
// headless host connects to a blind player of the recording and runs until the stream ends;
// the time runs from the end of the handshake (ServerInit read) until the session, the
// stream's end read and its last rectangle drawn, hands its host the screen, as
// libvncclient's runs from ServerInit to the failed read at the end. The counts of reads,
// sleeps and processor time take in the whole session, handshake and all.
#pragma once

#include <cstdint>
#include <span>

#include "bench/LibVncClientPlayback.h"

namespace velmora::bench {

// `bitsPerPixel` 32 (millions) or 16 (thousands). Needs a main dispatcher that runs by
// itself (a ThreadDispatcher). `pixels` and `rects` are left 0: the session does not count
// them; the recording does.
PlaybackResult playWithSession(std::span<const uint8_t> recording, uint32_t bitsPerPixel,
                               bool keepScreen = false);

}  // namespace velmora::bench
