// The library's diagnostics go to the system log under the identifier "Velmora".
#pragma once

namespace velmora {

// printf-style; `priority` is a syslog level (4 warning, 6 info, 7 debug).
void VncLog(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace velmora
