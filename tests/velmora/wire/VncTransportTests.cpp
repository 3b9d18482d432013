#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "tests/support/PeerReadyLimit.h"
#include "velmora/wire/VncReader.h"
#include "velmora/wire/VncTransport.h"
#include "velmora/wire/VncWriter.h"

using namespace velmora;
using namespace std::chrono_literals;

namespace {

constexpr double kLimitSeconds =
    std::chrono::duration<double>(testsupport::kPeerReadyLimit).count();

struct Recorder : VncTransportListener {
    std::promise<int> openedFd;
    std::promise<std::string> failure;
    void transportOpened(int fd) override { openedFd.set_value(fd); }
    void transportFailed(int, const std::string& reason) override { failure.set_value(reason); }
};

int listenOnLoopback(uint16_t& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd, 4);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// Both ends of a connection over loopback, and a transport over the client's end.
struct LoopbackPair {
    int listener = -1, client = -1, server = -1;
    std::shared_ptr<VncTransport> transport;
    LoopbackPair() {
        uint16_t port = 0;
        listener = listenOnLoopback(port);
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            server = accept(listener, nullptr, nullptr);
        // The transport closes the client's end.
        transport = VncTransport::forDescriptors(client, client);
        if (server < 0) transport.reset();
    }
    ~LoopbackPair() {
        if (server >= 0) close(server);
        close(listener);
    }
};

struct Session {
    std::shared_ptr<VncTransport> transport;
    std::shared_ptr<VncReader> reader;
    std::shared_ptr<VncWriter> writer;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();

    explicit Session(std::shared_ptr<VncTransport> t) : transport(std::move(t)) {
        reader = std::make_shared<VncReader>(transport->inputStream());
        writer = std::make_shared<VncWriter>(transport->outputStream(),
                                             platform::DispatchQueue::serial("send"));
        transport->start(reader, writer, recorder);
    }
    ~Session() { transport->close(); }
};

}  // namespace

TEST(VncTransport, ConnectsToALoopbackServerAndCarriesBytesBothWays) {
    uint16_t port = 0;
    int listener = listenOnLoopback(port);
    Session session(VncTransport::forHost("127.0.0.1", port));
    int server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    auto opened = session.recorder->openedFd.get_future();
    ASSERT_EQ(opened.wait_for(testsupport::kPeerReadyLimit), std::future_status::ready);
    EXPECT_GE(opened.get(), 0) << "a TCP connection hands its socket over";

    ASSERT_EQ(write(server, "RFB 003.008\n", 12), 12);
    auto version = session.reader->readBlocking(12, kLimitSeconds);
    ASSERT_TRUE(version);
    EXPECT_EQ(std::string(version->begin(), version->end()), "RFB 003.008\n");

    std::string reply = "RFB 003.008\n";
    EXPECT_TRUE(session.writer->writeBlocking(
        {reinterpret_cast<const uint8_t*>(reply.data()), reply.size()}));
    char got[12];
    ASSERT_EQ(read(server, got, 12), 12);
    EXPECT_EQ(std::string(got, 12), reply);
    close(server);
    close(listener);
}

TEST(VncTransport, WritesBeforeTheConnectionIsUpWaitForIt) {
    uint16_t port = 0;
    int listener = listenOnLoopback(port);
    Session session(VncTransport::forHost("localhost", port));
    uint8_t byte = 42;
    EXPECT_TRUE(session.writer->writeBlocking({&byte, 1}, kLimitSeconds));
    int server = accept(listener, nullptr, nullptr);
    uint8_t got = 0;
    ASSERT_EQ(read(server, &got, 1), 1);
    EXPECT_EQ(got, 42);
    close(server);
    close(listener);
}

TEST(VncTransport, ARefusedConnectionIsReported) {
    uint16_t port = 0;
    int listener = listenOnLoopback(port);
    close(listener);  // nothing listens there now
    Session session(VncTransport::forHost("127.0.0.1", port));
    auto failure = session.recorder->failure.get_future();
    ASSERT_EQ(failure.wait_for(testsupport::kPeerReadyLimit), std::future_status::ready);
    EXPECT_EQ(failure.get(), "Connection refused");
}

TEST(VncTransport, AnUnknownHostIsReported) {
    Session session(VncTransport::forHost("no-such-host.invalid", 5900));
    auto failure = session.recorder->failure.get_future();
    ASSERT_EQ(failure.wait_for(testsupport::kPeerReadyLimit), std::future_status::ready);
    EXPECT_FALSE(failure.get().empty());
}

