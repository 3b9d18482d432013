// velmora-probe --replay: feeds a file of recorded server bytes (from the version string
// on) to the client in place of a server, through a pipe whose other direction does not
// exist: the client's writes are dropped.
//
// The end of the file becomes the end of the stream only once `mayEnd` answers true (the
// probe waits for the session to be connected), so that an end arriving early cannot cut
// short a handshake whose answers are already buffered.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "platform/dispatch/DispatchGroup.h"

class StreamReplayer {
  public:
    // Takes `fileFd` (open for reading).
    static std::unique_ptr<StreamReplayer> start(int fileFd, std::function<bool()> mayEnd,
                                                 std::string& error);
    ~StreamReplayer();

    // The client's end (a pipe's read end); the caller owns it from here.
    int takeClientFd();
    // Stops feeding and waits for the feeder.
    void finish();

  private:
    StreamReplayer(int fileFd, int writeFd, int clientFd, std::function<bool()> mayEnd);
    void feed();
    bool writeAll(const uint8_t* data, size_t length);

    int fileFd_;
    int writeFd_;
    int clientFd_;
    std::function<bool()> mayEnd_;
    std::atomic<bool> stop_{false};
    platform::DispatchGroup running_;
    bool finished_ = false;
};
