/*
 * Serves one recording to one TCP client from a background thread. The constructor binds and
 * listens before it starts the thread, so the port is known and connectable at once. A single poll
 * loop both sends and drains, and the thread must end before the socket and the recording may go.
 */
#include "bench/VncLoopbackPlayer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "bench/SystemCounts.h"

namespace velmora::bench {

VncLoopbackPlayer::VncLoopbackPlayer(std::span<const uint8_t> recording) : recording_(recording) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed port makes the kernel pick a free one, which getsockname writes back into
    // address.
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
        listen(listener_, 1) ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length))
        throw std::runtime_error("VncLoopbackPlayer: cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { play(); });
}

VncLoopbackPlayer::~VncLoopbackPlayer() {
    // play() uses listener_, so the thread must end before the close.
    join();
    if (listener_ >= 0) ::close(listener_);
}

void VncLoopbackPlayer::join() {
    if (thread_.joinable()) thread_.join();
}

void VncLoopbackPlayer::play() {
    ignoreReadsOfThisThread();
    // Its destructor runs on every return from play(), still on this thread.
    struct Excluded {
        ~Excluded() { excludeThisThreadFromCounts(); }
    } excluded;
    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, 30000) != 1) return;  // no client came
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint64_t sent = 0;
    bool writing = true;
    uint8_t sink[65536];
    for (;;) {
        // POLLOUT is dropped once all is sent: an idle socket stays writable, and poll would keep
        // returning at once.
        pollfd p{fd, short(POLLIN | (writing ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 30000) <= 0) break;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::read(fd, sink, sizeof sink);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;  // hung up
        }
        if (writing && (p.revents & POLLOUT)) {
            const ssize_t n =
                ::send(fd, recording_.data() + sent, recording_.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR) break;
            if (n > 0) sent += uint64_t(n);
            if (sent == recording_.size()) {
                // Closes only the sending half: the client reads to end of file while its own
                // bytes are still drained.
                shutdown(fd, SHUT_WR);
                writing = false;
            }
        }
    }
    ::close(fd);
}

}  // namespace velmora::bench
