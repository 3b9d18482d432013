#include "velmora/wire/VncLog.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/syslog/SystemLog.h"

namespace velmora {

void VncLog(int priority, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    va_list copy;
    va_copy(copy, arguments);
    int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string message(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) vsnprintf(message.data(), message.size() + 1, format, arguments);
    va_end(arguments);
    platform::SystemLog::send(priority, "Velmora", message);
}

}  // namespace velmora
