// Stands in for searching the system log (ASL queries): reads journald's entries through
// sd_journal, for capturing what this process logged by other means.
//
// No journal at all (no journald, no files) is not an error: the reader then simply has
// nothing to give. Not thread-safe: use one reader from one thread at a time, and not
// across a fork.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

struct sd_journal;

namespace platform {

struct JournalFunctions;

class JournalReader {
  public:
    struct Entry {
        // Every field of the entry ("MESSAGE", "PRIORITY", "SYSLOG_IDENTIFIER", "TLLOG",
        // "_PID", …) plus "__REALTIME_TIMESTAMP" in microseconds since 1970, as text.
        std::map<std::string, std::string> fields;
        std::string cursor;  // the entry's stable position, for seekAfterCursor()
        std::chrono::system_clock::time_point realtime;

        bool hasField(const std::string& name) const { return fields.count(name) != 0; }
        // The field's value; empty when the entry lacks it.
        std::string field(const std::string& name) const;
    };

    // The local machine's journals: the runtime one (/run/log/journal) and the persistent
    // one (/var/log/journal).
    JournalReader();
    // The journal files in one folder, like journalctl -D.
    explicit JournalReader(const std::string& directory);
    ~JournalReader();
    JournalReader(const JournalReader&) = delete;
    JournalReader& operator=(const JournalReader&) = delete;

    // False when no journal could be opened; every read then answers nothing.
    bool isOpen() const { return journal_ != nullptr; }
    // The negative errno of the failed open, 0 when open (for diagnostics only).
    int openError() const { return openError_; }

    // Limits the entries read to those with the field's value. Matches on different fields
    // must all hold; add them before seeking.
    void addMatch(const std::string& name, const std::string& value);
    void matchPid(int pid) { addMatch("_PID", std::to_string(pid)); }

    // The next read gives the first entry at or after `time`.
    bool seekToTime(std::chrono::system_clock::time_point time);
    // The next read gives the first entry after the one `cursor` names.
    bool seekAfterCursor(const std::string& cursor);

    // The next matching entry, or none at the end (later entries show up on later calls).
    std::optional<Entry> next();

    // Waits until the journal changes or `timeout` passes; answers whether it changed.
    // Returns at once (false) when no journal is open.
    bool wait(std::chrono::milliseconds timeout);

  private:
    void open(const std::string* directory);
    void resumeAfterEnd();

    const JournalFunctions* api_ = nullptr;  // libsystemd's, loaded by the first reader
    sd_journal* journal_ = nullptr;
    int openError_ = 0;
    std::string skipCursor_;
    // Where reading resumes after the end: after the last entry read, or else where the
    // last seek went (neither: the head).
    std::string resumeCursor_;
    std::optional<uint64_t> resumeTime_;  // microseconds since 1970
};

}  // namespace platform
