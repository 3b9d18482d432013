/*
 * Builds a record from the caller's arguments plus the time, thread and queue found during
 * construction, and makes copies of it. A copy goes through the copy constructor, so it keeps the
 * first record's thread, queue and time even when it is made on another thread. One helper cuts
 * the short file name both for records and for TLLogFileNameFromPath.
 */
#include "logging/TLLogMessage.h"

#include "platform/dispatch/DispatchQueue.h"
#include "platform/system/System.h"

namespace logging {

namespace {

// The folders go first, so that a dot in one of them is not taken for the extension: "a.b/main"
// gives "main", "src/a.b.cpp" gives "a.b" and "src/.env" gives an empty name.
std::string_view fileNameOf(std::string_view path) {
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(0, dot);
}

}  // namespace

TLLogMessage::TLLogMessage(std::string message, uint64_t level, uint64_t flag, int64_t context,
                           std::string file, std::string function, uint64_t line, std::string tag,
                           int64_t options, std::optional<TLLogTime> timestamp)
    : message_(std::make_shared<const std::string>(std::move(message))),
      level_(level),
      flag_(flag),
      context_(context),
      file_(std::move(file)),
      function_(std::move(function)),
      line_(line),
      tag_(std::move(tag)),
      options_(options),
      timestamp_(timestamp ? *timestamp : std::chrono::system_clock::now()),
      threadID_(std::to_string(platform::currentThreadId())),
      threadName_(platform::currentThreadName()),
      queueLabel_(platform::DispatchQueue::currentLabel()) {
    // Cut from the member, because the `file` parameter has already been moved from.
    fileName_ = std::string(fileNameOf(file_));
}

TLLogMessagePtr TLLogMessage::make(std::string message, uint64_t level, uint64_t flag,
                                   int64_t context, std::string file, std::string function,
                                   uint64_t line, std::string tag, int64_t options,
                                   std::optional<TLLogTime> timestamp) {
    return std::make_shared<const TLLogMessage>(std::move(message), level, flag, context,
                                                std::move(file), std::move(function), line,
                                                std::move(tag), options, timestamp);
}

std::shared_ptr<TLLogMessage> TLLogMessage::copy() const {
    // The text is shared through its pointer, while the plain string fields are duplicated.
    return std::make_shared<TLLogMessage>(*this);
}

std::shared_ptr<TLLogMessage> TLLogMessage::copyWithMessage(TLLogText text) const {
    auto copied = copy();
    // A null text becomes an empty string, because message() dereferences the pointer unchecked.
    // The change is harmless to readers, as nobody else holds the new record yet.
    copied->message_ = text ? std::move(text) : std::make_shared<const std::string>();
    return copied;
}

std::optional<std::string_view> TLLogFileNameFromPath(const char* path) {
    if (!path) return std::nullopt;
    return fileNameOf(path);
}

}  // namespace logging
