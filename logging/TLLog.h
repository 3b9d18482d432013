// The logging facade: one process-wide serial queue, "com.brevant.logging", hands each
// record to every registered logger whose level admits the record's flag, each logger on
// a queue of its own. At most 1000 records wait undelivered: a producer beyond that waits
// for a delivery.
//
// The application logs with the TLLog macro below:
//     TLLog("Connecting to %@ on port %d", host.c_str(), port);
// asynchronously, verbose level and flag, context 0, with the source file, function and
// line. The format is printf's, where "%@" stands for "%s" (pass the description as a C
// string).
//
// The loggers' own work runs on the facade's queues, so calls from there never wait for
// them: a log call made on the logging queue or on a logger's queue is delivered
// asynchronously and does not count against the 1000, and flushLog() from there only
// schedules the flush. The facade and its queues live as long as the process; at exit
// (or applicationWillTerminate()) the loggers are flushed.
#pragma once

#include <concepts>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "logging/TLLogMessage.h"
#include "logging/TLLogger.h"
#include "platform/dispatch/DispatchQueue.h"

namespace logging {

class TLLog {
  public:
    TLLog() = delete;

    static constexpr long kMaximumPendingRecords = 1000;

    static std::shared_ptr<platform::DispatchQueue> loggingQueue();

    // Adding and removing take effect asynchronously, in order with the records.
    static void addLogger(std::shared_ptr<TLLogger> logger);  // with TLLogLevelAll
    static void addLogger(std::shared_ptr<TLLogger> logger, uint64_t level);
    static void removeLogger(const std::shared_ptr<TLLogger>& logger);
    static void removeAllLoggers();
    static std::vector<std::shared_ptr<TLLogger>> allLoggers();

    // Returns once every record logged before the call is delivered and every logger has
    // flushed.
    static void flushLog();

    static void queueLogMessage(TLLogMessagePtr logMessage, bool asynchronously);

    // printf-style entry ("%@" is "%s"); a null format logs nothing. `tag` may be null.
    static void log(bool asynchronous, uint64_t level, uint64_t flag, int64_t context,
                    const char* file, const char* function, uint64_t line, const char* tag,
                    const char* format, ...);
    // The same with a prepared argument list (named apart: a literal 0 after the format
    // would otherwise pick it as a null va_list).
    static void logv(bool asynchronous, uint64_t level, uint64_t flag, int64_t context,
                     const char* file, const char* function, uint64_t line, const char* tag,
                     const char* format, va_list arguments);
    // A ready text.
    static void log(bool asynchronous, std::string message, uint64_t level, uint64_t flag,
                    int64_t context, const char* file, const char* function, uint64_t line,
                    const char* tag);
    // A ready record.
    static void log(bool asynchronous, TLLogMessagePtr logMessage);

    static void applicationWillTerminate();

    // True while the calling thread runs work of the logging queue or of a logger's queue,
    // where waiting for the facade could deadlock.
    static bool isOnLoggingQueues();
    // Marks a queue as a logger's queue for isOnLoggingQueues().
    static void markLoggerQueue(const std::shared_ptr<platform::DispatchQueue>& queue);

    // Per-class levels. A class takes part when it has the static functions tlLogLevel()
    // and tlSetLogLevel(level); classes are found by name once registered.
    template <class T>
    static constexpr bool isRegisteredClass() {
        return requires(uint64_t level) {
            { T::tlLogLevel() } -> std::convertible_to<uint64_t>;
            T::tlSetLogLevel(level);
        };
    }
    template <class T>
    static uint64_t levelForClass() {
        if constexpr (isRegisteredClass<T>())
            return T::tlLogLevel();
        else
            return TLLogLevelAll;
    }
    template <class T>
    static void setLevelForClass(uint64_t level) {
        if constexpr (isRegisteredClass<T>()) T::tlSetLogLevel(level);
    }
    template <class T>
    requires(isRegisteredClass<T>()) static void registerClass(const std::string& name) {
        registerClass(
            name, [] { return static_cast<uint64_t>(T::tlLogLevel()); },
            [](uint64_t level) { T::tlSetLogLevel(level); });
    }
    static void registerClass(const std::string& name, std::function<uint64_t()> level,
                              std::function<void(uint64_t)> setLevel);
    static bool isRegisteredClassWithName(const std::string& name);
    static std::vector<std::string> registeredClassNames();
    static uint64_t levelForClassWithName(const std::string& name);
    static void setLevelForClassWithName(const std::string& name, uint64_t level);
};

}  // namespace logging

// The application's log call.
#define TLLog(format, ...)                                                                    \
    ::logging::TLLog::log(true, ::logging::TLLogLevelVerbose, ::logging::TLLogFlagVerbose, 0, \
                          __FILE__, __func__, __LINE__, nullptr,                              \
                          format __VA_OPT__(, ) __VA_ARGS__)
