/*
 * Formats a printf-style message into a fixed 1024-byte buffer, cutting longer text at 1023
 * characters, and sends it to the system log.
 */
#include "velmora/codecs/VncCodecLog.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/syslog/SystemLog.h"

namespace velmora {

void VncCodecLog(VncLogPriority priority, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    platform::SystemLog::send(priority, "", text);
}

}  // namespace velmora
