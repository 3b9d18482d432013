/*
 * Builds one line from a record's time, its origin and its message. The origin starts as the queue
 * label, falls back to the thread name and then to the thread id; a label or name goes through the
 * table of replacements, and the result is fitted to the length limits. The table is guarded by a
 * mutex and the limits are atomics, so settings may change while another thread formats.
 */
#include "logging/TLDispatchQueueLogFormatter.h"

#include <array>
#include <string_view>

namespace logging {

namespace {

// The system's shared concurrent queues: their label says nothing about the caller.
constexpr std::array<const char*, 6> kRootQueueLabels = {
    "com.apple.root.low-priority",
    "com.apple.root.default-priority",
    "com.apple.root.high-priority",
    "com.apple.root.low-overcommit-priority",
    "com.apple.root.default-overcommit-priority",
    "com.apple.root.high-overcommit-priority",
};

bool isRootQueueLabel(const std::string& label) {
    for (const char* root : kRootQueueLabels)
        if (label == root) return true;
    return false;
}

// Pool threads carry the label of the queue they last served, cut to 15 bytes: for a
// shared queue that is no name of the caller's.
bool isRootQueueThreadName(const std::string& name) {
    // Any string starts with the empty one, so without this check an unnamed thread would count as
    // a root queue's.
    if (name.empty()) return false;
    // The label is tested for starting with the name, not the reverse, because the name is the
    // shortened one: "com.apple.root." matches.
    for (const char* root : kRootQueueLabels)
        if (std::string_view(root).starts_with(name)) return true;
    return false;
}

// Lengths count characters, not bytes: UTF-8 continuation bytes are not counted.
size_t characterCount(const std::string& text) {
    size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

// Cuts just before the first unwanted character, so none is split: two characters of "aéb" are the
// three bytes of "aé". A text with no more than `count` characters comes back whole.
std::string firstCharacters(const std::string& text, size_t count) {
    size_t seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (seen == count) return text.substr(0, i);
        ++seen;
    }
    return text;
}

}  // namespace

TLDispatchQueueLogFormatter::TLDispatchQueueLogFormatter()
    : dateFormatter_(kDateFormatString), replacements_{{"com.apple.main-thread", "main"}} {}

// Returns a copy made under the lock, since the entry may be changed or erased once it is
// released. Empty can mean "no replacement" because setReplacementString never stores an empty
// one.
std::string TLDispatchQueueLogFormatter::replacementStringForQueueLabel(const std::string& label) {
    std::lock_guard lock(lock_);
    auto found = replacements_.find(label);
    return found == replacements_.end() ? std::string() : found->second;
}

void TLDispatchQueueLogFormatter::setReplacementString(const std::string& replacement,
                                                       const std::string& label) {
    std::lock_guard lock(lock_);
    if (replacement.empty())
        replacements_.erase(label);
    else
        replacements_[label] = replacement;
}

std::string TLDispatchQueueLogFormatter::stringFromDate(TLLogTime date) const {
    return dateFormatter_.stringFromDate(date);
}

std::string TLDispatchQueueLogFormatter::queueThreadLabelForLogMessage(
    const TLLogMessage& logMessage) {
    std::string label;
    const std::string& queueLabel = logMessage.queueLabel();
    if (!queueLabel.empty() && !isRootQueueLabel(queueLabel))
        label = queueLabel;
    else if (!logMessage.threadName().empty() && !isRootQueueThreadName(logMessage.threadName()))
        label = logMessage.threadName();

    if (label.empty()) {
        // A thread id is used as it is and not looked up in the table.
        label = logMessage.threadID();
    } else {
        std::string replacement = replacementStringForQueueLabel(label);
        if (!replacement.empty()) label = std::move(replacement);
    }

    // Each limit is read once, so a change from another thread cannot fall between a test and its
    // use.
    const uint64_t maximum = maxQueueLength_.load();
    const uint64_t minimum = minQueueLength_.load();
    const size_t length = characterCount(label);
    // A maximum of 0 means no cut. With 4, "network" becomes "netw"; with a minimum of 6 and no
    // maximum, "main" gains two spaces.
    if (maximum > 0 && length > maximum) return firstCharacters(label, maximum);
    if (length < minimum) label.append(minimum - length, ' ');
    return label;
}

TLLogText TLDispatchQueueLogFormatter::formatLogMessage(const TLLogMessage& logMessage) {
    std::string line = stringFromDate(logMessage.timestamp());
    line += " [";
    line += queueThreadLabelForLogMessage(logMessage);
    line += "] ";
    line += logMessage.message();
    return std::make_shared<const std::string>(std::move(line));
}

void TLDispatchQueueLogFormatter::didAddToLogger(TLLogger&) {
    atomicLoggerCount_.fetch_add(1);
}

void TLDispatchQueueLogFormatter::willRemoveFromLogger(TLLogger&) {
    atomicLoggerCount_.fetch_sub(1);
}

}  // namespace logging
