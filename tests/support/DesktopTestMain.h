// Tests that run windows on a desktop of their own link DesktopTestMain.cpp as their main:
// Xvfb with openbox for the whole run, one QApplication on it.
#pragma once

#include "tests/support/PeerProcess.h"

namespace testsupport {

// The run's desktop, while the tests run.
extern XvfbPeer* desktop;

}  // namespace testsupport
