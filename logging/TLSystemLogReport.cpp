/*
 * Sends a failure text to the system log at error priority, or straight to standard error once the
 * process is exiting.
 */
#include "logging/TLSystemLogReport.h"

#include <syslog.h>
#include <unistd.h>

#include "logging/TLLoggingWork.h"
#include "platform/syslog/SystemLog.h"
#include "platform/system/System.h"

namespace logging {

void TLReportToSystemLog(const std::string& text) {
    if (TLProcessIsExiting()) {
        std::string line = platform::processName() + ": " + text + "\n";
        // One write for the whole line; a failure here has nowhere left to be reported.
        ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
        (void)ignored;
        return;
    }
    platform::SystemLog::send(LOG_ERR, {}, text, {{"TLLOG", "1"}});
}

}  // namespace logging
