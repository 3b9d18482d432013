// The two forms of a tile's coefficients: the stored form (8-bit, zig-zag order, as in the
// tile cache and the tile map) and the working form (16-bit, natural order, as the inverse
// transform takes it).
#pragma once

#include <array>
#include <cstdint>

#include "tests/support/adaptive/AdaptiveTables.h"

namespace adaptivetest {

struct StoredCoefficients {
    std::array<int8_t, 64> y{};
    std::array<int8_t, kMaxCoeffsCb> cb{};
    std::array<int8_t, kMaxCoeffsCr> cr{};
    bool operator==(const StoredCoefficients&) const = default;
};

struct WorkingCoefficients {
    std::array<int16_t, 64> y{};
    std::array<int16_t, 64> cb{};
    std::array<int16_t, 64> cr{};
    bool operator==(const WorkingCoefficients&) const = default;
};

// Stored → working: each value sign-extended to the natural index of its position.
inline WorkingCoefficients expand(const StoredCoefficients& s) {
    WorkingCoefficients w;
    const auto& zz = zigzagOrder();
    for (int i = 0; i < 64; ++i) w.y[zz[i]] = s.y[i];
    for (int i = 0; i < kMaxCoeffsCb; ++i) w.cb[zz[i]] = s.cb[i];
    for (int i = 0; i < kMaxCoeffsCr; ++i) w.cr[zz[i]] = s.cr[i];
    return w;
}

inline int8_t keep8(int v) {
    return static_cast<int8_t>(static_cast<uint8_t>(v & 0xFF));
}
inline int16_t keep16(int v) {
    return static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF));
}

}  // namespace adaptivetest
