// A local X display for end-to-end tests: Xvfb on a free display number with openbox as its
// window manager (needed to activate and resize windows as a user does). Both are killed by
// the destructor.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/PeerProcess.h"

class XvfbDisplay {
  public:
    explicit XvfbDisplay(const std::string& screen = "1280x800x24");
    int display() const { return display_; }
    const std::string& folder() const { return folder_.path(); }
    // Waits (up to 60 s) until openbox manages the display; false when it never does.
    bool waitForWindowManager() const;

  private:
    testsupport::TemporaryFolder folder_;
    std::unique_ptr<testsupport::PeerProcess> xvfb_;
    std::unique_ptr<testsupport::PeerProcess> openbox_;
    int display_ = -1;
};

// Runs `command` under sh with DISPLAY=:`display` (waiting up to `seconds`); answers its exit
// status, or -1 when it did not end in time.
int runOnDisplay(int display, const std::string& command, int seconds = 60);
// The standard output of `command` on `display`, or empty.
std::string outputOnDisplay(int display, const std::string& command, int seconds = 60);
