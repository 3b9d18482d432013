#include "platform/syslog/JournalReader.h"

#include <systemd/sd-journal.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/library/DynamicLibrary.h"

namespace platform {

// libsystemd and the six libraries it brings cost every process that loads them about two
// milliseconds at start, and only a process that reads the journal needs it: it is opened
// when the first reader is, and stays loaded.
#define JOURNAL_FUNCTIONS(X)         \
    X(sd_journal_open)               \
    X(sd_journal_open_directory)     \
    X(sd_journal_close)              \
    X(sd_journal_set_data_threshold) \
    X(sd_journal_add_match)          \
    X(sd_journal_seek_realtime_usec) \
    X(sd_journal_seek_cursor)        \
    X(sd_journal_seek_head)          \
    X(sd_journal_next)               \
    X(sd_journal_test_cursor)        \
    X(sd_journal_get_cursor)         \
    X(sd_journal_get_realtime_usec)  \
    X(sd_journal_restart_data)       \
    X(sd_journal_enumerate_data)     \
    X(sd_journal_wait)

struct JournalFunctions {
#define JOURNAL_FIELD(name) decltype(&::name) name = nullptr;
    JOURNAL_FUNCTIONS(JOURNAL_FIELD)
#undef JOURNAL_FIELD
};

namespace {

// Every function, or null when the library or one of them is missing.
const JournalFunctions* journalFunctions() {
    static std::once_flag once;
    static JournalFunctions functions;
    static bool loaded = false;
    std::call_once(once, [] {
        DynamicLibrary library("libsystemd.so.0");
#define JOURNAL_BIND(name) library.bind(functions.name, #name);
        JOURNAL_FUNCTIONS(JOURNAL_BIND)
#undef JOURNAL_BIND
        loaded = library.allBound();
    });
    return loaded ? &functions : nullptr;
}

}  // namespace

std::string JournalReader::Entry::field(const std::string& name) const {
    auto found = fields.find(name);
    return found == fields.end() ? std::string() : found->second;
}

JournalReader::JournalReader() {
    open(nullptr);
}

JournalReader::JournalReader(const std::string& directory) {
    open(&directory);
}

JournalReader::~JournalReader() {
    if (journal_) api_->sd_journal_close(journal_);
}

void JournalReader::open(const std::string* directory) {
    api_ = journalFunctions();
    if (!api_) {
        openError_ = -ELIBACC;
        return;
    }
    int result = directory ? api_->sd_journal_open_directory(&journal_, directory->c_str(), 0)
                           : api_->sd_journal_open(&journal_, SD_JOURNAL_LOCAL_ONLY);
    if (result < 0) {
        journal_ = nullptr;
        openError_ = result;
        return;
    }
    // Whole values: the default threshold cuts fields above 64 KiB.
    api_->sd_journal_set_data_threshold(journal_, 0);
}

void JournalReader::addMatch(const std::string& name, const std::string& value) {
    if (!journal_) return;
    std::string match = name + "=" + value;
    api_->sd_journal_add_match(journal_, match.data(), match.size());
}

bool JournalReader::seekToTime(std::chrono::system_clock::time_point time) {
    if (!journal_) return false;
    skipCursor_.clear();
    auto usec = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch());
    resumeCursor_.clear();
    resumeTime_ = static_cast<uint64_t>(usec.count());
    return api_->sd_journal_seek_realtime_usec(journal_, *resumeTime_) >= 0;
}

bool JournalReader::seekAfterCursor(const std::string& cursor) {
    if (!journal_) return false;
    if (api_->sd_journal_seek_cursor(journal_, cursor.c_str()) < 0) return false;
    // Seeking lands on the cursor's own entry (when it still exists): skip it once.
    skipCursor_ = cursor;
    resumeCursor_ = cursor;
    resumeTime_.reset();
    return true;
}

// sd_journal can miss an entry that is being appended while it reads up to the end: it
// notes the file's new entry count without finding the entry, and then takes the unchanged
// count to mean that nothing came since, until yet another entry is appended. A message
// logged once and waited for was never captured. Seeking again from the last entry read
// makes the next read look afresh.
void JournalReader::resumeAfterEnd() {
    if (!resumeCursor_.empty()) {
        if (api_->sd_journal_seek_cursor(journal_, resumeCursor_.c_str()) >= 0)
            skipCursor_ = resumeCursor_;
    } else if (resumeTime_) {
        api_->sd_journal_seek_realtime_usec(journal_, *resumeTime_);
    } else {
        api_->sd_journal_seek_head(journal_);
    }
}

std::optional<JournalReader::Entry> JournalReader::next() {
    if (!journal_) return std::nullopt;
    for (;;) {
        if (api_->sd_journal_next(journal_) <= 0) {
            resumeAfterEnd();
            return std::nullopt;
        }
        if (!skipCursor_.empty()) {
            bool same = api_->sd_journal_test_cursor(journal_, skipCursor_.c_str()) > 0;
            skipCursor_.clear();
            if (same) continue;
        }
        break;
    }

    Entry entry;
    char* cursor = nullptr;
    if (api_->sd_journal_get_cursor(journal_, &cursor) >= 0 && cursor) {
        entry.cursor = cursor;
        free(cursor);
        resumeCursor_ = entry.cursor;
    }
    uint64_t usec = 0;
    if (api_->sd_journal_get_realtime_usec(journal_, &usec) >= 0) {
        entry.realtime = std::chrono::system_clock::time_point(std::chrono::microseconds(usec));
        entry.fields["__REALTIME_TIMESTAMP"] = std::to_string(usec);
    }
    const void* data = nullptr;
    size_t length = 0;
    api_->sd_journal_restart_data(journal_);
    while (api_->sd_journal_enumerate_data(journal_, &data, &length) > 0) {
        const char* text = static_cast<const char*>(data);
        const void* equals = std::memchr(text, '=', length);
        if (!equals) continue;
        size_t nameLength = static_cast<size_t>(static_cast<const char*>(equals) - text);
        entry.fields[std::string(text, nameLength)] =
            std::string(text + nameLength + 1, length - nameLength - 1);
    }
    return entry;
}

bool JournalReader::wait(std::chrono::milliseconds timeout) {
    if (!journal_) return false;
    auto usec = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    int result = api_->sd_journal_wait(journal_, usec < 0 ? 0 : static_cast<uint64_t>(usec));
    return result == SD_JOURNAL_APPEND || result == SD_JOURNAL_INVALIDATE;
}

}  // namespace platform
