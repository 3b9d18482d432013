#include "app/Diagnostics/TVOMoveApplication.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QStandardPaths>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>

#include "app/Localization/TVOLocalizationBundle.h"
#include "app/Localization/TVOLocalizedString.h"
#include "app/Shell/TVOPresenter.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/files/FileResult.h"
#include "platform/files/StandardPaths.h"
#include "platform/syslog/SystemLog.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr char kSuppressKey[] = "moveToApplicationsFolderAlertSuppress";
constexpr char kTable[] = "MoveApplication";
// What a relocatable copy may hold at its top: anything else means the folder is not ours
// alone (bin/ and share/ unpacked straight into Downloads, say) and is never removed.
const std::set<std::string> kBundleEntries = {"bin", "lib", "lib64", "libexec", "share"};

void logLine(const std::string& line) {
    platform::SystemLog::send(5, "", line);
}

bool startsWithFolder(const std::string& path, const std::string& folder) {
    if (folder.empty()) return false;
    const std::string prefix = folder.back() == '/' ? folder : folder + "/";
    return path == folder || path.rfind(prefix, 0) == 0;
}

std::string canonical(const std::string& path) {
    std::error_code error;
    const fs::path resolved = fs::canonical(path, error);
    return error ? path : resolved.string();
}

// The copy's folder when it is a relocatable copy of its own: bin/<executable> and
// share/tevalo, and nothing else at its top.
std::optional<std::string> relocatableBundle(const std::string& given) {
    const std::string bundle =
        given.empty() ? canonical(platform::executableDirectory() + "/..") : canonical(given);
    std::error_code error;
    if (!fs::is_directory(bundle + "/bin", error) ||
        !fs::is_directory(bundle + "/share/tevalo", error))
        return std::nullopt;
    for (const auto& entry : fs::directory_iterator(bundle, error)) {
        if (!kBundleEntries.count(entry.path().filename().string())) return std::nullopt;
    }
    if (error) return std::nullopt;
    return bundle;
}

std::string executableName() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string("Tevalo") : self.filename().string();
}

void relaunchAfterExit(const std::string& executable) {
    const std::string script = "(while /bin/kill -0 " + std::to_string(getpid()) +
                               " >/dev/null 2>&1; do /bin/sleep 0.1; done; exec " +
                               shellQuotedString(executable) + ") >/dev/null 2>&1 &";
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);  // the shell returns at once; the loop runs in background
    }
    std::exit(0);
}

int runAlert(const TVOMoveApplicationEnvironment& environment, const TVOAlertSpec& alertSpec,
             bool* suppression) {
    if (environment.runModalAlert) return environment.runModalAlert(alertSpec, suppression);
    return TVOPresenter::standard().runModalAlert(alertSpec, suppression);
}

void showFailure(const TVOMoveApplicationEnvironment& environment) {
    TVOAlertSpec failure;
    failure.messageText =
        QString::fromStdString(TVOMoveApplicationString("Could not move to Applications folder"));
    runAlert(environment, failure, nullptr);
}

