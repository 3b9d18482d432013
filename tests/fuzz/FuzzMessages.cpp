// The server-message loop: after a fixed, well-formed handshake, the fuzzer's bytes are the
// server's messages in the connected state (updates with every encoding and
// pseudo-encoding, cut text, the Apple pasteboard, notices, display information, cursors,
// bell, file transfer), decoded by a real session into the library's renderer.
//
// Input: 21 option bytes, then the server's messages.
//   byte 0, bits 0-1  the server: 3.8; 3.889 with the screen-sharing extras; 3.889 with
//                     session selection and Apple's ServerInit block
//           bits 2-3  colour mode: millions, thousands, hundreds (3: millions)
//           bit 4     Apple adaptive encoding on
//           bit 5     Tight JPEG off
//   bytes 1-4         frame-buffer width and height (big-endian)
//   bytes 5-20        ServerInit's pixel format (the session keeps it when no format of
//                     the colour mode suits the renderer: hundreds of colours)
#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/FuzzServerPrefix.h"
#include "tests/fuzz/FuzzSession.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput input(data, size);
    const uint8_t flags = input.u8();
    const uint16_t width = input.u16();
    const uint16_t height = input.u16();
    uint8_t pixelFormat[16];
    for (uint8_t& byte : pixelFormat) byte = input.u8();
    static constexpr const char* kModes[] = {
        kVncColorModeMillionsOfColor, kVncColorModeThousandsOfColor, kVncColorModeHundredsOfColor,
        kVncColorModeMillionsOfColor};
    const auto server = static_cast<fuzz::FuzzServerKind>((flags & 3) % 3);

    std::vector<uint8_t> bytes = fuzz::connectedServerPrefix(server, width, height, pixelFormat);
    fuzz::putBytes(bytes, input.rest());

    fuzz::FuzzSessionOptions options;
    options.configure = [flags, server](VncClient& client) {
        client.setColorMode(kModes[(flags >> 2) & 3]);
        client.setUseAppleAdaptiveEncoding(flags & 0x10);
        client.setUseTightVncJPEGEncoding(!(flags & 0x20));
        client.setUseAppleSessionSelection(server == fuzz::FuzzServerKind::AppleSelection);
    };
    fuzz::runFuzzSession(bytes, options);
    return 0;
}
