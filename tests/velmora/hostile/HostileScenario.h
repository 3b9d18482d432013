// Hostile servers: one scripted server per fault class that remote-desktop clients have
// shipped (rectangle bounds, zero-area rectangles, cut-text length + 1, cursor sizes,
// CopyRect sources, ZRLE and Tight palettes, Tight JPEG sizes, zlib bombs, TLS error paths,
// half-open and silent sockets) and per length field a server supplies to our own protocol
// code. Each scenario states how the session must end: a clean error code and state 11, or
// the hostile part skipped and the session going on.
//
// A scenario runs in a process of its own (velmora_hostile_scenario NAME, or a fork of
// velmora_hostile_scenario --each), so that its peak memory is the client's alone;
// HostileServerTests starts one --each for all of them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/ScriptedServer.h"
#include "velmora/session/VncClient.h"

namespace hostile {

struct HostileScenario {
    std::string name;
    // The server's side, from the version string on.
    std::function<void(testsupport::ScriptedServer&)> script;
    // The error codes that end the session cleanly (state 11). Empty: no error at all; the
    // hostile part is skipped, the session goes on to a Bell and ends when the server
    // closes (state 10).
    std::vector<int64_t> errors;
    // Client set-up before connecting (colour mode, session selection …); may be empty.
    std::function<void(velmora::VncClient&)> configure;
    // The security type the host answers with, and its credentials.
    uint64_t securityType = velmora::kVncSecurityTypeNone;
    // A scenario that waits out the reader's time-out takes that long; none takes longer.
    bool waitsForTimeout = false;
};

const std::vector<HostileScenario>& hostileScenarios();
const HostileScenario* findHostileScenario(const std::string& name);

// How a scenario's session ended, as velmora_hostile_scenario prints it.
struct HostileOutcome {
    bool ended = false;
    uint64_t state = 0;
    std::vector<int64_t> errors;  // every error the delegate heard, in order
    bool bell = false;
    double seconds = 0;
    uint64_t peakBytes = 0;  // live heap (sanitizer builds) or resident memory at its peak
    std::string serverFailure;
    std::string transcript;
};

// Runs the scenario in this process: the scripted server, a client with the library's
// renderer behind it, until the session has ended (at most `limitSeconds`).
HostileOutcome runHostileScenario(const HostileScenario& scenario, double limitSeconds);

}  // namespace hostile