// Swaps `fresh` into `destination`, keeping what was there at `fresh`'s path.
int exchangeInto(const std::string& fresh, const std::string& destination) {
    if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without exchange: aside, then in, and back when that fails.
    const std::string aside = fresh + ".old";
    if (::rename(destination.c_str(), aside.c_str()) != 0) return errno;
    if (::rename(fresh.c_str(), destination.c_str()) != 0) {
        const int error = errno;
        ::rename(aside.c_str(), destination.c_str());
        return error;
    }
    return ::rename(aside.c_str(), fresh.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::string TVOMoveApplicationString(const std::string& english) {
    return TVOMainBundle().localizedString(english, "", kTable);
}

bool TVOIsInstalledApplicationPath(const std::string& bundlePath) {
    const std::string path = canonical(bundlePath);
    for (const fs::path& part : fs::path(path))
        if (part == "Applications") return true;
    const std::string home = canonical(platform::homeDirectory());
    for (const std::string& folder : {std::string("/usr"), std::string("/opt"), home + "/.local"})
        if (startsWithFolder(path, folder)) return true;
    return false;
}

std::string shellQuotedString(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

bool trashItemAtPath(const std::string& path) {
    // The user's trash lives there; a new account may not have the folder yet.
    std::error_code ignored;
    fs::create_directories(platform::dataHome(), ignored);
    if (QFile::moveToTrash(QString::fromStdString(path))) return true;
    logLine("ERROR -- Could not trash '" + path + "'");
    return false;
}

bool TVOInstallCopy(const std::string& source, const std::string& destination, std::string* error) {
    const auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    const fs::path destinationPath(destination);
    std::error_code ec;
    fs::create_directories(destinationPath.parent_path(), ec);
    if (ec) return fail(ec.message());

    // The new copy is made whole beside the destination before anything there changes.
    std::string pattern = destinationPath.parent_path().string() + "/." +
                          destinationPath.filename().string() + ".install-XXXXXX";
    if (!mkdtemp(pattern.data())) return fail(platform::errorText(errno));
    const std::string fresh = pattern;
    fs::copy(source, fresh, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (!ec) fs::permissions(fresh, fs::status(source, ec).permissions(), ec);
    if (ec) {
        std::error_code ignored;
        fs::remove_all(fresh, ignored);
        return fail(ec.message());
    }

    if (!fs::exists(fs::symlink_status(destination, ec))) {
        if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) !=
            0) {
            const int failure = errno;
            fs::remove_all(fresh, ec);
            return fail(platform::errorText(failure));
        }
        return true;
    }
    if (const int failure = exchangeInto(fresh, destination); failure != 0) {
        fs::remove_all(fresh, ec);
        return fail(platform::errorText(failure));
    }
    // The new copy stands: only now does the previous one go.
    if (!trashItemAtPath(fresh)) {
        fs::remove_all(fresh, ec);
        if (ec)
            logLine("WARNING -- Could not delete the previous copy at '" + fresh +
                    "': " + ec.message());
    }
    return true;
}

TVOMoveApplicationResult moveToApplicationsFolderIfNecessary(
    const TVOMoveApplicationEnvironment& environment) {
    platform::UserDefaults& defaults =
        environment.defaults ? *environment.defaults : platform::UserDefaults::standard();
    if (defaults.boolean(kSuppressKey)) return TVOMoveApplicationResult::NotNeeded;

    // A build-tree run has no share/tevalo beside its bin; an installed one is in place.
    const auto bundle = relocatableBundle(environment.bundlePath);
    if (!bundle || TVOIsInstalledApplicationPath(*bundle))
        return TVOMoveApplicationResult::NotNeeded;

    const std::string destinationFolder = environment.destinationFolder.empty()
                                              ? platform::homeDirectory() + "/.local/opt"
                                              : environment.destinationFolder;
    if (startsWithFolder(*bundle, canonical(destinationFolder)))
        return TVOMoveApplicationResult::NotNeeded;
    const std::string destination = destinationFolder + "/" + fs::path(*bundle).filename().string();

    TVOAlertSpec alertSpec;
    alertSpec.messageText = QString::fromStdString(
        TVOMoveApplicationString("Move to Applications folder in your Home folder?"));
    std::string informative =
        TVOMoveApplicationString("I can move myself to the Applications folder if you'd like.");
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (!downloads.isEmpty() && startsWithFolder(*bundle, canonical(downloads.toStdString())))
        informative +=
            " " + TVOMoveApplicationString("This will keep your Downloads folder uncluttered.");
    alertSpec.informativeText = QString::fromStdString(informative);
    alertSpec.buttons = {
        QString::fromStdString(TVOMoveApplicationString("Move to Applications Folder")),
        QString::fromStdString(TVOMoveApplicationString("Do Not Move"))};
    alertSpec.suppressionButtonTitle =
        QString::fromStdString(TVOMoveApplicationString("Do not show this message again"));

    bool suppressionOn = false;
    if (runAlert(environment, alertSpec, &suppressionOn) != kAlertFirstButtonReturn) {
        if (suppressionOn) defaults.setObject(kSuppressKey, platform::Value(true));
        return TVOMoveApplicationResult::Declined;
    }

    logLine("INFO -- Moving myself to the Applications folder");
    std::string error;
    if (!TVOInstallCopy(*bundle, destination, &error)) {
        logLine("ERROR -- Could not copy '" + *bundle + "' to '" + destination + "' (" + error +
                ")");
        logLine("ERROR -- Could not copy myself to " + destination);
        showFailure(environment);
        return TVOMoveApplicationResult::Failed;
    }

    std::error_code ec;
    fs::remove_all(*bundle, ec);
    if (ec) {
        logLine("WARNING -- Could not delete '" + *bundle + "': " + ec.message());
        if (!trashItemAtPath(*bundle))
            logLine(
                "WARNING -- Could not delete application after moving it to Applications folder");
    }

    const std::string executable = destination + "/bin/" + executableName();
    if (environment.relaunch)
        environment.relaunch(executable);
    else
        relaunchAfterExit(executable);
    return TVOMoveApplicationResult::Moved;
}
