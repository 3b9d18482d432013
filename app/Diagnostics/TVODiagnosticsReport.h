// The application's side of the diagnostics report: the sections it adds (settings, the
// cloud and nearby computers, the log's tail), the log tail itself and the report's file
// name. Without widgets: the save panel and the e-mail live in TVODiagnosticsController.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Diagnostics/BRVAppDiagnostics.h"

namespace logging {
class TLLogFileManager;
}

// What the report says about the application's state, gathered from the live objects by
// current() or made up by tests.
struct TVODiagnosticsState {
    struct Computer {
        std::string name;
        std::string hostName;
        int64_t port = 0;
        std::string remoteHostName;
        int64_t remotePort = 0;
    };

    std::string status = "Running";
    std::optional<std::string> tevaloConnectUsername;
    bool tevaloConnectSignedIn = false;
    int64_t connectionSyncMethod = 0;
    std::vector<std::string> languages;
    size_t savedVederirCount = 0;
    std::vector<Computer> tevaloConnectItems;
    std::vector<Computer> nearbyItems;

    // The cloud account, the store, the discovered lists and the defaults as they are now.
    static TVODiagnosticsState current();
};

class TVODiagnosticsReport {
  public:
    // The report's log section holds this many characters; a crash report's log fewer.
    static constexpr size_t kReportLogCharacters = 5500;
    static constexpr size_t kCrashLogCharacters = 5000;
    static constexpr char kCrashAttachmentName[] = "Diagnostics Report.html";
    static constexpr char kSupportAddress[] = "support@brevant.com";
    static constexpr char kSupportPage[] = "https://www.brevant.com/tevalo/support/";

    explicit TVODiagnosticsReport(std::shared_ptr<logging::TLLogFileManager> logFileManager);

    // The log files joined from the oldest to the newest, cut to their last `maxSize`
    // characters (Unicode code points). Bytes that are not UTF-8 read as U+FFFD.
    std::string getLogFilesContentWithMaxSize(size_t maxSize) const;
    // The sections the application adds, in the order they are shown.
    BRVDiagnosticsExtraInfo sections(const TVODiagnosticsState& state) const;
    // The whole report for `state` (by default the live one).
    std::string diagnosticsReport(
        const std::optional<TVODiagnosticsState>& state = std::nullopt) const;
    // The crash reporter's log: the last 5,000 characters, or nothing when there is no log.
    std::optional<std::string> applicationLogForCrashManager() const;

    // "Tevalo for Mac Diagnostics Report on yyyy-MM-dd at HH.mm.ss.html" for now.
    static std::string diagnosticsReportDefaultFilename();

    // Writes `report` under `fileName` into a new private (0700) folder of the temporary
    // folder, for an e-mail attachment; the file's path, or empty when it could not be
    // written.
    static std::string writeReportToPrivateTemporaryFolder(const std::string& report,
                                                           const std::string& fileName);

  private:
    std::shared_ptr<logging::TLLogFileManager> logFileManager_;
};
