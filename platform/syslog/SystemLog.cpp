/*
 * Each send checks the discard flag, then the priority limit, cuts the text, and tries the routes
 * in turn, where a false from one passes control to the next. The socket helpers answer an errno
 * value, 0 for success, and the two route functions turn that into a bool. The paths and the
 * shared socket live in one State behind its mutex, which is held while they are read or changed
 * but not during a send; the flag and the limit are atomics, checked without it.
 */
#include "platform/syslog/SystemLog.h"

#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>

#include "platform/system/System.h"

namespace platform {
namespace {

constexpr size_t kMaximumFieldNameLength = 64;
// With MSG_DONTWAIT a full receiver queue fails with EAGAIN, which makes the route fail and the
// next one get its turn.
constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;

// Function-local, so that messages sent from other static initialisers find it ready, and
// never destroyed, so that threads still logging while the process exits find it intact.
struct State {
    // Guards the two paths and the socket; `discarding` is atomic and is read without it.
    std::mutex mutex;
    std::string journalPath = SystemLog::kJournalSocketPath;
    std::string syslogPath = SystemLog::kSyslogSocketPath;
    int socket = -1;
    std::atomic<bool> discarding = false;
};

State& state() {
    static State& instance = *new State;
    return instance;
}

// Messages of a greater (less urgent) priority are dropped.
std::atomic<int> maximumPriority{LOG_DEBUG};

// One unbound datagram socket for the whole process; made again if making it failed.
int sharedSocket() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.socket < 0) s.socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return s.socket;
}

// Answers copies made under one lock, so a send sees a matching pair and can use it after the lock
// is released.
std::pair<std::string, std::string> socketPaths() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return {s.journalPath, s.syslogPath};
}

bool makeAddress(const std::string& path, sockaddr_un& address, socklen_t& length) {
    address = {};
    address.sun_family = AF_UNIX;
    // The path must leave room for a terminating NUL: with Linux's 108-byte sun_path the longest
    // accepted path has 107 bytes. The NUL itself comes from zeroing the address above, and the +
    // 1 below counts it.
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

// Cuts at most `limit` bytes without splitting a UTF-8 sequence.
std::string_view truncatedUtf8(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text;
    // text[end] is the first byte to be cut. While it is a continuation byte (10xxxxxx), the cut
    // would fall inside a character, so it moves back to that character's lead byte. Example: "aé"
    // is 61 C3 A9; with limit 2, text[2] is A9, so end becomes 1 and "a" remains.
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// Journald's native format: NAME=value\n, or for a value holding a newline
// NAME\n <64-bit little-endian length> value \n.
void appendField(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    if (value.find('\n') == std::string_view::npos) {
        out += '=';
    } else {
        // The length counts only the value, not the newline that closes the field. Example: "a\nb"
        // goes out as the name, a newline, the bytes 03 00 00 00 00 00 00 00, then the value and a
        // newline.
        out += '\n';
        uint64_t length = htole64(static_cast<uint64_t>(value.size()));
        out.append(reinterpret_cast<const char*>(&length), sizeof length);
    }
    out += value;
    out += '\n';
}

// Answers 0 or the errno of the failure; a call interrupted by a signal is repeated.
int sendDatagram(int fd, const sockaddr_un& address, socklen_t length, std::string_view payload) {
    for (;;) {
        if (::sendto(fd, payload.data(), payload.size(), kSendFlags,
                     reinterpret_cast<const sockaddr*>(&address), length) >= 0)
            return 0;
        if (errno != EINTR) return errno;
    }
}

int writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // write() may take only part of the bytes, so the loop goes on with the rest.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

// The protocol's way for entries larger than a datagram: the payload in a sealed memfd,
// passed as the only content of an empty datagram.
int sendInMemfd(int fd, const sockaddr_un& address, socklen_t length, std::string_view payload) {
    // Sealing has to be allowed at creation, otherwise adding the seals below fails with EPERM.
    int memfd = ::memfd_create("tevalo-journal", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memfd < 0) return errno;
    int error = writeAll(memfd, payload);
    // The seals come after the writing, because F_SEAL_WRITE refuses any further write.
    // F_SEAL_SEAL then fixes the set of seals itself.
    if (error == 0 &&
        ::fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        error = errno;
    if (error == 0) {
        // The buffer is read and written as a cmsghdr, so it needs that type's alignment, which a
        // plain char array does not promise.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_name = const_cast<sockaddr_un*>(&address);
        message.msg_namelen = length;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &memfd, sizeof(int));
        for (;;) {
            // Once sent, the message holds its own reference to the file, so closing our
            // descriptor afterwards does not take it from the receiver.
            if (::sendmsg(fd, &message, kSendFlags) >= 0) break;
            if (errno != EINTR) {
                error = errno;
                break;
            }
        }
    }
    ::close(memfd);
    return error;
}

bool sendToJournal(const std::string& socketPath, int priority, std::string_view identifier,
                   std::string_view message, const SystemLog::Fields& extraFields) {
    sockaddr_un address;
    socklen_t length;
    if (!makeAddress(socketPath, address, length)) return false;
    int fd = sharedSocket();
    if (fd < 0) return false;

    std::string payload;
    payload.reserve(message.size() + 64);
    appendField(payload, "MESSAGE", message);
    appendField(payload, "PRIORITY", std::to_string(priority));
    appendField(payload, "SYSLOG_IDENTIFIER", identifier);
    for (const auto& [name, value] : extraFields)
        if (SystemLog::isValidFieldName(name)) appendField(payload, name, value);

    int error = sendDatagram(fd, address, length, payload);
    // Only these two errors lead to the memfd; any other, such as a missing socket, fails the
    // route at once.
    if (error == EMSGSIZE || error == ENOBUFS) error = sendInMemfd(fd, address, length, payload);
    return error == 0;
}

// The classic line syslog(3) writes: <facility|priority>Mmm dd hh:mm:ss ident[pid]: text
std::string syslogLine(int priority, std::string_view identifier, std::string_view message) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    char head[64];
    // The number combines facility and level: LOG_USER is 8, so level 6 gives <14>. The day is
    // padded with a space, not a zero, as in "Mar  5".
    std::snprintf(head, sizeof head, "<%d>%s %2d %02d:%02d:%02d ", LOG_USER | priority,
                  kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min,
                  local.tm_sec);
    std::string line = head;
    line += identifier;
    line += "[" + std::to_string(processId()) + "]: ";
    line += message;
    return line;
}

bool sendToSyslog(const std::string& socketPath, int priority, std::string_view identifier,
                  std::string_view message) {
    sockaddr_un address;
    socklen_t length;
    if (!makeAddress(socketPath, address, length)) return false;
    int fd = sharedSocket();
    if (fd < 0) return false;
    return sendDatagram(fd, address, length, syslogLine(priority, identifier, message)) == 0;
}

void writeToStderr(std::string_view identifier, std::string_view message) {
    std::string line(identifier);
    line += "[" + std::to_string(processId()) + "]: ";
    line += message;
    // back() is valid even for an empty identifier and message, because the line holds at least
    // the "[pid]: " part.
    if (line.back() != '\n') line += '\n';
    writeAll(STDERR_FILENO, line);
}

}  // namespace

