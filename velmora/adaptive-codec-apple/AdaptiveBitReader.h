// The bit reader of the adaptive DCT messages: most significant bit first, bytes in stream
// order. Needing bits when the stream is exhausted fails the message; a read that finds
// only some of its bits at the very end takes zeros for the rest.
#pragma once

#include <cstdint>

#include "velmora/adaptive-codec-apple/AdaptiveDecoder.h"

namespace velmora {

struct hbr {
    uint32_t bits = 0;   // the next bits, the next one in the top place; zeros below `count`
    uint32_t count = 0;  // valid bits
    const uint8_t* cursor = nullptr;
    int32_t stream_bytes = 0;  // bytes still unread
    adaptive_decoder* dec = nullptr;
};

inline hbr hbr_init(adaptive_decoder* dec, const uint8_t* data, int32_t length) {
    hbr r;
    r.cursor = data;
    r.stream_bytes = length > 0 ? length : 0;
    r.dec = dec;
    return r;
}

inline void hbr_read_from_stream(hbr& r) {
    while (r.count <= 24 && r.stream_bytes > 0) {
        r.bits |= uint32_t(*r.cursor++) << (24 - r.count);
        r.count += 8;
        r.stream_bytes--;
    }
}

// Reads k bits (0 to 24).
inline uint32_t hbr_read(hbr& r, unsigned k) {
    if (k == 0) return 0;
    if (r.count < k) {
        check_dec(r.dec, r.stream_bytes > 0, "r->stream_bytes > 0", __LINE__);
        hbr_read_from_stream(r);
    }
    const uint32_t value = r.bits >> (32 - k);
    r.bits = k < 32 ? r.bits << k : 0;
    r.count = r.count > k ? r.count - k : 0;
    return value;
}

inline bool hbr_read_bit(hbr& r) {
    return hbr_read(r, 1) != 0;
}

// The next 6 bits without consuming them; zeros past the end of the stream.
inline uint32_t hbr_peek6(hbr& r) {
    if (r.count < 6) hbr_read_from_stream(r);
    return r.bits >> 26;
}

}  // namespace velmora
