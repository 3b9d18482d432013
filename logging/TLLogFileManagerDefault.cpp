/*
 * Keeps a folder of log files: it names new ones after the application and the current minute,
 * recognises its own by parsing those names back, and deletes the oldest beyond a count or a total
 * size. Listings start from unsortedLogFilePaths(), become file infos and are then sorted newest
 * first, the order in which deleteOldLogFiles() makes its cut. Pruning follows each successful
 * creation and, on the logging queue, each change of a limit. isLogFile() has to accept the names
 * createNewLogFile() makes, or those files would be neither listed nor pruned.
 */
#include "logging/TLLogFileManagerDefault.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>

#include "logging/TLLog.h"
#include "logging/TLLogFileName.h"
#include "logging/TLSystemLogReport.h"
#include "platform/files/FileResult.h"
#include "platform/files/StandardPaths.h"
#include "platform/system/System.h"

namespace logging {

namespace {

// Past this many names taken in one minute something else is wrong.
constexpr unsigned kMaximumAttempts = 10000;

// Allocated once and never freed, like the name below, so that a call during process exit does not
// meet a destroyed object.
std::mutex& applicationNameMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::string& applicationNameStorage() {
    static auto* name = new std::string;
    return *name;
}

// Keeps empty pieces, which isLogFile() relies on: " 2024-01-05 09-30" gives "", "2024-01-05" and
// "09-30".
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        size_t found = text.find(separator, start);
        // For the last piece `found` is npos; the count then exceeds what is left, and substr()
        // stops at the end of the text.
        pieces.emplace_back(text.substr(start, found - start));
        if (found == std::string_view::npos) return pieces;
        start = found + 1;
    }
}

