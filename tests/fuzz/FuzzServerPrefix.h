// The server's side of a well-formed handshake up to the connected state, for harnesses
// whose own bytes start after ServerInit.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tests/fuzz/FuzzInput.h"

namespace fuzz {

enum class FuzzServerKind : uint8_t {
    Plain38 = 0,         // RFB 3.8, None
    AppleExtras = 1,     // RFB 3.889 with the screen-sharing extras (no ServerInit block)
    AppleSelection = 2,  // RFB 3.889 with session selection: ServerInit carries Apple's block
};

// Version, the security type None, a good SecurityResult and ServerInit with the given
// pixel format (16 bytes as on the wire) and the desktop name "fuzz".
inline std::vector<uint8_t> connectedServerPrefix(FuzzServerKind kind, uint16_t width,
                                                  uint16_t height,
                                                  std::span<const uint8_t, 16> pixelFormat) {
    std::vector<uint8_t> out;
    const std::string version = kind == FuzzServerKind::Plain38 ? "RFB 003.008\n" : "RFB 003.889\n";
    out.insert(out.end(), version.begin(), version.end());
    putU8(out, 1);  // one security type: None
    putU8(out, 1);
    putU32(out, 0);  // SecurityResult OK
    putU16(out, width);
    putU16(out, height);
    putBytes(out, pixelFormat);
    const std::string name = "fuzz";
    if (kind == FuzzServerKind::AppleSelection) {
        putU32(out, uint32_t(22 + name.size()));
        const uint8_t prefix[6] = {0, 0, 0, 0, 0, 2};  // login-session flags 2: no selection
        putBytes(out, prefix);
        putU32(out, 0xFFFFFFFF);  // every feature bit
        putU32(out, 0xFFFFFFFF);
        putU32(out, 0);
        putU32(out, 0);
    } else {
        putU32(out, uint32_t(name.size()));
    }
    out.insert(out.end(), name.begin(), name.end());
    return out;
}

}  // namespace fuzz
