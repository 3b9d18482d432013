#include "platform/files/FileResult.h"

#include <string.h>

namespace platform {

std::string errorText(int error) {
    char buffer[256];
    // GNU strerror_r: answers either the buffer or a static text.
    return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace platform
