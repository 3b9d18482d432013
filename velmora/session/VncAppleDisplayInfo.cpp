#include "velmora/session/VncAppleDisplayInfo.h"

#include <cstring>

#include "velmora/wire/VncProtocol.h"

namespace velmora {

namespace {

int16_t readS16(const uint8_t* p) {
    return static_cast<int16_t>(vncReadU16(p));
}

double readF64(const uint8_t* p) {
    const uint64_t bits = vncReadU64(p);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace

VncAppleDesktopInfo VncAppleDesktopInfoBigToHost(std::span<const uint8_t, 10> wire) {
    const uint8_t* p = wire.data();
    VncAppleDesktopInfo info;
    info.width = vncReadU16(p);
    info.height = vncReadU16(p + 2);
    info.reserved = vncReadU32(p + 4);
    info.display_count = vncReadU16(p + 8);
    return info;
}

VncAppleDisplayInfo VncAppleDisplayInfoBigToHost(std::span<const uint8_t, 28> wire) {
    const uint8_t* p = wire.data();
    VncAppleDisplayInfo info;
    info.display_id = vncReadU32(p);
    info.px_width = readS16(p + 4);
    info.px_height = readS16(p + 6);
    info.flags = vncReadU32(p + 8);
    std::memcpy(info.current_format, p + 12, sizeof info.current_format);
    return info;
}

VncAppleDesktopInfo2 VncAppleDesktopInfo2BigToHost(std::span<const uint8_t, 20> wire) {
    const uint8_t* p = wire.data();
    VncAppleDesktopInfo2 info;
    info.reserved0 = vncReadU16(p);
    info.reserved1 = vncReadU16(p + 2);
    info.reserved2 = vncReadU16(p + 4);
    info.width = vncReadU16(p + 6);
    info.height = vncReadU16(p + 8);
    info.reserved3 = vncReadU32(p + 10);
    info.reserved4 = vncReadU32(p + 14);
    info.display_count = vncReadU16(p + 18);
    return info;
}

VncAppleDisplayInfo2 VncAppleDisplayInfo2BigToHost(std::span<const uint8_t, 56> wire) {
    const uint8_t* p = wire.data();
    VncAppleDisplayInfo2 info;
    info.px_per_pt = readF64(p);
    info.viewer_scale = readF64(p + 8);
    info.display_id = vncReadU32(p + 16);
    info.pt_top = readS16(p + 20);
    info.pt_left = readS16(p + 22);
    info.pt_bottom = readS16(p + 24);
    info.pt_right = readS16(p + 26);
    info.px_top = readS16(p + 28);
    info.px_left = readS16(p + 30);
    info.px_bottom = readS16(p + 32);
    info.px_right = readS16(p + 34);
    info.flags = vncReadU32(p + 36);
    const uint8_t* f = p + 40;
    vnc_pixel_format& pf = info.current_format;
    pf.bits_per_pixel = f[0];
    pf.depth = f[1];
    pf.big_endian = f[2];
    pf.true_color = f[3];
    pf.red_max = vncReadU16(f + 4);
    pf.green_max = vncReadU16(f + 6);
    pf.blue_max = vncReadU16(f + 8);
    pf.red_shift = f[10];
    pf.green_shift = f[11];
    pf.blue_shift = f[12];
    return info;
}

}  // namespace velmora
