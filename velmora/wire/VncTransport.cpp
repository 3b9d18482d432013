#include "velmora/wire/VncTransport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "velmora/wire/VncReader.h"
#include "velmora/wire/VncWriter.h"

namespace velmora {

namespace {
// How long a writer lets a read under way send its bytes: a megabyte's copy out of the
// socket takes a tenth of a millisecond or two.
constexpr auto kHandOffPatience = std::chrono::microseconds(250);
}  // namespace

// One descriptor of the connection, shared by the streams over it.
struct VncTransport::Endpoint {
    std::atomic<int> fd{-1};
    bool isSocket = false;
    bool discard = false;  // an output that drops what is written
    std::atomic<bool> readable{false};
    std::atomic<bool> ended{false};
    std::atomic<int> error{0};
    std::atomic<bool> writeClosed{false};
    std::atomic<bool> released{false};

    // A write that comes while a read copies from the same socket is sent by the reading
    // thread as soon as its read returns. Sent by the writer, it would sleep on the kernel's
    // lock of the socket for the rest of the copy and then wait to be woken: on a busy
    // machine a key event pressed during a large update left the better part of a
    // millisecond later. Reads never block (the socket is non-blocking), so a read ends
    // within a copy; but the reading thread may lose its processor as its read returns, and
    // the write would wait milliseconds for it to run again. So past the time a copy takes
    // the writer takes its write back and sends it itself: the lock is free by then.
    struct HandedWrite {
        const uint8_t* data = nullptr;
        size_t length = 0;
        bool done = false;
        ssize_t result = 0;
        int error = 0;
    };
    std::mutex handOffMutex;
    std::condition_variable handOffChanged;
    int reads = 0;                  // reads under way on this socket
    HandedWrite* handed = nullptr;  // the write waiting for one of them

    // One send that neither waits for room nor raises SIGPIPE, by whichever thread makes it.
    static ssize_t sendNow(int fd, const uint8_t* data, size_t length) {
        return ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    // Sends `data` through a read under way, if there is one. Returns false when the caller
    // is to send it itself.
    bool sendThroughRead(int fd, const uint8_t* data, size_t length, ssize_t& result, int& error) {
        std::unique_lock lock(handOffMutex);
        handOffChanged.wait(lock, [&] { return handed == nullptr; });  // one write at a time
        if (reads == 0) return false;
        HandedWrite write{data, length};
        handed = &write;
        if (!handOffChanged.wait_for(lock, kHandOffPatience, [&] { return write.done; })) {
            // Sent from here while the write still holds its turn, so no later one overtakes it.
            write.result = sendNow(fd, data, length);
            write.error = write.result < 0 ? errno : 0;
        }
        handed = nullptr;
        handOffChanged.notify_all();
        result = write.result;
        error = write.error;
        return true;
    }

    void readStarting() {
        std::lock_guard lock(handOffMutex);
        ++reads;
    }

    // Sends the write that waited for this read, if any; leaves errno as the read left it.
    void readEnded(int fd) {
        const int readError = errno;
        std::lock_guard lock(handOffMutex);
        --reads;
        if (handed && !handed->done) {
            handed->result = sendNow(fd, handed->data, handed->length);
            handed->error = handed->result < 0 ? errno : 0;
            handed->done = true;
            handOffChanged.notify_all();
        }
        errno = readError;
    }

    ~Endpoint() {
        int descriptor = fd.exchange(-1);
        if (descriptor >= 0) ::close(descriptor);
    }
};

namespace {

class EndpointInputStream final : public VncInputStream {
  public:
    explicit EndpointInputStream(std::shared_ptr<VncTransport::Endpoint> endpoint)
        : endpoint_(std::move(endpoint)) {}

    bool hasBytesAvailable() override {
        return endpoint_->readable.load() && !endpoint_->ended.load() &&
               endpoint_->error.load() == 0;
    }

    // 0 means nothing more for now: would block, or the end (then `ended` is set).
    ssize_t read(uint8_t* buffer, size_t length) override {
        return readWith(length, [&](int fd) {
            return endpoint_->isSocket ? ::recv(fd, buffer, length, MSG_DONTWAIT)
                                       : ::read(fd, buffer, length);
        });
    }

