// The handshake and the security exchange as a whole: the server's bytes from its version
// string on (security types, the exchange of None, VNC, TLS or Apple Diffie-Hellman, the
// SecurityResult, ServerInit with Apple's block, session selection) into a real session.
//
// Input: one option byte, then the server's bytes.
//   bits 0-1  the security type asked for: None, VNC, Apple DH, Apple DH guest
//   bit 2     Apple session selection on
//   bit 3     the screen-sharing extras off
//   bit 4     answer the session selection with "a session of my own"
#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/FuzzSession.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput input(data, size);
    const uint8_t flags = input.u8();
    static constexpr uint64_t kTypes[] = {kVncSecurityTypeNone, kVncSecurityTypeVncPassword,
                                          kVncSecurityTypeAppleDH, kVncSecurityTypeAppleDHGuest};
    fuzz::FuzzSessionOptions options;
    options.securityType = kTypes[flags & 3];
    options.shareSession = !(flags & 0x10);
    options.configure = [flags](VncClient& client) {
        client.setUseAppleSessionSelection(flags & 0x04);
        client.setUseScreenSharingExtra(!(flags & 0x08));
    };
    fuzz::runFuzzSession(input.rest(), options);
    return 0;
}
