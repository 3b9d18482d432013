/*
 * Puts a relay between a client and a TCP server and copies what the server sends into a file.
 * start() connects, makes a socket pair and queues relay() on a global queue; the caller then
 * fetches its end of the pair with takeClientFd(). Once it runs, relay() alone uses the server
 * socket and its own end of the pair, and closes both as it leaves. finish() raises stop_, waits
 * for the relay and only then closes the file. The destructor goes through finish(), so the raw
 * pointer in the queued task stays valid while the task runs.
 */
#include "StreamRecorder.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// write() may take only part of the data, so the rest is offered again until nothing is left; an
// interrupting signal just repeats the call.
bool writeAll(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

int connectTo(const std::string& host, uint16_t port, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int status = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (status != 0) {
        error = gai_strerror(status);
        return -1;
    }
    int fd = -1;
    // Tries the addresses in the resolver's order and keeps the first one that accepts; a failed
    // attempt closes its socket and moves on.
    for (addrinfo* a = found; a; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        error = std::strerror(errno);
        ::close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    return fd;
}

}  // namespace

std::unique_ptr<StreamRecorder> StreamRecorder::start(const std::string& host, uint16_t port,
                                                      int fileFd, std::string& error) {
    int serverFd = connectTo(host, port, error);
    // fileFd belongs to this function from the call on, so the failing paths close it.
    if (serverFd < 0) {
        ::close(fileFd);
        return nullptr;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        error = std::strerror(errno);
        ::close(serverFd);
        ::close(fileFd);
        return nullptr;
    }
    std::unique_ptr<StreamRecorder> recorder(
        new StreamRecorder(serverFd, pair[1], pair[0], fileFd));
    StreamRecorder* self = recorder.get();
    recorder->running_.async(platform::DispatchQueue::global(), [self] { self->relay(); });
    return recorder;
}

StreamRecorder::StreamRecorder(int serverFd, int relayFd, int clientFd, int fileFd)
    : serverFd_(serverFd), relayFd_(relayFd), clientFd_(clientFd), fileFd_(fileFd) {}

StreamRecorder::~StreamRecorder() {
    finish();
    if (clientFd_ >= 0) ::close(clientFd_);
}

int StreamRecorder::takeClientFd() {
    int fd = clientFd_;
    // -1 marks the descriptor as handed over: the destructor then leaves it alone, and a second
    // call gets -1.
    clientFd_ = -1;
    return fd;
}

void StreamRecorder::finish() {
    if (finished_) return;
    finished_ = true;
    stop_ = true;
    running_.wait();
    if (::close(fileFd_) != 0)
        std::fprintf(stderr, "velmora-probe: record file: %s\n", std::strerror(errno));
}

// Server bytes go to the file and the client; client bytes go to the server. The server's
// end becomes the client's end of stream; the client's end (or finish()) ends the relay.
void StreamRecorder::relay() {
    bool serverOpen = true;
    bool fileOk = true;
    uint8_t buffer[64 * 1024];
    while (!stop_) {
        // poll() ignores a negative descriptor and clears its revents, so after the server's end
        // only the client is watched.
        pollfd fds[2] = {{serverOpen ? serverFd_ : -1, POLLIN, 0}, {relayFd_, POLLIN, 0}};
        int ready = ::poll(fds, 2, 100);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if (fds[0].revents) {
            ssize_t n = ::read(serverFd_, buffer, sizeof buffer);
            if (n > 0) {
                if (fileOk && !writeAll(fileFd_, buffer, size_t(n))) {
                    std::fprintf(stderr, "velmora-probe: record file: %s\n", std::strerror(errno));
                    // A failing record file is reported once; the session goes on without it.
                    fileOk = false;
                }
                if (!writeAll(relayFd_, buffer, size_t(n))) break;
            } else if (n == 0 || errno != EINTR) {
                ::shutdown(relayFd_, SHUT_WR);
                // Only the writing direction was shut: the client reads what is buffered, then the
                // end. Its own bytes are still read below, and dropped.
                serverOpen = false;
            }
        }
        if (fds[1].revents) {
            ssize_t n = ::read(relayFd_, buffer, sizeof buffer);
            if (n > 0) {
                if (serverOpen && !writeAll(serverFd_, buffer, size_t(n))) serverOpen = false;
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
    }
    ::close(serverFd_);
    ::close(relayFd_);
}