TEST(VncTransport, ARecordedStreamReplaysWithRepliesDropped) {
    char path[] = "/tmp/tevalo-replay-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_EQ(write(fd, "RFB 003.008\n\x01\x01", 14), 14);
    lseek(fd, 0, SEEK_SET);
    unlink(path);
    Session session(VncTransport::forDescriptors(fd, -1));
    auto bytes = session.reader->readBlocking(14, kLimitSeconds);
    ASSERT_TRUE(bytes);
    EXPECT_EQ((*bytes)[13], 1);
    uint8_t reply[12] = {};
    EXPECT_TRUE(session.writer->writeBlocking({reply, sizeof reply}));
}

TEST(VncTransport, AnEmptyHostNameIsAFailedLookUpNotADescriptorSession) {
    Session session(VncTransport::forHost("", 5900));
    auto failure = session.recorder->failure.get_future();
    ASSERT_EQ(failure.wait_for(testsupport::kPeerReadyLimit), std::future_status::ready);
    EXPECT_FALSE(failure.get().empty());
}

// A session closed while its server streams more than it reads (a window closed during a
// large update): the server must learn that the connection is gone although the transport
// lives on, not stay blocked on a receive window that nobody empties any more.
TEST(VncTransport, AServerSendingToAClosedTransportLearnsThatTheConnectionIsGone) {
    uint16_t port = 0;
    int listener = listenOnLoopback(port);
    Session session(VncTransport::forHost("127.0.0.1", port));
    int server = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    ASSERT_GE(server, 0);
    ASSERT_EQ(session.recorder->openedFd.get_future().wait_for(testsupport::kPeerReadyLimit),
              std::future_status::ready);

    // Nobody consumes: the reader's ring fills, then the socket's buffers, until the server
    // cannot send for a while.
    const std::vector<uint8_t> chunk(64 * 1024, 0x5A);
    size_t sent = 0;
    for (;;) {
        ssize_t n = send(server, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << strerror(errno);
        pollfd room{server, POLLOUT, 0};
        if (poll(&room, 1, 1000) == 0) break;
    }
    ASSERT_GT(sent, VncReader::kBufferSize);

    session.transport->close();
    // The transport and its streams are still held (by the session here).
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kPeerReadyLimit;
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < deadline) {
        pollfd room{server, POLLOUT, 0};
        if (poll(&room, 1, 100) <= 0) continue;
        ssize_t n = send(server, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        gone = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
    }
    EXPECT_TRUE(gone) << "the server still sends into a connection the client has closed";
    uint8_t byte;
    EXPECT_EQ(session.transport->inputStream()->read(&byte, 1), 0);
    EXPECT_TRUE(session.transport->inputStream()->atEnd()) << "a closed transport reads the end";
    EXPECT_LT(session.transport->outputStream()->write(&byte, 1), 0)
        << "a closed transport fails to write";
    close(server);
    close(listener);
}

// Input sent while large reads copy from the same socket (key events during a big update):
// every write reports what it sent, and the server receives all of it, whole and in order,
// while the stream it sends arrives intact.
TEST(VncTransport, WritesDuringLargeReadsArriveWholeAndInOrder) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.transport);
    const int client = pair.client, server = pair.server;
    auto input = pair.transport->inputStream();
    auto output = pair.transport->outputStream();

    constexpr size_t kStream = 48 << 20;
    auto streamByte = [](size_t i) { return uint8_t(i * 131 + (i >> 12)); };
    std::thread sender([&] {
        std::vector<uint8_t> chunk(256 * 1024);
        for (size_t done = 0; done < kStream;) {
            const size_t length = std::min(chunk.size(), kStream - done);
            for (size_t i = 0; i < length; ++i) chunk[i] = streamByte(done + i);
            for (size_t sent = 0; sent < length;) {
                const ssize_t n = send(server, chunk.data() + sent, length - sent, MSG_NOSIGNAL);
                if (n <= 0) return;
                sent += size_t(n);
            }
            done += length;
        }
    });
    std::vector<uint8_t> received;
    std::thread serverReader([&] {
        uint8_t buffer[4096];
        for (;;) {
            const ssize_t n = recv(server, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            received.insert(received.end(), buffer, buffer + n);
        }
    });
    size_t streamed = 0, damaged = 0;
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        std::vector<uint8_t> buffer(1 << 20);
        while (streamed < kStream) {
            const ssize_t n = input->read(buffer.data(), buffer.size());
            if (n < 0 || (n == 0 && input->atEnd())) return;
            if (n == 0) {
                pollfd readable{client, POLLIN, 0};
                poll(&readable, 1, 100);
                continue;
            }
            for (ssize_t i = 0; i < n; ++i)
                damaged += buffer[size_t(i)] != streamByte(streamed + size_t(i));
            streamed += size_t(n);
        }
        reading = false;
    });

    // Key events spread over the whole stream, so that many come while a read copies.
    std::vector<uint8_t> expected;
    bool failed = false;
    for (uint32_t key = 0; !failed && (reading || key < 100); ++key) {
        const uint8_t event[8] = {
            4, 1, 0, 0, uint8_t(key >> 24), uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key)};
        expected.insert(expected.end(), event, event + 8);
        for (size_t sent = 0; !failed && sent < sizeof event;) {
            const ssize_t n = output->write(event + sent, sizeof event - sent);
            failed = n < 0;
            if (n > 0) sent += size_t(n);
            if (n == 0) {
                pollfd room{client, POLLOUT, 0};
                poll(&room, 1, 100);
            }
        }
        std::this_thread::sleep_for(20us);
    }
    output->close();
    reader.join();
    sender.join();
    serverReader.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(streamed, kStream);
    EXPECT_EQ(damaged, 0u);
    EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size() << " bytes";
}

