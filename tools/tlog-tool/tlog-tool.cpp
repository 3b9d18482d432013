// Drives the real logging facade and file logger from the command line, for tests and
// checks: producers log numbered records ("p<producer>#<seq>", padded to --line-bytes)
// into log files in --dir, then the tool flushes and exits.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logging/TLApplicationLogging.h"
#include "logging/TLFileLogger.h"
#include "logging/TLLog.h"
#include "logging/TLLogFileManagerDefault.h"
#include "platform/dispatch/DispatchGroup.h"
#include "platform/dispatch/DispatchQueue.h"

using namespace logging;

namespace {

constexpr const char* kUsage =
    "usage: tlog-tool --dir D --app NAME [--app-config] [--max-size N] [--max-files N]\n"
    "                 [--frequency S] [--no-reuse] [--producers P] [--count N]\n"
    "                 [--line-bytes B] [--interval-ms MS] [--duration-s S]\n"
    "  --app-config  the application's own set-up (65,536-byte files, one file kept,\n"
    "                a roll at launch, \"----- APP LAUNCHED -----\"); not with the file\n"
    "                options --max-size, --max-files, --frequency, --no-reuse\n"
    "  --count N     records per producer (default 1, or unlimited with --duration-s)\n"
    "  --duration-s  stop producing after S seconds\n";

struct Options {
    std::string dir;
    std::string app;
    bool appConfig = false;
    std::optional<uint64_t> maxSize;
    std::optional<uint64_t> maxFiles;
    std::optional<double> frequency;
    bool noReuse = false;
    unsigned producers = 1;
    std::optional<uint64_t> count;
    size_t lineBytes = 0;
    unsigned intervalMs = 0;
    std::optional<double> durationS;
};

[[noreturn]] void usageError(const std::string& message) {
    std::fprintf(stderr, "tlog-tool: %s\n%s", message.c_str(), kUsage);
    std::exit(2);
}

uint64_t parseNumber(const char* option, const char* text) {
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (errno || !end || *end || text[0] == '-' || text[0] == '\0')
        usageError(std::string(option) + " needs a whole number, not \"" + text + "\"");
    return value;
}

double parseSeconds(const char* option, const char* text) {
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(text, &end);
    if (errno || !end || *end || text[0] == '\0')
        usageError(std::string(option) + " needs a number of seconds, not \"" + text + "\"");
    return value;
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usageError(option + " needs a value");
            return argv[++i];
        };
        if (option == "--dir")
            options.dir = value();
        else if (option == "--app")
            options.app = value();
        else if (option == "--app-config")
            options.appConfig = true;
        else if (option == "--max-size")
            options.maxSize = parseNumber("--max-size", value());
        else if (option == "--max-files")
            options.maxFiles = parseNumber("--max-files", value());
        else if (option == "--frequency")
            options.frequency = parseSeconds("--frequency", value());
        else if (option == "--no-reuse")
            options.noReuse = true;
        else if (option == "--producers")
            options.producers = static_cast<unsigned>(parseNumber("--producers", value()));
        else if (option == "--count")
            options.count = parseNumber("--count", value());
        else if (option == "--line-bytes")
            options.lineBytes = parseNumber("--line-bytes", value());
        else if (option == "--interval-ms")
            options.intervalMs = static_cast<unsigned>(parseNumber("--interval-ms", value()));
        else if (option == "--duration-s")
            options.durationS = parseSeconds("--duration-s", value());
        else if (option == "--help" || option == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else
            usageError("unknown option " + option);
    }
    if (options.dir.empty()) usageError("--dir is required");
    if (options.app.empty()) usageError("--app is required");
    if (options.producers == 0) usageError("--producers must be at least 1");
    if (options.appConfig &&
        (options.maxSize || options.maxFiles || options.frequency || options.noReuse))
        usageError("--app-config sets up the file logger itself");
    if (!options.count && !options.durationS) options.count = 1;
    return options;
}

std::shared_ptr<TLFileLogger> installLogger(const Options& options) {
    if (options.appConfig) return TLSetUpApplicationLogging(options.dir);
    auto manager = std::make_shared<TLLogFileManagerDefault>(options.dir);
    if (options.maxFiles) manager->setMaximumNumberOfLogFiles(*options.maxFiles);
    auto logger = std::make_shared<TLFileLogger>(manager);
    if (options.maxSize) logger->setMaximumFileSize(*options.maxSize);
    if (options.frequency) logger->setRollingFrequency(*options.frequency);
    logger->setDoNotReuseLogFiles(options.noReuse);
    TLLog::addLogger(logger);
    return logger;
}

std::string record(unsigned producer, uint64_t sequence, size_t lineBytes) {
    std::string text = "p" + std::to_string(producer) + "#" + std::to_string(sequence);
    if (text.size() < lineBytes) text.append(lineBytes - text.size(), '.');
    return text;
}

void produce(const Options& options, unsigned producer) {
    const auto start = std::chrono::steady_clock::now();
    const auto duration = std::chrono::duration<double>(options.durationS.value_or(0));
    for (uint64_t sequence = 0;; ++sequence) {
        if (options.count && sequence >= *options.count) return;
        if (options.durationS && std::chrono::steady_clock::now() - start >= duration) return;
        TLLog("%@", record(producer, sequence, options.lineBytes).c_str());
        if (options.intervalMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(options.intervalMs));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");  // as the application runs: in the user's locale
    const Options options = parse(argc, argv);
    TLLogFileManagerDefault::setApplicationName(options.app);
    auto logger = installLogger(options);

    platform::DispatchGroup producers;
    for (unsigned producer = 0; producer < options.producers; ++producer) {
        auto queue =
            platform::DispatchQueue::serial("tlog-tool.producer" + std::to_string(producer));
        producers.async(queue, [&options, producer] { produce(options, producer); });
    }
    producers.wait();
    TLLog::flushLog();
    return 0;
}
