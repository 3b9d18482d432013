// How long any peer a test starts (a server, a daemon, a window manager, a helper command
// run against it) may take to become ready or to finish: generous, because a loaded
// two-core machine starts many at once. Its one sibling is peer_limit in
// scripts/peer-ready.sh, for the scripts that start peers.
#pragma once

#include <chrono>

namespace testsupport {

inline constexpr std::chrono::milliseconds kPeerReadyLimit = std::chrono::seconds(60);

}  // namespace testsupport