// The empty check comes first, since name[0] is read next. "TLLOG" passes; "tllog", "_PID" and
// "1ST" do not.
bool SystemLog::isValidFieldName(const std::string& name) {
    if (name.empty() || name.size() > kMaximumFieldNameLength) return false;
    if (name[0] == '_' || (name[0] >= '0' && name[0] <= '9')) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

SystemLog::Route SystemLog::send(int priority, const std::string& identifier,
                                 const std::string& message, const Fields& extraFields) {
    if (state().discarding.load(std::memory_order_relaxed)) return Route::Discarded;
    // Clamping precedes the comparison, so a priority of 12 counts as 7 and is dropped when the
    // limit is 6, while -1 counts as 0.
    priority = std::clamp(priority, LOG_EMERG, LOG_DEBUG);
    if (priority > maximumPriority.load(std::memory_order_relaxed)) return Route::Dropped;
    const std::string name = identifier.empty() ? processName() : identifier;
    // A view into `message`, not a copy; it stays valid because the caller's string outlives this
    // call.
    const std::string_view text = truncatedUtf8(message, kMaximumMessageBytes);
    const auto [journalPath, syslogPath] = socketPaths();

    if (sendToJournal(journalPath, priority, name, text, extraFields)) return Route::Journal;
    if (sendToSyslog(syslogPath, priority, name, text)) return Route::Syslog;
    writeToStderr(name, text);
    return Route::Stderr;
}

void SystemLog::setMaximumPriority(int priority) {
    // The limit cannot fall below LOG_EMERG, so emergency messages pass it whatever the argument.
    maximumPriority = std::clamp(priority, LOG_EMERG, LOG_DEBUG);
}

void SystemLog::setSocketPathsForTesting(const std::string& journalSocket,
                                         const std::string& syslogSocket) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // The shared socket can stay as it is: it is not connected, and each send names its
    // destination address.
    s.journalPath = journalSocket.empty() ? kJournalSocketPath : journalSocket;
    s.syslogPath = syslogSocket.empty() ? kSyslogSocketPath : syslogSocket;
}

void SystemLog::setDiscardingForTesting(bool discarding) {
    state().discarding = discarding;
}

}  // namespace platform
