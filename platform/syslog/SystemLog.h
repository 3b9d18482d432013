// Stands in for the system log (ASL): sends one message to journald over its native
// datagram protocol, with the priority, the identifier and any extra fields (such as
// "TLLOG=1", which marks what the logging toolkit sent itself).
//
// Sending never blocks the caller: the datagram goes out with MSG_DONTWAIT. A message too
// big for one datagram goes in a sealed memfd, as journald's protocol provides. When
// journald's socket is missing or refuses the message, the message goes to the syslog
// socket (/dev/log) as a classic syslog line, and without that to stderr as one line
// "identifier[pid]: message".
//
// Thread-safe; one socket is shared by the whole process.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace platform {

class SystemLog {
  public:
    using Fields = std::vector<std::pair<std::string, std::string>>;
    enum class Route { Journal, Syslog, Stderr, Dropped, Discarded };

    static constexpr const char* kJournalSocketPath = "/run/systemd/journal/socket";
    static constexpr const char* kSyslogSocketPath = "/dev/log";
    // Longer messages are cut (at a UTF-8 character boundary) to keep one call bounded.
    static constexpr size_t kMaximumMessageBytes = 1 << 20;

    // `priority` is a syslog level, 0 (emergency) to 7 (debug); others are clamped. An empty
    // identifier stands for the process name. Extra fields whose names journald would
    // refuse (not [A-Z0-9_], a leading '_' or digit, over 64 bytes) are left out, and the
    // syslog and stderr routes carry no extra fields. Answers the route the message took.
    static Route send(int priority, const std::string& identifier, const std::string& message,
                      const Fields& extraFields = {});

    // Drops, from now on, every message less urgent than `priority` (a greater number; 7
    // debug lets everything through, as at the start). For a tool whose stderr is the log
    // of last resort: debug lines only when asked for.
    static void setMaximumPriority(int priority);

    // Whether journald accepts `name` as the name of a field sent by a client.
    static bool isValidFieldName(const std::string& name);

    // Points the process at other sockets (tests); an empty path restores the default.
    static void setSocketPathsForTesting(const std::string& journalSocket,
                                         const std::string& syslogSocket);

    // Drops every message (Route::Discarded) while set: fuzzing harnesses, which would
    // otherwise log thousands of lines a second.
    static void setDiscardingForTesting(bool discarding);
};

}  // namespace platform
