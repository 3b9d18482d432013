// Warnings of the codecs and the renderer go to the system log, with the class and method
// in front of the text.
#pragma once

namespace velmora {

// syslog priorities
enum VncLogPriority { kVncLogError = 3, kVncLogWarning = 4, kVncLogInfo = 6, kVncLogDebug = 7 };

void VncCodecLog(VncLogPriority priority, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace velmora
