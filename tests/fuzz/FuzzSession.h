// One whole session of the real VncClient against server bytes from the fuzzer: the bytes
// reach the session through FuzzTransport (in memory, no thread; replies are dropped), the
// session's own queue runs on the fuzzing thread (FuzzInlineQueue), which also runs the
// main queue and answers as the host does (authentication, session selection); the
// session is run to its end.
//
// The server closes once the session is quiet: it has read what there was, and nothing is
// left for the host to answer. Closing earlier would race the host's answers (an end seen
// before the host authenticates ends the session there).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "velmora/session/VncClient.h"

namespace velmora {
class VncQuartzTiledLayerRenderer;
}

namespace fuzz {

// The largest frame-buffer edge in the fuzz sessions: keeps every allocation well under
// the fuzzers' limit of 256 MiB, and each input's frame buffer (mapped, touched and
// unmapped anew by every input) small enough for a thousand inputs a second; two tiles a
// side still exercise the tile grid's edges.
inline constexpr int64_t kFuzzMaxFramebufferDimension = 512;

struct FuzzSessionOptions {
    // Asked for when the server offers it, or TLS; else the first type the server offers
    // of None, VNC, Apple DH and Apple DH guest.
    uint64_t securityType = velmora::kVncSecurityTypeNone;
    // The answer to Apple's session selection.
    bool shareSession = true;
    // A renderer (the library's, with a host that checks what it is told) behind the session,
    // refusing screens over kFuzzMaxFramebufferDimension: a session without one sizes its
    // codecs from any screen up to the library's limit.
    bool withRenderer = true;
    // Runs on the new client before it connects.
    std::function<void(velmora::VncClient&)> configure;
    // Runs once the client has its transport, before the first server byte is sent (what
    // it writes goes nowhere).
    std::function<void(velmora::VncClient&)> connected;
};

// Runs one session over `serverBytes` until it has ended, then closes it and waits until
// its queues are idle.
void runFuzzSession(std::span<const uint8_t> serverBytes, const FuzzSessionOptions& options);

}  // namespace fuzz
