// velmora-probe --record: relays a session between the client and a real server and writes
// every byte the server sends, from its version string on, to a file. Such a file replays
// the session (--replay) for benchmarks, fuzz seeds and bug reports.
//
// The client runs over one end of a socket pair; a task on a global queue copies between
// the other end and the TCP connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/dispatch/DispatchGroup.h"

class StreamRecorder {
  public:
    // Connects to `host`:`port` and starts relaying; null with `error` set when the server
    // cannot be reached. Takes `fileFd` (open for writing).
    static std::unique_ptr<StreamRecorder> start(const std::string& host, uint16_t port, int fileFd,
                                                 std::string& error);
    ~StreamRecorder();

    // The client's end of the relay; the caller owns it from here.
    int takeClientFd();
    // Stops relaying, waits for the relay and closes the file.
    void finish();

  private:
    StreamRecorder(int serverFd, int relayFd, int clientFd, int fileFd);
    void relay();

    int serverFd_;
    int relayFd_;
    int clientFd_;
    int fileFd_;
    std::atomic<bool> stop_{false};
    platform::DispatchGroup running_;
    bool finished_ = false;
};
