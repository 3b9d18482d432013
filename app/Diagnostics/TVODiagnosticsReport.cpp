#include "app/Diagnostics/TVODiagnosticsReport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QUuid>
#include <algorithm>

#include "app/Cloud/TQTevaloConnectService.h"
#include "app/Discovery/TVOAvailableComputersDataSource.h"
#include "app/Discovery/TVOFoundComputer.h"
#include "app/Localization/TVOLocalizationBundle.h"
#include "app/Stores/TVOSavedConnectionsController.h"
#include "logging/TLLogFileManager.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/files/StandardPaths.h"
#include "platform/syslog/SystemLog.h"

namespace {

// The last `maxBytes` bytes of the file (all of it when smaller); empty when unreadable.
std::string readTail(const std::string& path, size_t maxBytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {};
    std::string out;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const off_t size = st.st_size;
        const off_t start =
            size > static_cast<off_t>(maxBytes) ? size - static_cast<off_t>(maxBytes) : 0;
        if (lseek(fd, start, SEEK_SET) == start) {
            char buffer[65536];
            ssize_t n;
            while (out.size() < maxBytes && (n = ::read(fd, buffer, sizeof buffer)) > 0)
                out.append(buffer, static_cast<size_t>(std::min<size_t>(n, maxBytes - out.size())));
        }
    }
    ::close(fd);
    return out;
}

std::vector<TVODiagnosticsState::Computer> computersOf(
    const TVOAvailableComputersDataSource::Items& items) {
    std::vector<TVODiagnosticsState::Computer> computers;
    for (const auto& item : items) {
        if (!item) continue;
        computers.push_back({item->name(), item->hostName(), item->port(), item->remoteHostName(),
                             item->remotePort()});
    }
    return computers;
}

std::string joined(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& item : list) out += (out.empty() ? "" : ", ") + item;
    return out;
}

std::string storageName(int64_t syncMethod) {
    switch (syncMethod) {
        case 0:
            return "iCloud";
        case 1:
            return "Dropbox";
        case 2:
            return "Local";
        default:
            return "N/A";
    }
}

}  // namespace

TVODiagnosticsState TVODiagnosticsState::current() {
    TVODiagnosticsState state;
    if (auto service = TQTevaloConnectService::sharedService()) {
        state.tevaloConnectUsername = service->username();
        state.tevaloConnectSignedIn = service->signedIn();
    }
    state.connectionSyncMethod = platform::UserDefaults::standard().integer(
        TVOSavedConnectionsController::kConnectionSyncMethodKey);
    state.languages = TVOLocalizationBundle::preferredLanguages();
    if (state.languages.empty()) state.languages.push_back("en");
    if (auto store = TVOSavedConnectionsController::sharedInstance())
        state.savedVederirCount = store->vederir().size();
    if (auto source = TVOAvailableComputersDataSource::sharedInstance()) {
        state.tevaloConnectItems = computersOf(source->tevaloConnectItems());
        state.nearbyItems = computersOf(source->nearbyComputersItems());
    }
    return state;
}

TVODiagnosticsReport::TVODiagnosticsReport(
    std::shared_ptr<logging::TLLogFileManager> logFileManager)
    : logFileManager_(std::move(logFileManager)) {}

std::string TVODiagnosticsReport::getLogFilesContentWithMaxSize(size_t maxSize) const {
    if (!logFileManager_ || maxSize == 0) return {};
    // A UTF-8 character has at most 4 bytes: this many bytes of each file always hold the
    // last maxSize characters, even when the cut lands inside a character.
    const size_t bytesNeeded = maxSize * 4 + 4;
    auto infos = logFileManager_->sortedLogFileInfos();
    std::reverse(infos.begin(), infos.end());  // oldest first
    QString joinedText;
    for (const auto& info : infos) {
        if (!info) continue;
        const std::string bytes = readTail(info->filePath(), bytesNeeded);
        if (bytes.empty()) continue;
        joinedText += QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    }
    const QList<uint> codePoints = joinedText.toUcs4();
    if (static_cast<size_t>(codePoints.size()) <= maxSize) return joinedText.toStdString();
    const auto tail = codePoints.mid(codePoints.size() - static_cast<qsizetype>(maxSize));
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(tail.constData()), tail.size())
        .toStdString();
}

BRVDiagnosticsExtraInfo TVODiagnosticsReport::sections(const TVODiagnosticsState& state) const {
    BRVDiagnosticsSection settings{"Settings", {}};
    const std::string username =
        state.tevaloConnectUsername && !state.tevaloConnectUsername->empty()
            ? *state.tevaloConnectUsername
            : "N/A";
    settings.set("Tevalo Connect",
                 username + " (" + (state.tevaloConnectSignedIn ? "ON" : "OFF") + ")");
    settings.set("Storage", storageName(state.connectionSyncMethod));
    settings.set("Languages", joined(state.languages));
    settings.set("Saved Vederir", std::to_string(state.savedVederirCount));

    BRVDiagnosticsSection cloud{"tevalo connect items", {}};
    for (const auto& c : state.tevaloConnectItems)
        cloud.set(c.name, c.hostName + ":" + std::to_string(c.port) + ", " + c.remoteHostName +
                              ":" + std::to_string(c.remotePort));

    BRVDiagnosticsSection nearby{"nearby items", {}};
    for (const auto& c : state.nearbyItems)
        nearby.set(c.name, c.hostName + ":" + std::to_string(c.port));

    BRVDiagnosticsSection debug{"debug information", {}};
    debug.set("Log Files Content", getLogFilesContentWithMaxSize(kReportLogCharacters), true);

    return {settings, cloud, nearby, debug};
}

std::string TVODiagnosticsReport::diagnosticsReport(
    const std::optional<TVODiagnosticsState>& state) const {
    const TVODiagnosticsState now = state ? *state : TVODiagnosticsState::current();
    return BRVAppDiagnostics::diagnosticReportWithStatus(now.status, sections(now));
}

std::optional<std::string> TVODiagnosticsReport::applicationLogForCrashManager() const {
    std::string log = getLogFilesContentWithMaxSize(kCrashLogCharacters);
    if (log.empty()) return std::nullopt;
    return log;
}

std::string TVODiagnosticsReport::diagnosticsReportDefaultFilename() {
    const QString date = QLocale::system().toString(QDateTime::currentDateTime(),
                                                    QStringLiteral("yyyy-MM-dd 'at' HH.mm.ss"));
    return QString("Tevalo for Mac%1 Diagnostics Report on %2.html").arg("", date).toStdString();
}

std::string TVODiagnosticsReport::writeReportToPrivateTemporaryFolder(const std::string& report,
                                                                      const std::string& fileName) {
    if (fileName.empty() || fileName.find('/') != std::string::npos || fileName == "." ||
        fileName == "..")
        return {};
    // A fresh folder only this user can enter: the report names computers and holds the log.
    const std::string folder = platform::temporaryDirectory() + "/" +
                               QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    if (::mkdir(folder.c_str(), 0700) != 0 || ::chmod(folder.c_str(), 0700) != 0) {
        platform::SystemLog::send(
            3, "", "Cannot create the report folder " + folder + ": " + platform::errorText(errno));
        return {};
    }
    const std::string path = folder + "/" + fileName;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return {};
    size_t written = 0;
    while (written < report.size()) {
        const ssize_t n = ::write(fd, report.data() + written, report.size() - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    const bool closed = ::close(fd) == 0;
    if (written != report.size() || !closed) {
        ::unlink(path.c_str());
        return {};
    }
    return path;
}
