// A shared library loaded when first needed rather than with the program: a large library
// that few runs use (the journal reader's, HTTP fetches', cryptography's) costs every process
// milliseconds of start-up when linked. The library stays loaded for the rest of the
// process, so the functions bound from it stay valid.
#pragma once

#include <string>
#include <type_traits>

namespace platform {

class DynamicLibrary {
  public:
    // Loads `soname` (e.g. "libsystemd.so.0"); isOpen() tells whether that worked.
    explicit DynamicLibrary(const char* soname);

    bool isOpen() const { return handle_ != nullptr; }
    // Why the library or the last missing function could not be found.
    const std::string& error() const { return error_; }

    // Sets `function` to the library's function `name`, typed as the pointer it fills;
    // null and false when it is missing. allBound() then answers false.
    template <typename Function>
    bool bind(Function*& function, const char* name) {
        static_assert(std::is_function_v<Function>);
        function = reinterpret_cast<Function*>(find(name));
        return function != nullptr;
    }
    // Whether the library loaded and every bind found its function.
    bool allBound() const { return handle_ != nullptr && missing_ == 0; }

  private:
    void* find(const char* name);

    void* handle_ = nullptr;
    int missing_ = 0;
    std::string error_;
};

}  // namespace platform