    ssize_t readPieces(const iovec* pieces, int count) override {
        size_t length = 0;
        for (int i = 0; i < count; ++i) length += pieces[i].iov_len;
        return readWith(length, [&](int fd) {
            if (!endpoint_->isSocket) return ::readv(fd, pieces, count);
            msghdr message{};
            message.msg_iov = const_cast<iovec*>(pieces);
            message.msg_iovlen = static_cast<size_t>(count);
            return ::recvmsg(fd, &message, MSG_DONTWAIT);
        });
    }

    int pollDescriptor() override { return endpoint_->fd.load(); }
    bool atEnd() override { return endpoint_->ended.load(); }

    void setReadLowWater(size_t bytes) override {
        const int wanted = static_cast<int>(std::clamp<size_t>(bytes, 1, 1 << 20));
        if (!endpoint_->isSocket || wanted == lowWater_) return;
        int fd = endpoint_->fd.load();
        if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &wanted, sizeof wanted) == 0)
            lowWater_ = wanted;
    }

  private:
    template <typename Call>
    ssize_t readWith(size_t length, Call call) {
        int fd = endpoint_->fd.load();
        if (fd < 0) return 0;
        const bool handsOff = endpoint_->isSocket;
        for (;;) {
            if (handsOff) endpoint_->readStarting();
            ssize_t n = call(fd);
            if (handsOff) endpoint_->readEnded(fd);
            if (n > 0) {
                if (static_cast<size_t>(n) < length) endpoint_->readable = false;  // drained
                return n;
            }
            if (n == 0) {
                endpoint_->ended = true;
                // A reset that a send saw first ends the reads as a failure, not as an end.
                return endpoint_->error.load() != 0 ? -1 : 0;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                endpoint_->readable = false;
                return 0;
            }
            endpoint_->error = errno;
            return -1;
        }
    }

    std::shared_ptr<VncTransport::Endpoint> endpoint_;
    int lowWater_ = 1;  // changed under the reader's lock only
};

class EndpointOutputStream final : public VncOutputStream {
  public:
    explicit EndpointOutputStream(std::shared_ptr<VncTransport::Endpoint> endpoint)
        : endpoint_(std::move(endpoint)) {}

    ssize_t write(const uint8_t* data, size_t length) override {
        if (endpoint_->writeClosed.load()) return -1;
        if (endpoint_->discard) return static_cast<ssize_t>(length);
        int fd = endpoint_->fd.load();
        if (fd < 0) return 0;  // not connected yet
        for (;;) {
            ssize_t n = 0;
            int error = 0;
            if (!endpoint_->isSocket) {
                n = ::write(fd, data, length);
                error = errno;
            } else if (!endpoint_->sendThroughRead(fd, data, length, n, error)) {
                n = VncTransport::Endpoint::sendNow(fd, data, length);
                error = errno;
            }
            if (n >= 0) return n;
            if (error == EINTR) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) return 0;
            // A reset that a send reports first is gone for the reads on the same socket,
            // which would see only an end of stream: kept, so that the session ends with
            // the failure it is rather than as if the server had closed.
            if (error == ECONNRESET && endpoint_->isSocket) {
                int none = 0;
                endpoint_->error.compare_exchange_strong(none, ECONNRESET);
            }
            return -1;
        }
    }

    void close() override {
        if (endpoint_->writeClosed.exchange(true)) return;
        int fd = endpoint_->fd.load();
        if (fd >= 0 && endpoint_->isSocket) ::shutdown(fd, SHUT_WR);
    }

  private:
    std::shared_ptr<VncTransport::Endpoint> endpoint_;
};

// Ends the connection of a socket endpoint for good while its descriptor's number stays
// taken: the session's threads may still be reading or polling that number, and one closed
// under them could name an unrelated file by their next call. Shutting the socket down is not
// enough: a peer in the middle of sending to a receive window that nobody reads any more
// would wait on it for as long as the descriptor stays open. The number now names a socket
// whose other end is gone (reads see the end, writes fail), and the connection's last
// reference goes, so the peer learns of it at once.
void releaseSocket(VncTransport::Endpoint& endpoint) {
    const int fd = endpoint.fd.load();
    if (fd < 0 || !endpoint.isSocket || endpoint.released.exchange(true)) return;
    ::shutdown(fd, SHUT_RDWR);
    int ended[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ended) != 0) return;
    ::close(ended[1]);
    ::dup3(ended[0], fd, O_CLOEXEC);
    ::close(ended[0]);
}

