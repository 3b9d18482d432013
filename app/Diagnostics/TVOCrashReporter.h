// Crash reports without any service: a signal handler for the fatal signals writes a
// report (signal, address, time, process, backtrace) into the crash folder, then lets the
// signal end the process as it would have. The next launch finds the pending report and
// offers it together with the diagnostics report and the log's tail; nothing is uploaded.
//
// The handler uses only async-signal-safe calls, on a stack of its own for the thread that
// installed it (so a stack overflow there is reported too); everything it needs is
// prepared by install(). When two threads crash at once, the first one writes the report.
#pragma once

#include <optional>
#include <string>
#include <vector>

class TVOCrashReporter {
  public:
    static constexpr char kReportExtension[] = ".crash";

    // $XDG_STATE_HOME/Tevalo/Crashes.
    static std::string defaultCrashesDirectory();

    // Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and SIGTRAP; the
    // folder is made private (0700) if missing. Call it first thing in main. Answers false
    // when the folder cannot be made (the handler is not installed then).
    static bool install(const std::string& crashesDirectory = defaultCrashesDirectory());
    // Removes the handler again (tests).
    static void uninstall();

    // The reports a previous run left, oldest first.
    static std::vector<std::string> pendingCrashReports(
        const std::string& crashesDirectory = defaultCrashesDirectory());
    // The text of one report; nothing when it cannot be read.
    static std::optional<std::string> readCrashReport(const std::string& path);
    // Marks a report as handled (removes it), so it is offered once.
    static bool discardCrashReport(const std::string& path);

    // Writes the offered package into `folder` (made if missing): "Crash Report.txt", the
    // diagnostics report as "Diagnostics Report.html", and "Application Log.txt" when there is
    // a log. False when a file could not be written.
    static bool writeCrashPackage(const std::string& folder, const std::string& crashReport,
                                  const std::string& diagnosticsReport,
                                  const std::optional<std::string>& applicationLog);
};
