// Apple's display-information records: the desktop header and one entry per display of the
// pseudo-encodings 1101 (VncAppleDesktopInfo, VncAppleDisplayInfo) and 1105
// (VncAppleDesktopInfo2, VncAppleDisplayInfo2). The readers take the big-endian bytes of
// the wire and answer the record in host order; the caller has checked the length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "velmora/codecs/VncPixelFormat.h"

namespace velmora {

// 1101: 10 bytes, followed by display_count entries of 28 bytes.
struct VncAppleDesktopInfo {
    static constexpr size_t kWireSize = 10;
    uint16_t width = 0;  // desktop, in pixels
    uint16_t height = 0;
    uint32_t reserved = 0;  // converted, not used
    uint16_t display_count = 0;
};

struct VncAppleDisplayInfo {
    static constexpr size_t kWireSize = 28;
    uint32_t display_id = 0;
    int16_t px_width = 0;
    int16_t px_height = 0;
    uint32_t flags = 0;               // converted, not interpreted
    uint8_t current_format[16] = {};  // left in wire order, not interpreted
};

// 1105: 20 bytes, followed by display_count entries of 56 bytes.
struct VncAppleDesktopInfo2 {
    static constexpr size_t kWireSize = 20;
    uint16_t reserved0 = 0;  // the words marked reserved are converted, not used
    uint16_t reserved1 = 0;
    uint16_t reserved2 = 0;
    uint16_t width = 0;  // desktop, in pixels
    uint16_t height = 0;
    uint32_t reserved3 = 0;
    uint32_t reserved4 = 0;
    uint16_t display_count = 0;
};

struct VncAppleDisplayInfo2 {
    static constexpr size_t kWireSize = 56;
    double px_per_pt = 0;     // pixels per point of the display
    double viewer_scale = 0;  // the scale at which the server shows it
    uint32_t display_id = 0;
    int16_t pt_top = 0;  // bounds in points
    int16_t pt_left = 0;
    int16_t pt_bottom = 0;
    int16_t pt_right = 0;
    int16_t px_top = 0;  // bounds in pixels
    int16_t px_left = 0;
    int16_t px_bottom = 0;
    int16_t px_right = 0;
    uint32_t flags = 0;               // converted, not interpreted
    vnc_pixel_format current_format;  // only its three maxima are converted
};

VncAppleDesktopInfo VncAppleDesktopInfoBigToHost(std::span<const uint8_t, 10> wire);
VncAppleDisplayInfo VncAppleDisplayInfoBigToHost(std::span<const uint8_t, 28> wire);
VncAppleDesktopInfo2 VncAppleDesktopInfo2BigToHost(std::span<const uint8_t, 20> wire);
VncAppleDisplayInfo2 VncAppleDisplayInfo2BigToHost(std::span<const uint8_t, 56> wire);

}  // namespace velmora