bool isSocketDescriptor(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

std::shared_ptr<VncTransport::Endpoint> endpointFor(int fd) {
    auto endpoint = std::make_shared<VncTransport::Endpoint>();
    if (fd < 0) {
        endpoint->discard = true;
        return endpoint;
    }
    endpoint->isSocket = isSocketDescriptor(fd);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    endpoint->fd = fd;
    return endpoint;
}

}  // namespace

std::shared_ptr<VncTransport> VncTransport::forHost(std::string host, uint16_t port) {
    std::shared_ptr<VncTransport> transport(new VncTransport);
    transport->host_ = std::move(host);
    transport->port_ = port;
    transport->connectsToHost_ = true;
    transport->input_ = std::make_shared<Endpoint>();
    transport->input_->isSocket = true;
    transport->output_ = transport->input_;
    transport->inputStream_ = std::make_shared<EndpointInputStream>(transport->input_);
    transport->outputStream_ = std::make_shared<EndpointOutputStream>(transport->output_);
    transport->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return transport;
}

std::shared_ptr<VncTransport> VncTransport::forDescriptors(int inputFd, int outputFd) {
    std::shared_ptr<VncTransport> transport(new VncTransport);
    transport->input_ = endpointFor(inputFd);
    transport->output_ = outputFd == inputFd ? transport->input_ : endpointFor(outputFd);
    transport->inputStream_ = std::make_shared<EndpointInputStream>(transport->input_);
    transport->outputStream_ = std::make_shared<EndpointOutputStream>(transport->output_);
    transport->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return transport;
}