namespace {

std::atomic<bool> holdReader{false};
std::atomic<bool> readerHeld{false};

// Holds the thread it interrupts for as long as asked, three seconds at most.
void holdWhileAsked(int) {
    readerHeld = true;
    const timespec pause{0, 1'000'000};
    for (int i = 0; i < 3000 && holdReader.load(); ++i) nanosleep(&pause, nullptr);
    readerHeld = false;
}

}  // namespace

// A reading thread can lose its processor just as its read returns, before it sends the
// write that came meanwhile (a signal holds it there, most times it comes during a read):
// the write leaves without waiting for that thread to run again.
TEST(VncTransport, AWriteDoesNotWaitForAReadingThreadHeldUpAfterItsRead) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.transport);
    const int server = pair.server;
    auto input = pair.transport->inputStream();
    auto output = pair.transport->outputStream();

    std::atomic<bool> stop{false};
    std::thread sender([&] {
        std::vector<uint8_t> chunk(256 * 1024, 0x5A);
        while (!stop && send(server, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
    });
    std::vector<uint8_t> received;
    std::thread serverReader([&] {
        uint8_t buffer[4096];
        for (ssize_t n; (n = recv(server, buffer, sizeof buffer, 0)) > 0;)
            received.insert(received.end(), buffer, buffer + n);
    });
    // Reads back to back, without waiting in between: the thread is nearly always inside
    // one, so that the signal most times comes during a read.
    std::atomic<uint64_t> readsMade{0};
    std::thread reader([&] {
        std::vector<uint8_t> buffer(1 << 20);
        while (!stop) {
            const ssize_t n = input->read(buffer.data(), buffer.size());
            if (n < 0 || (n == 0 && input->atEnd())) return;
            ++readsMade;
        }
    });

    struct sigaction hold = {}, previous = {};
    hold.sa_handler = holdWhileAsked;
    hold.sa_flags = SA_RESTART;
    sigemptyset(&hold.sa_mask);
    sigaction(SIGUSR1, &hold, &previous);
    std::vector<uint8_t> expected;
    bool writeFailed = false;
    for (uint32_t key = 0; key < 10 && !writeFailed && !HasFailure(); ++key) {
        // The thread is reading again (not still starting, nor just let go).
        const auto until = std::chrono::steady_clock::now() + 5s;
        for (const uint64_t before = readsMade;
             readsMade < before + 3 && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(100us);
        holdReader = true;
        pthread_kill(reader.native_handle(), SIGUSR1);
        while (!readerHeld && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(100us);
        const uint8_t event[8] = {4, 1, 0, 0, 0, 0, 0, uint8_t(key)};
        expected.insert(expected.end(), event, event + 8);
        const auto start = std::chrono::steady_clock::now();
        for (size_t sent = 0; sent < sizeof event && !writeFailed;) {
            const ssize_t n = output->write(event + sent, sizeof event - sent);
            writeFailed = n < 0;
            if (n > 0) sent += size_t(n);
        }
        const auto took = std::chrono::steady_clock::now() - start;
        const bool held = readerHeld;
        holdReader = false;
        while (readerHeld) std::this_thread::sleep_for(100us);
#if !defined(TEVALO_UNDER_TSAN)
        // TSan runs a signal's handler at its next interception of the thread, not where the
        // signal stopped it: the handler may then hold the thread inside the transport's own
        // lock, which no write can pass. There only the stream and the races are checked.
        EXPECT_TRUE(held) << "the reading thread was never held";
        EXPECT_LT(took, 1s) << "key " << key << " waited for the held reading thread";
#else
        (void)held, (void)took;
#endif
    }
    stop = true;
    output->close();
    reader.join();
    sigaction(SIGUSR1, &previous, nullptr);
    shutdown(server, SHUT_RDWR);
    sender.join();
    serverReader.join();
    EXPECT_FALSE(writeFailed);
    EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size() << " bytes";
}
