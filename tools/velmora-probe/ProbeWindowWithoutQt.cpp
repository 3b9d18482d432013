// velmora-probe built without the Qt parts: no window.
#include "ProbeWindow.h"

std::unique_ptr<ProbeWindow> ProbeWindow::create(int&, char**, const std::string&, CursorHandler,
                                                 std::string& problem) {
    problem =
        "--show needs a build with the Qt parts (cmake -DTEVALO_BUILD_APP=ON); without a window, "
        "--dump-fb FILE.ppm writes the screen to a file";
    return nullptr;
}
