// Byte builders for writing RFB messages in tests: big-endian integers, text, and
// concatenation, so scripts read like the protocol tables.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace testsupport {

using Bytes = std::vector<uint8_t>;

inline Bytes be16(uint16_t v) {
    return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
inline Bytes be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
inline Bytes be64(uint64_t v) {
    Bytes out = be32(static_cast<uint32_t>(v >> 32));
    Bytes low = be32(static_cast<uint32_t>(v));
    out.insert(out.end(), low.begin(), low.end());
    return out;
}
inline Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
inline Bytes zeros(size_t n) {
    return Bytes(n, 0);
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Tight's compact length: 7 bits a byte, the third byte taking 8.
inline Bytes compactLength(uint32_t length) {
    Bytes out{uint8_t(length & 0x7F)};
    if (length > 0x7F) {
        out.back() |= 0x80;
        out.push_back(uint8_t(length >> 7 & 0x7F));
        if (length > 0x3FFF) {
            out.back() |= 0x80;
            out.push_back(uint8_t(length >> 14));
        }
    }
    return out;
}

inline uint16_t readBe16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(b.at(at) << 8 | b.at(at + 1));
}
inline uint32_t readBe32(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b.at(at)) << 24 | static_cast<uint32_t>(b.at(at + 1)) << 16 |
           static_cast<uint32_t>(b.at(at + 2)) << 8 | b.at(at + 3);
}

// The 16-byte PIXEL_FORMAT of a server frame buffer: 32 bpp, depth 24, little-endian,
// true colour, 8 bits per channel at 16/8/0.
inline Bytes pixelFormat32() {
    return cat({{32, 24, 0, 1}, be16(255), be16(255), be16(255), {16, 8, 0}, zeros(3)});
}

}  // namespace testsupport
