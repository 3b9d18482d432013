#include "app/Diagnostics/TVOCrashReporter.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/TVOMainBundle.h"
#include "platform/files/FileContents.h"
#include "platform/files/StandardPaths.h"

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr size_t kPathCapacity = 4096;
constexpr size_t kAlternateStackSize = 256 * 1024;

// Everything the handler reads, prepared by install(): it may not allocate or format.
char crashesDirectory[kPathCapacity];
char reportHeader[2048];
std::atomic<bool> installed{false};
std::atomic<bool> handling{false};
struct sigaction previousActions[std::size(kSignals)];
stack_t alternateStack{};

// Async-signal-safe output helpers.
struct Writer {
    int fd;
    void text(const char* s) {
        size_t length = strlen(s);
        while (length > 0) {
            const ssize_t n = ::write(fd, s, length);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                return;
            }
            s += n;
            length -= static_cast<size_t>(n);
        }
    }
    void number(unsigned long long value, int base = 10, int width = 0) {
        char digits[32];
        int count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value && count < 32);
        while (count < width && count < 32) digits[count++] = '0';
        char out[33];
        for (int i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
        out[count] = 0;
        text(out);
    }
};

// Appends a number to `buffer` (a fixed array), signal-safe.
void appendNumber(char* buffer, size_t capacity, unsigned long long value, int width) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value && count < 24);
    while (count < width && count < 24) digits[count++] = '0';
    size_t length = strlen(buffer);
    for (int i = count - 1; i >= 0 && length + 1 < capacity; --i) buffer[length++] = digits[i];
    buffer[length] = 0;
}

void appendText(char* buffer, size_t capacity, const char* text) {
    size_t length = strlen(buffer);
    while (*text && length + 1 < capacity) buffer[length++] = *text++;
    buffer[length] = 0;
}

const char* signalName(int signal) {
    switch (signal) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        case SIGTRAP:
            return "SIGTRAP";
        default:
            return "signal";
    }
}

// Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm): no locale, no tz.
void civilFromDays(long long days, long long& year, unsigned& month, unsigned& day) {
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<long long>(yoe) + era * 400 + (month <= 2);
}

void handleFatalSignal(int signal, siginfo_t* info, void*) {
    if (!handling.exchange(true)) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        // "<seconds>-<pid>.crash": names sort by time.
        char path[kPathCapacity + 64] = {};
        appendText(path, sizeof path, crashesDirectory);
        appendText(path, sizeof path, "/");
        appendNumber(path, sizeof path, static_cast<unsigned long long>(now.tv_sec), 12);
        appendText(path, sizeof path, "-");
        appendNumber(path, sizeof path, static_cast<unsigned long long>(getpid()), 0);
        appendText(path, sizeof path, TVOCrashReporter::kReportExtension);
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            Writer out{fd};
            out.text(reportHeader);
            out.text("Signal: ");
            out.number(static_cast<unsigned>(signal));
            out.text(" (");
            out.text(signalName(signal));
            out.text(")\nCode: ");
            out.number(static_cast<unsigned>(info ? info->si_code : 0));
            out.text("\nAddress: 0x");
            out.number(reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr), 16);
            out.text("\nProcess: ");
            out.number(static_cast<unsigned long long>(getpid()));
            long long year;
            unsigned month, day;
            const long long seconds = now.tv_sec;
            civilFromDays(seconds / 86400, year, month, day);
            const long long secondOfDay = seconds % 86400;
            out.text("\nTime: ");
            out.number(static_cast<unsigned long long>(year), 10, 4);
            out.text("-");
            out.number(month, 10, 2);
            out.text("-");
            out.number(day, 10, 2);
            out.text(" ");
            out.number(static_cast<unsigned long long>(secondOfDay / 3600), 10, 2);
            out.text(":");
            out.number(static_cast<unsigned long long>(secondOfDay / 60 % 60), 10, 2);
            out.text(":");
            out.number(static_cast<unsigned long long>(secondOfDay % 60), 10, 2);
            out.text(" UTC\n\nBacktrace:\n");
            void* frames[128];
            const int count = backtrace(frames, 128);
            backtrace_symbols_fd(frames, count, fd);
            ::close(fd);
        }
    }
    // End the way the signal would have ended the process (status, core dump).
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

bool makePrivateDirectory(const std::string& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) return false;
    return ::chmod(path.c_str(), 0700) == 0;
}

}  // namespace

std::string TVOCrashReporter::defaultCrashesDirectory() {
    return platform::stateHome() + "/Tevalo/Crashes";
}

bool TVOCrashReporter::install(const std::string& directory) {
    if (directory.empty() || directory.size() >= kPathCapacity || !makePrivateDirectory(directory))
        return false;
    uninstall();
    std::memset(crashesDirectory, 0, sizeof crashesDirectory);
    std::memcpy(crashesDirectory, directory.data(), directory.size());

    std::string header =
        "Tevalo crash report\nVersion: " + TVOInfoString("CFBundleShortVersionString") + " (" +
        TVOInfoString("CFBundleVersion") + ")\n";
    std::error_code error;
    header +=
        "Executable: " + std::filesystem::read_symlink("/proc/self/exe", error).string() + "\n";
    header.resize(std::min(header.size(), sizeof reportHeader - 1));
    std::memset(reportHeader, 0, sizeof reportHeader);
    std::memcpy(reportHeader, header.data(), header.size());

    // The first backtrace() loads the unwinder, which must not happen inside the handler.
    void* frame[1];
    backtrace(frame, 1);

    // A stack of its own, so that a stack overflow can still be reported.
    if (!alternateStack.ss_sp) {
        alternateStack.ss_sp = ::operator new(kAlternateStackSize);
        alternateStack.ss_size = kAlternateStackSize;
        alternateStack.ss_flags = 0;
    }
    sigaltstack(&alternateStack, nullptr);

    struct sigaction action {};
    action.sa_sigaction = handleFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i)
        sigaction(kSignals[i], &action, &previousActions[i]);
    handling = false;
    installed = true;
    return true;
}

void TVOCrashReporter::uninstall() {
    if (!installed.exchange(false)) return;
    for (size_t i = 0; i < std::size(kSignals); ++i)
        sigaction(kSignals[i], &previousActions[i], nullptr);
}

std::vector<std::string> TVOCrashReporter::pendingCrashReports(const std::string& directory) {
    std::vector<std::string> reports;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file(error) && name.size() > strlen(kReportExtension) &&
            name.ends_with(kReportExtension))
            reports.push_back(entry.path().string());
    }
    std::sort(reports.begin(), reports.end());
    return reports;
}

std::optional<std::string> TVOCrashReporter::readCrashReport(const std::string& path) {
    const auto file = platform::readFile(path, 1u << 20);
    if (!file.ok()) return std::nullopt;
    return std::string(file.bytes.begin(), file.bytes.end());
}

bool TVOCrashReporter::discardCrashReport(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

bool TVOCrashReporter::writeCrashPackage(const std::string& folder, const std::string& crashReport,
                                         const std::string& diagnosticsReport,
                                         const std::optional<std::string>& applicationLog) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return false;
    bool ok = platform::writeFileAtomically(folder + "/Crash Report.txt", crashReport).ok();
    ok = platform::writeFileAtomically(folder + "/Diagnostics Report.html", diagnosticsReport)
             .ok() &&
         ok;
    if (applicationLog)
        ok = platform::writeFileAtomically(folder + "/Application Log.txt", *applicationLog).ok() &&
             ok;
    return ok;
}
