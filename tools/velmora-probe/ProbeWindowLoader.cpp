// The window of --show lives in a module of its own next to the probe (built with the Qt
// parts): loading Qt and the application's libraries costs every run some 40 ms before
// main(), and only --show needs them.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#include "ProbeWindow.h"

namespace {

// The folder of this executable, or "" when it cannot be found.
std::string executableFolder() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    const std::string exe(path, static_cast<size_t>(n));
    const auto slash = exe.rfind('/');
    return slash == std::string::npos ? "" : exe.substr(0, slash);
}

}  // namespace

std::unique_ptr<ProbeWindow> ProbeWindow::create(int& argc, char** argv, const std::string& title,
                                                 CursorHandler onCursor, std::string& problem) {
    const std::string path = executableFolder() + "/" + kProbeWindowModule;
    if (::access(path.c_str(), F_OK) != 0) {
        problem = "--show needs its window, " + path +
                  ", which builds with the Qt parts (cmake -DTEVALO_BUILD_APP=ON); without a "
                  "window, --dump-fb FILE.ppm writes the screen to a file";
        return nullptr;
    }
    // Never closed: the window's code runs until the probe exits.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    const auto make =
        module ? reinterpret_cast<ProbeWindowFactory>(::dlsym(module, kProbeWindowFactory))
               : nullptr;
    if (!make) {
        const char* why = ::dlerror();
        problem = "--show: cannot load " + path + ": " + (why ? why : "no window in it");
        return nullptr;
    }
    return std::unique_ptr<ProbeWindow>(make(argc, argv, title, std::move(onCursor), problem));
}
