// The logging subsystem's own failures go to the system log, never into its files. They
// carry the field TLLOG=1, so that a log capture does not feed them back into the facade.
#pragma once

#include <string>

namespace logging {

void TLReportToSystemLog(const std::string& text);

}  // namespace logging
