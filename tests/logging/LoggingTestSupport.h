// Helpers shared by the logging tests: a logger that records what it receives, a folder
// that cleans up after itself, a catcher of the system-log reports, and file helpers.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/TLAbstractLogger.h"
#include "logging/TLLog.h"
#include "platform/syslog/SystemLog.h"
#include "tests/support/PeerReadyLimit.h"

namespace logging::testing {

using namespace std::chrono_literals;

// Records every record it receives, on its own queue.
class RecordingLogger : public TLAbstractLogger {
  public:
    explicit RecordingLogger(std::string name = "RecordingLogger")
        : TLAbstractLogger(std::move(name)) {}

    void logMessage(const TLLogMessagePtr& logMessage) override {
        // Called before the lock is taken, so the hook may block or call the accessors below
        // without a deadlock. A record is counted only once its hook has returned.
        onMessage(logMessage);
        std::lock_guard lock(mutex_);
        messages_.push_back(logMessage);
        // Notes for each record whether it arrived on the logger's own queue; allOnOwnQueue()
        // evaluates this later.
        onQueue_.push_back(isOnInternalLoggerQueue());
        // Records and lifecycle calls share one list, so a test can check their order, for
        // instance that "didAdd" precedes "log:x".
        events_.push_back("log:" + logMessage->message());
        cv_.notify_all();
    }
    void didAddLogger() override { event("didAdd"); }
    void willRemoveLogger() override { event("willRemove"); }
    void flush() override { event("flush"); }

    // Returns a copy made under the lock, so the caller can go through it while more records
    // arrive.
    std::vector<TLLogMessagePtr> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::vector<std::string> texts() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> texts;
        for (const auto& message : messages_) texts.push_back(message->message());
        return texts;
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Also true when no record has arrived, so a test should check the count as well.
    bool allOnOwnQueue() const {
        std::lock_guard lock(mutex_);
        for (bool on : onQueue_)
            if (!on) return false;
        return true;
    }
    size_t count() const {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }
    bool waitForCount(size_t count,
                      std::chrono::milliseconds timeout = testsupport::kPeerReadyLimit) {
        std::unique_lock lock(mutex_);
        // The condition is tested before waiting, so records that came earlier count. More records
        // than asked for also satisfy it, and false means that the time ran out.
        return cv_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
    }
    bool waitForEvent(const std::string& name,
                      std::chrono::milliseconds timeout = testsupport::kPeerReadyLimit) {
        std::unique_lock lock(mutex_);
        // Events stay in the list, so one that happened before the call is found at once. A second
        // "flush" cannot be told from the first this way.
        return cv_.wait_for(lock, timeout, [&] {
            for (const auto& e : events_)
                if (e == name) return true;
            return false;
        });
    }

    // Runs inside logMessage(), on the logger's queue, before the record is stored.
    std::function<void(const TLLogMessagePtr&)> onMessage = [](const TLLogMessagePtr&) {};

  private:
    void event(const std::string& name) {
        std::lock_guard lock(mutex_);
        events_.push_back(name);
        cv_.notify_all();
    }

    // Mutable, because the const accessors lock it too.
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<TLLogMessagePtr> messages_;
    std::vector<bool> onQueue_;
    std::vector<std::string> events_;
};

// A private folder, removed with its contents afterwards.
class TemporaryFolder {
  public:
    TemporaryFolder() {
        std::string pattern = std::filesystem::temp_directory_path() / "tlog-test-XXXXXX";
        // mkdtemp() writes the chosen name over the X's, so it needs a writable buffer, and
        // creates the folder for this user only.
        char* made = mkdtemp(pattern.data());
        if (made) path_ = made;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        // The overload with an error code reports failure without throwing a file system error out
        // of the destructor.
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Stands in for journald's socket: catches what SystemLog sends, as field maps.
class SystemLogCatcher {
  public:
    SystemLogCatcher() {
        // A datagram socket keeps reports apart: one recv() returns exactly one of them.
        socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = folder_ / "journal.socket";
        // Limits the path to the fixed size of sun_path and always ends it with a zero byte.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // Comes after bind(), so the socket is there before the first report is sent to it.
        // Nothing here creates the second path.
        platform::SystemLog::setSocketPathsForTesting(path, folder_ / "no-syslog");
    }
    ~SystemLogCatcher() {
        // The paths are changed before the socket is closed, so later reports are no longer
        // directed at it.
        platform::SystemLog::setSocketPathsForTesting("", "");
        ::close(socket_);
    }

    // Every report that arrived so far (waits `settle` for stragglers).
    std::vector<std::map<std::string, std::string>> reports(
        std::chrono::milliseconds settle = 100ms) {
        std::vector<std::map<std::string, std::string>> all;
        // The wait is given in microseconds alone: 100 ms becomes 100000. That field must stay
        // below one million, so `settle` has to be under a second.
        timeval timeout{0, static_cast<suseconds_t>(settle.count() * 1000)};
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char buffer[65536];
        for (;;) {
            // Each call waits anew, so the loop ends after a quiet period of `settle`. What is
            // read is gone from the socket, and the next call returns only newer reports.
            ssize_t n = ::recv(socket_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            std::map<std::string, std::string> fields;
            std::istringstream lines(std::string(buffer, static_cast<size_t>(n)));
            std::string line;
            while (std::getline(lines, line)) {
                // Splits at the first equals sign, so a value may contain more of them:
                // "MESSAGE=a=b" gives "a=b". Lines without one are skipped.
                size_t equals = line.find('=');
                if (equals != std::string::npos)
                    fields[line.substr(0, equals)] = line.substr(equals + 1);
            }
            all.push_back(fields);
        }
        return all;
    }
    std::vector<std::string> messages(std::chrono::milliseconds settle = 100ms) {
        std::vector<std::string> texts;
        // A report without this field gives an empty text, so the number of texts equals the
        // number of reports.
        for (auto& report : reports(settle)) texts.push_back(report["MESSAGE"]);
        return texts;
    }

  private:
    // Members are destroyed after the destructor body, so the folder with the socket file goes
    // once the socket is closed.
    TemporaryFolder folder_;
    int socket_ = -1;
};

// A file that cannot be opened gives an empty string, just like an empty file.
inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    // A final newline adds no empty line: "a\nb\n" gives two lines, and so does "a\nb".
    std::istringstream in(readText(path));
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Polls `condition` until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = testsupport::kPeerReadyLimit) {
    // The steady clock is immune to changes of the system time during the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look, for a condition that came true during the final sleep. With a timeout of zero
    // it is the only one.
    return condition();
}

}  // namespace logging::testing
