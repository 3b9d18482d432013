// The window of --show lives in a module of its own next to the probe (built with the Qt
// parts): loading Qt and the application's libraries costs every run some 40 ms before
// main(), and only --show needs them.
#include <unistd.h>

#include "ProbeWindow.h"
#include "platform/files/StandardPaths.h"
#include "platform/library/DynamicLibrary.h"

std::unique_ptr<ProbeWindow> ProbeWindow::create(int& argc, char** argv, const std::string& title,
                                                 CursorHandler onCursor, std::string& problem) {
    const std::string path = platform::executableDirectory() + "/" + kProbeWindowModule;
    if (::access(path.c_str(), F_OK) != 0) {
        problem = "--show needs its window, " + path +
                  ", which builds with the Qt parts (cmake -DTEVALO_BUILD_APP=ON); without a "
                  "window, --dump-fb FILE.ppm writes the screen to a file";
        return nullptr;
    }
    // Stays loaded: the window's code runs until the probe exits.
    platform::DynamicLibrary module(path.c_str());
    std::remove_pointer_t<ProbeWindowFactory>* make = nullptr;
    if (!module.bind(make, kProbeWindowFactory)) {
        problem = "--show: cannot load " + path + ": " + module.error();
        return nullptr;
    }
    return std::unique_ptr<ProbeWindow>(make(argc, argv, title, std::move(onCursor), problem));
}