VncTransport::~VncTransport() {
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::shared_ptr<VncInputStream> VncTransport::inputStream() const {
    return inputStream_;
}
std::shared_ptr<VncOutputStream> VncTransport::outputStream() const {
    return outputStream_;
}

void VncTransport::start(std::shared_ptr<VncReader> reader, std::shared_ptr<VncWriter> writer,
                         std::weak_ptr<VncTransportListener> listener) {
    reader_ = std::move(reader);
    writer_ = std::move(writer);
    listener_ = std::move(listener);
    std::weak_ptr<VncTransport> weak = weak_from_this();
    reader_->setPullRequestHandler([weak] {
        if (auto self = weak.lock()) self->wake();
    });
    writer_->setSpaceRequestHandler([weak] {
        if (auto self = weak.lock()) {
            self->spaceWanted_ = true;
            self->wake();
        }
    });
    // The thread keeps the transport alive until it leaves; close() never waits for it, so
    // a close during a slow name look-up returns at once.
    std::thread([self = shared_from_this()] { self->run(); }).detach();
}

void VncTransport::wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void VncTransport::close() {
    if (closing_.exchange(true)) return;
    // A connection the I/O thread is still making is let go by that thread.
    for (const auto& endpoint : {input_, output_}) releaseSocket(*endpoint);
    if (reader_) reader_->closeStream();
    wake();
}

bool VncTransport::connect(const std::shared_ptr<VncTransportListener>& listener) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* addresses = nullptr;
    std::string service = std::to_string(port_);
    int rc = getaddrinfo(host_.c_str(), service.c_str(), &hints, &addresses);
    if (rc != 0) {
        if (!closing_ && listener)
            listener->transportFailed(rc == EAI_SYSTEM ? errno : EHOSTUNREACH, gai_strerror(rc));
        return false;
    }
    int lastError = ECONNREFUSED;
    for (addrinfo* a = addresses; a && !closing_; a = a->ai_next) {
        int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            lastError = errno;
            ::close(fd);
            continue;
        }
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
        while (!closing_ && ::poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
        int soError = 0;
        socklen_t length = sizeof soError;
        if (closing_ || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0 ||
            soError != 0) {
            lastError = soError ? soError : ECANCELED;
            ::close(fd);
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        input_->fd = fd;
        freeaddrinfo(addresses);
        return true;
    }
    freeaddrinfo(addresses);
    if (!closing_ && listener) listener->transportFailed(lastError, std::strerror(lastError));
    return false;
}

void VncTransport::run() {
    pthread_setname_np(pthread_self(), "vnc-io");
    runUntilClosed();
    // close() may have come while the connection was being made, before its descriptor was
    // there to let go of.
    if (closing_)
        for (const auto& endpoint : {input_, output_}) releaseSocket(*endpoint);
}

void VncTransport::runUntilClosed() {
    auto notify = [this](auto&& call) {
        if (closing_) return;
        if (auto listener = listener_.lock()) call(*listener);
    };

    if (connectsToHost_ && !connect(listener_.lock())) return;
    int socketFd = input_->isSocket ? input_->fd.load() : -1;
    notify([&](VncTransportListener& l) { l.transportOpened(socketFd); });
    // Room for the first writes, which may have waited for the connection.
    writer_->signalSpaceAvailable();

    bool inputDone = false;
    // While the consumer reads by itself this thread watches only for the peer's end; once
    // seen, it waits for the consumer to finish instead of waking for it again.
    bool peerEndSeen = false;
    while (!closing_) {
        // A consumer reading by itself may have met the end or a failure first.
        if (!inputDone && (input_->error.load() || input_->ended.load())) {
            inputDone = true;
            if (int error = input_->error.load()) {
                notify([&](VncTransportListener& l) {
                    l.transportFailed(error, std::strerror(error));
                });
            } else {
                reader_->signalEndOfStream();
                notify([](VncTransportListener& l) { l.transportEnded(); });
            }
            continue;
        }
        pollfd fds[3];
        int count = 0;
        fds[count++] = {wakeFd_, POLLIN, 0};
        short inEvents = 0;
        if (!inputDone) {
            if (reader_->wantsData())
                inEvents = POLLIN;
            else if (input_->isSocket && !peerEndSeen)
                inEvents = POLLRDHUP;
        }
        short outEvents = (spaceWanted_ && !output_->discard) ? POLLOUT : 0;
        int inIndex = -1, outIndex = -1;
        if (input_ == output_) {
            if (inEvents | outEvents) {
                inIndex = outIndex = count;
                fds[count++] = {input_->fd.load(), static_cast<short>(inEvents | outEvents), 0};
            }
        } else {
            if (inEvents) {
                inIndex = count;
                fds[count++] = {input_->fd.load(), inEvents, 0};
            }
            if (outEvents) {
                outIndex = count;
                fds[count++] = {output_->fd.load(), outEvents, 0};
            }
        }
        if (outEvents == 0 && spaceWanted_ && output_->discard) {
            spaceWanted_ = false;
            writer_->signalSpaceAvailable();
        }
        if (::poll(fds, static_cast<nfds_t>(count), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (closing_) break;
        if (fds[0].revents) {
            uint64_t drained;
            [[maybe_unused]] ssize_t n = ::read(wakeFd_, &drained, sizeof drained);
        }
        if (outIndex >= 0 && (fds[outIndex].revents & (POLLOUT | POLLERR | POLLHUP)) &&
            spaceWanted_) {
            spaceWanted_ = false;
            writer_->signalSpaceAvailable();
        }
        if (inIndex >= 0 && (fds[inIndex].revents & (POLLIN | POLLHUP | POLLERR | POLLRDHUP)) &&
            inEvents) {
            if (inEvents == POLLRDHUP) peerEndSeen = true;
            input_->readable = true;
            reader_->signalDataAvailable();
            if (int error = input_->error.load()) {
                inputDone = true;
                notify([&](VncTransportListener& l) {
                    l.transportFailed(error, std::strerror(error));
                });
            } else if (input_->ended.load()) {
                inputDone = true;
                reader_->signalEndOfStream();
                notify([](VncTransportListener& l) { l.transportEnded(); });
            } else {
                notify([](VncTransportListener& l) { l.transportHasBytes(); });
            }
        }
    }
}

}  // namespace velmora
