// The outcome of a file operation: 0 on success, else the system's error number (errno).
#pragma once

#include <string>

namespace platform {

// The system's text for an error number ("No such file or directory").
std::string errorText(int error);

struct FileResult {
    int error = 0;

    bool ok() const { return error == 0; }
    explicit operator bool() const { return ok(); }
    std::string message() const { return errorText(error); }
};

}  // namespace platform