// lstat() does not follow links, so a symbolic link with a fitting name is not listed and hence
// not pruned.
bool isRegularFile(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

TLLogFileManagerDefault::TLLogFileManagerDefault() : TLLogFileManagerDefault(std::string()) {}

TLLogFileManagerDefault::TLLogFileManagerDefault(std::string logsDirectory)
    : logsDirectory_(logsDirectory.empty() ? defaultLogsDirectory() : std::move(logsDirectory)) {}

std::string TLLogFileManagerDefault::defaultLogsDirectory() {
    return platform::stateHome() + "/Logs/" + platform::processName();
}

std::string TLLogFileManagerDefault::applicationName() {
    {
        std::lock_guard lock(applicationNameMutex());
        if (!applicationNameStorage().empty()) return applicationNameStorage();
    }
    return platform::processName();
}

// Files made under a former name no longer pass isLogFile(), so they drop out of the listings and
// are not pruned. An empty name brings back the process name.
void TLLogFileManagerDefault::setApplicationName(std::string applicationName) {
    std::lock_guard lock(applicationNameMutex());
    applicationNameStorage() = std::move(applicationName);
}

const TLDateFormatter& TLLogFileManagerDefault::logFileDateFormatter() {
    return TLLogFileName::dateFormatter();
}

std::string TLLogFileManagerDefault::newLogFileName() {
    return applicationName() + " " +
           logFileDateFormatter().stringFromDate(std::chrono::system_clock::now()) +
           std::string(TLLogFileName::kExtension);
}

bool TLLogFileManagerDefault::isLogFile(const std::string& fileName) {
    const std::string application = applicationName();
    const std::string_view extension = TLLogFileName::kExtension;
    // Keeps the unsigned length of the middle part, computed below, from wrapping around when a
    // short file name cannot hold both name and extension.
    if (fileName.size() < application.size() + extension.size()) return false;
    if (!fileName.starts_with(application) || !fileName.ends_with(extension)) return false;
    const std::string_view middle = std::string_view(fileName).substr(
        application.size(), fileName.size() - application.size() - extension.size());
    if (middle.size() < 17) return false;  // " yyyy-MM-dd HH-mm"
    // Split only after the application name is cut off, so blanks within that name add no pieces.
    // A fourth piece is the attempt number.
    const auto pieces = split(middle, ' ');
    if (pieces.size() != 3 && pieces.size() != 4) return false;
    // The blank right after the name (else "App2 …" would count as a file of "App"), and
    // only a number after the time: other files in the folder are never taken for ours.
    if (!pieces[0].empty()) return false;
    if (pieces.size() == 4 && !TLLogFileName::attemptNumber(pieces[3])) return false;
    return logFileDateFormatter().dateFromString(pieces[1] + " " + pieces[2]).has_value();
}

std::string TLLogFileManagerDefault::logsDirectory() {
    std::error_code error;
    std::filesystem::create_directories(logsDirectory_, error);
    if (error) {
        // Only the first failure in a row is reported; a success clears the flag, so a later
        // failure is reported again.
        if (!directoryFailureReported_.exchange(true))
            TLReportToSystemLog("TLFileLogManagerDefault: Error creating logsDirectory: " +
                                logsDirectory_ + ": " + error.message());
    } else {
        directoryFailureReported_ = false;
    }
    return logsDirectory_;
}

std::vector<std::string> TLLogFileManagerDefault::unsortedLogFilePaths() {
    const std::string folder = logsDirectory();
    std::vector<std::string> paths;
    DIR* directory = opendir(folder.c_str());
    // A folder that cannot be opened gives the same empty list as one without log files.
    if (!directory) return paths;
    while (dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (!isLogFile(name)) continue;
        std::string path = folder + "/" + name;
        if (isRegularFile(path)) paths.push_back(std::move(path));
    }
    closedir(directory);
    return paths;
}

std::vector<std::string> TLLogFileManagerDefault::unsortedLogFileNames() {
    std::vector<std::string> names;
    for (const auto& path : unsortedLogFilePaths())
        names.push_back(path.substr(path.rfind('/') + 1));
    return names;
}

std::vector<std::shared_ptr<TLLogFileInfo>> TLLogFileManagerDefault::unsortedLogFileInfos() {
    std::vector<std::shared_ptr<TLLogFileInfo>> infos;
    for (auto& path : unsortedLogFilePaths()) infos.push_back(TLLogFileInfo::logFileWithPath(path));
    return infos;
}

std::vector<std::shared_ptr<TLLogFileInfo>> TLLogFileManagerDefault::sortedLogFileInfos() {
    auto infos = unsortedLogFileInfos();
    // Newest first. Birth times are coarse (a clock tick), so files made in the same tick
    // are ordered by the time in their names and then by attempt number: the file in use
    // must come first, or pruning would take it.
    struct Key {
        std::optional<TLLogTime> created;
        std::optional<TLLogTime> named;
        unsigned attempt;
    };
    std::vector<std::pair<Key, std::shared_ptr<TLLogFileInfo>>> keyed;
    for (auto& info : infos) {
        auto name = TLLogFileName::parse(info->fileName());
        keyed.push_back({{info->creationDate(), name ? std::optional(name->time) : std::nullopt,
                          name ? name->attempt : 1},
                         info});
    }
    // 1 means that `a` comes first. A missing date ranks behind any date instead of equal to it,
    // which keeps the order transitive, as std::stable_sort needs.
    auto later = [](const std::optional<TLLogTime>& a, const std::optional<TLLogTime>& b) {
        if (a.has_value() != b.has_value()) return a.has_value() ? 1 : -1;
        if (!a || *a == *b) return 0;
        return *a > *b ? 1 : -1;
    };
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
        if (int order = later(a.first.created, b.first.created)) return order > 0;
        if (int order = later(a.first.named, b.first.named)) return order > 0;
        // With equal dates, attempt 3 comes before 2, and 2 before the unnumbered name, which
        // counts as 1.
        return a.first.attempt > b.first.attempt;
    });
    infos.clear();
    for (auto& [key, info] : keyed) infos.push_back(std::move(info));
    return infos;
}

std::vector<std::string> TLLogFileManagerDefault::sortedLogFilePaths() {
    std::vector<std::string> paths;
    for (const auto& info : sortedLogFileInfos()) paths.push_back(info->filePath());
    return paths;
}

