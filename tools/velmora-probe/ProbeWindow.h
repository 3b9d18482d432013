// The window of velmora-probe --show: the application's session view (the library's screen
// view inside it) on the probe's session, in a Qt application whose event loop runs the main
// queue. Mouse, wheel and keys typed into the window go to the remote computer. Built only
// with the Qt parts (TEVALO_BUILD_APP), as a module that create() loads; without it create()
// explains that --show is not available.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velmora/render/VncGeometry.h"
#include "velmora/render/VncImage.h"
#include "velmora/render/VncQuartzTiledLayerRenderer.h"

namespace velmora {
class VncClient;
}

class ProbeWindow {
  public:
    using CursorHandler =
        std::function<void(const velmora::VncImage& image, const velmora::VncPixelPoint& hotSpot)>;

    // Creates the Qt application (which takes Qt's own options out of argc/argv) and makes its
    // loop the main queue: call before anything uses the main queue. Null, with `problem`
    // set, when there is no graphical display or no Qt in this build.
    static std::unique_ptr<ProbeWindow> create(int& argc, char** argv, const std::string& title,
                                               CursorHandler onCursor, std::string& problem);
    virtual ~ProbeWindow() = default;

    // The view's renderer: the session's rendering delegate.
    virtual std::shared_ptr<velmora::VncQuartzTiledLayerRenderer> renderer() const = 0;
    // The session that receives the window's input.
    virtual void setClient(std::shared_ptr<velmora::VncClient> client) = 0;
    // Shows the window and runs the loop until the window is closed, `ended` holds or
    // `seconds` have passed. Answers whether `ended` held.
    virtual bool run(std::optional<double> seconds, std::function<bool()> ended) = 0;
    // Runs the loop until the main-queue work queued so far has run (at most 5 s).
    virtual void drain() = 0;
};

// The module beside the probe that holds the window, and what it exports: create() without
// the loading (null, with `problem` set, when there is no graphical display).
inline constexpr char kProbeWindowModule[] = "velmora-probe-window.so";
inline constexpr char kProbeWindowFactory[] = "velmoraProbeWindowCreate";
using ProbeWindowFactory = ProbeWindow* (*)(int& argc, char** argv, const std::string& title,
                                            ProbeWindow::CursorHandler onCursor,
                                            std::string& problem);
