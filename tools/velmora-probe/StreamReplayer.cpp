/*
 * Plays recorded bytes into a pipe whose read end takes the place of a server connection. start()
 * queues feed() on a global queue; feed() copies the file through writeAll() and then holds the
 * pipe open until mayEnd_ answers true or finish() raises stop_. Closing the write end is what
 * gives the client its end of stream. feed() closes the write end and the file itself, and the
 * destructor waits for it through finish(), so the task does not outlive the object.
 */
#include "StreamReplayer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

std::unique_ptr<StreamReplayer> StreamReplayer::start(int fileFd, std::function<bool()> mayEnd,
                                                      std::string& error) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        ::close(fileFd);
        return nullptr;
    }
    // The writes must not block: a session that failed stops reading with the pipe full, and
    // a blocked write would keep finish() waiting for ever.
    if (::fcntl(pipeFds[1], F_SETFL, O_NONBLOCK) != 0) {
        error = std::strerror(errno);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        ::close(fileFd);
        return nullptr;
    }
    std::unique_ptr<StreamReplayer> replayer(
        new StreamReplayer(fileFd, pipeFds[1], pipeFds[0], std::move(mayEnd)));
    StreamReplayer* self = replayer.get();
    replayer->running_.async(platform::DispatchQueue::global(), [self] { self->feed(); });
    return replayer;
}

StreamReplayer::StreamReplayer(int fileFd, int writeFd, int clientFd, std::function<bool()> mayEnd)
    : fileFd_(fileFd), writeFd_(writeFd), clientFd_(clientFd), mayEnd_(std::move(mayEnd)) {}

StreamReplayer::~StreamReplayer() {
    finish();
    if (clientFd_ >= 0) ::close(clientFd_);
}

int StreamReplayer::takeClientFd() {
    int fd = clientFd_;
    clientFd_ = -1;
    return fd;
}

void StreamReplayer::finish() {
    if (finished_) return;
    finished_ = true;
    stop_ = true;
    running_.wait();
}

// Waits for room in the pipe in short steps, so that finish() is heard.
bool StreamReplayer::writeAll(const uint8_t* data, size_t length) {
    while (length > 0 && !stop_) {
        pollfd fd{writeFd_, POLLOUT, 0};
        // A timeout or an interrupted poll goes round again, which looks at stop_ at least every
        // 100 ms while the pipe is full.
        if (::poll(&fd, 1, 100) <= 0) continue;
        ssize_t n = ::write(writeFd_, data, length);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;  // the client has gone
        data += n;
        length -= static_cast<size_t>(n);
    }
    // False when stop_ cut the copy short, which makes feed() stop reading.
    return length == 0;
}

void StreamReplayer::feed() {
    uint8_t buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fileFd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // A read error is reported, then handled like the end of the file.
        if (n < 0) std::fprintf(stderr, "velmora-probe: replay file: %s\n", std::strerror(errno));
        if (n <= 0 || !writeAll(buffer, size_t(n))) break;
    }
    while (!stop_ && !mayEnd_()) ::usleep(20 * 1000);
    ::close(writeFd_);
    ::close(fileFd_);
}