std::vector<std::string> TLLogFileManagerDefault::sortedLogFileNames() {
    std::vector<std::string> names;
    for (const auto& info : sortedLogFileInfos()) names.push_back(info->fileName());
    return names;
}

std::string TLLogFileManagerDefault::createNewLogFile() {
    const std::string folder = logsDirectory();
    // Read right after logsDirectory(), which has just set or cleared the flag.
    const bool folderFailed = directoryFailureReported_.load();
    const std::string name = newLogFileName();
    const std::string stem = name.substr(0, name.size() - TLLogFileName::kExtension.size());

    std::string path;
    int error = EEXIST;
    for (unsigned attempt = 1; attempt <= kMaximumAttempts; ++attempt) {
        path = folder + "/" +
               (attempt == 1 ? name
                             : stem + " " + std::to_string(attempt) +
                                   std::string(TLLogFileName::kExtension));
        // Exclusive: a name another process took in the same minute is taken.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            ::close(fd);
            createFailureReported_ = false;
            // Runs after the creation so that the new file counts towards the limits: a maximum of
            // 5 means five files including this one.
            deleteOldLogFiles();
            return path;
        }
        error = errno;
        // Only a taken name is worth trying the next number; other errors end the search and are
        // reported below.
        if (error != EEXIST) break;
    }
    // A folder that could not be made was reported already.
    if (!folderFailed && !createFailureReported_.exchange(true))
        TLReportToSystemLog("TLLogFileManagerDefault: Error creating log file (" + path +
                            "): " + platform::errorText(error));
    return {};
}

// Finds the first index to delete in the newest-first list; that file and the older ones go. Sizes
// 40, 50 and 30 under a quota of 100 add up to 40, 90 and 120, so the cut is 2 and the third file
// is deleted.
void TLLogFileManagerDefault::deleteOldLogFiles() {
    auto infos = sortedLogFileInfos();
    const uint64_t quota = logFilesDiskQuota();
    const uint64_t maximum = maximumNumberOfLogFiles();

    std::optional<size_t> cut;
    if (quota > 0) {
        uint64_t total = 0;
        for (size_t i = 0; i < infos.size(); ++i) {
            total += infos[i]->fileSize();
            if (total > quota) {
                cut = i;
                break;
            }
        }
    }
    // The stricter limit wins: in the example above, a maximum of 1 moves the cut from 2 to 1. A
    // cut past the end of the list deletes nothing.
    if (maximum > 0 && (!cut || *cut >= maximum)) cut = static_cast<size_t>(maximum);
    if (!cut) return;
    // The newest file is the one in use unless it is archived.
    if (*cut == 0 && !infos.empty() && !infos[0]->isArchived()) cut = 1;
    for (size_t i = *cut; i < infos.size(); ++i) ::unlink(infos[i]->filePath().c_str());
}

uint64_t TLLogFileManagerDefault::maximumNumberOfLogFiles() {
    return maximumNumberOfLogFiles_.load();
}

void TLLogFileManagerDefault::setMaximumNumberOfLogFiles(uint64_t maximumNumberOfLogFiles) {
    // Setting the value already in force schedules no pruning.
    if (maximumNumberOfLogFiles_.exchange(maximumNumberOfLogFiles) != maximumNumberOfLogFiles)
        pruneLater();
}

uint64_t TLLogFileManagerDefault::logFilesDiskQuota() {
    return logFilesDiskQuota_.load();
}

void TLLogFileManagerDefault::setLogFilesDiskQuota(uint64_t logFilesDiskQuota) {
    if (logFilesDiskQuota_.exchange(logFilesDiskQuota) != logFilesDiskQuota) pruneLater();
}

// The queued work holds the manager weakly, so it does not keep it alive and does nothing once it
// is gone. weak_from_this() is also empty when no shared_ptr owns the manager, and then nothing is
// pruned.
void TLLogFileManagerDefault::pruneLater() {
    std::weak_ptr<TLLogFileManagerDefault> weak = weak_from_this();
    TLLog::loggingQueue()->async([weak] {
        if (auto self = weak.lock()) self->deleteOldLogFiles();
    });
}

}  // namespace logging
