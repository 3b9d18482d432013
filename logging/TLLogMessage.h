// One log record: built once on the calling thread, then shared read-only by every logger
// that receives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace logging {

// Flags, from the most severe to the least; a level is a mask of flags.
inline constexpr uint64_t TLLogFlagError = 1;
inline constexpr uint64_t TLLogFlagWarning = 2;
inline constexpr uint64_t TLLogFlagInfo = 4;
inline constexpr uint64_t TLLogFlagDebug = 8;
inline constexpr uint64_t TLLogFlagVerbose = 16;

inline constexpr uint64_t TLLogLevelOff = 0;
inline constexpr uint64_t TLLogLevelError = 1;
inline constexpr uint64_t TLLogLevelWarning = 3;
inline constexpr uint64_t TLLogLevelInfo = 7;
inline constexpr uint64_t TLLogLevelDebug = 15;
inline constexpr uint64_t TLLogLevelVerbose = 31;
inline constexpr uint64_t TLLogLevelAll = ~uint64_t{0};

// A record's text and a formatter's result. Formatters answer the record's own pointer to
// say "unchanged" (loggers tell a formatted line from the plain text by identity), a new
// string for a formatted line, or nullptr to drop the record.
using TLLogText = std::shared_ptr<const std::string>;

using TLLogTime = std::chrono::system_clock::time_point;

class TLLogMessage;
using TLLogMessagePtr = std::shared_ptr<const TLLogMessage>;

class TLLogMessage {
  public:
    // `tag` empty means no tag; no `timestamp` means now. The thread and queue fields are
    // taken from the calling thread.
    TLLogMessage(std::string message, uint64_t level, uint64_t flag, int64_t context,
                 std::string file, std::string function, uint64_t line, std::string tag = {},
                 int64_t options = 0, std::optional<TLLogTime> timestamp = std::nullopt);

    static TLLogMessagePtr make(std::string message, uint64_t level, uint64_t flag, int64_t context,
                                std::string file, std::string function, uint64_t line,
                                std::string tag = {}, int64_t options = 0,
                                std::optional<TLLogTime> timestamp = std::nullopt);

    // A copy that shares every field.
    std::shared_ptr<TLLogMessage> copy() const;
    // A copy whose text is `text` (the multi-formatter hands these along its chain).
    std::shared_ptr<TLLogMessage> copyWithMessage(TLLogText text) const;

    const std::string& message() const { return *message_; }
    const TLLogText& messageText() const { return message_; }
    uint64_t level() const { return level_; }
    uint64_t flag() const { return flag_; }
    int64_t context() const { return context_; }
    const std::string& file() const { return file_; }
    const std::string& fileName() const { return fileName_; }
    const std::string& function() const { return function_; }
    uint64_t line() const { return line_; }
    const std::string& tag() const { return tag_; }
    bool hasTag() const { return !tag_.empty(); }
    int64_t options() const { return options_; }
    TLLogTime timestamp() const { return timestamp_; }
    const std::string& threadID() const { return threadID_; }
    const std::string& threadName() const { return threadName_; }
    const std::string& queueLabel() const { return queueLabel_; }

  private:
    TLLogText message_;
    uint64_t level_;
    uint64_t flag_;
    int64_t context_;
    std::string file_;
    std::string fileName_;
    std::string function_;
    uint64_t line_;
    std::string tag_;
    int64_t options_;
    TLLogTime timestamp_;
    std::string threadID_;
    std::string threadName_;
    std::string queueLabel_;
};

// The part of `path` after its last "/", without its last "." and what follows (a dot in a
// folder name does not count). Refers to the caller's bytes; none for a null path.
std::optional<std::string_view> TLLogFileNameFromPath(const char* path);

}  // namespace logging
