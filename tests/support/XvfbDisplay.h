// A private X server for desktop tests: Xvfb on a free display with the openbox window
// manager, both stopped by the destructor. Tests that use it carry the CTest resource lock
// "xserver".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/PeerProcess.h"

namespace testsupport {

class XvfbDisplay {
  public:
    // `screen` is Xvfb's "WIDTHxHEIGHTxDEPTH".
    explicit XvfbDisplay(const std::string& screen = "1280x800x24");
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // -1 when Xvfb did not start.
    int display() const { return display_; }
    // ":N".
    std::string name() const { return ":" + std::to_string(display_); }
    // A private folder for the session (HOME of openbox, a runtime folder for clients).
    const std::string& folder() const { return folder_.path(); }
    // Waits (up to 10 s) until openbox manages the display; a window mapped before that
    // may stay unmanaged.
    bool windowManagerReady() const;
    // Runs `command` under sh on the display; answers its exit status (-1 when it hung).
    int run(const std::string& command) const;
    // Writes the whole screen as a PNG (xwd and ImageMagick's convert); true on success.
    bool screenshot(const std::string& pngPath) const;

  private:
    TemporaryFolder folder_;
    std::unique_ptr<PeerProcess> xvfb_;
    std::unique_ptr<PeerProcess> openbox_;
    int display_ = -1;
};

}  // namespace testsupport
