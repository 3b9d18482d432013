// The attributes of one transferred item as an item description carries them. Times are
// seconds since 1904-01-01 00:00:00 UTC.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>

namespace velmora {

// The extended attribute that keeps an item's Finder information on disk.
inline constexpr char kVncFinderInfoAttribute[] = "com.apple.FinderInfo";

// Seconds between 1904-01-01 and 1970-01-01.
inline constexpr int64_t kVncFileTransferEpochOffset = 2082844800;

struct VncFileTransferAttributes {
    uint32_t creationTime = 0;
    uint32_t modificationTime = 0;
    uint32_t statusChangeTime = 0;
    uint32_t accessTime = 0;
    uint16_t mode = 0;
    std::array<uint8_t, 32> finderInfo{};

    friend bool operator==(const VncFileTransferAttributes&,
                           const VncFileTransferAttributes&) = default;
};

// Unix seconds as seconds since 1904, clamped to what 32 bits hold.
inline uint32_t VncFileTransferTimeFromUnix(int64_t unixSeconds) {
    const int64_t since1904 = unixSeconds + kVncFileTransferEpochOffset;
    if (since1904 < 0) return 0;
    if (since1904 > int64_t(UINT32_MAX)) return UINT32_MAX;
    return static_cast<uint32_t>(since1904);
}

inline int64_t VncUnixTimeFromFileTransferTime(uint32_t since1904) {
    return int64_t(since1904) - kVncFileTransferEpochOffset;
}

}  // namespace velmora
