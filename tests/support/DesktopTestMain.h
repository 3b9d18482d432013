// Tests that run windows on a desktop of their own link DesktopTestMain.cpp as their main:
// Xvfb with openbox for the whole run, one QApplication on it.
#pragma once

#include <chrono>
#include <functional>

#include "tests/support/PeerProcess.h"
#include "tests/support/PeerReadyLimit.h"

namespace testsupport {

// The run's desktop, while the tests run.
extern XvfbPeer* desktop;

// Runs the event loop until `condition` holds or `limit` passes; whether it held.
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds limit = kPeerReadyLimit);

}  // namespace testsupport
