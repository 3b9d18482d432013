/*
 * Opens a library with all its symbols resolved at once and kept out of the global scope, then
 * looks functions up by name, counting misses for allBound().
 */
#include "platform/library/DynamicLibrary.h"

#include <dlfcn.h>

namespace platform {

DynamicLibrary::DynamicLibrary(const char* soname)
    : handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) {
        const char* reason = dlerror();
        error_ = reason ? reason : soname;
    }
}

void* DynamicLibrary::find(const char* name) {
    if (!handle_) return nullptr;
    void* symbol = dlsym(handle_, name);
    if (!symbol) {
        ++missing_;
        error_ = std::string(name) + " is missing";
    }
    return symbol;
}

}  // namespace platform
