/*
 * Plays a scripted RFB server to one client on a loopback TCP port. The builder calls append
 * closures to steps_; start() hands them to a thread that accepts one connection and runs them in
 * order until one returns false. That thread shares the connection, the reached marks and the
 * outcome with the test thread under mutex_, and cv_ wakes the waiting calls. The script must be
 * complete before start(), because steps_ is read without a lock. Bytes read are also recorded,
 * which gives the failure texts their offsets, and recording goes on after the last step.
 */
#include "tests/support/ScriptedServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Plain socket bytes over a descriptor it does not own: ScriptedConnection closes it. read() gives
// the byte count, 0 when the peer closed, or -1 with errno set.
class SocketChannel final : public ByteChannel {
  public:
    explicit SocketChannel(int fd) : fd_(fd) {}
    ssize_t read(uint8_t* buffer, size_t length, std::chrono::milliseconds timeout) override {
        pollfd p{fd_, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        // poll() sets no errno on a timeout, and readUntilClosed() would take a stale value for a
        // broken connection.
        if (ready == 0) errno = ETIMEDOUT;
        if (ready <= 0) return -1;
        ssize_t n;
        do {
            n = ::recv(fd_, buffer, length, 0);
        } while (n < 0 && errno == EINTR);
        return n;
    }
    bool write(const uint8_t* data, size_t length) override {
        while (length > 0) {
            // Without MSG_NOSIGNAL, writing to a departed client would raise SIGPIPE, which by
            // default ends the test process. send() may take only part of the data, hence the
            // loop.
            ssize_t n = ::send(fd_, data, length, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }

  private:
    int fd_;
};

std::string hexByte(uint8_t b) {
    // Two characters of prefix, two digits and the terminating zero.
    char text[5];
    snprintf(text, sizeof text, "0x%02x", b);
    return text;
}

}  // namespace

// Connection -------------------------------------------------------------------------------

ScriptedConnection::ScriptedConnection(int fd)
    : fd_(fd), channel_(std::make_unique<SocketChannel>(fd)) {}

ScriptedConnection::~ScriptedConnection() {
    // The channel goes first, while the descriptor it may use is still open.
    channel_.reset();
    ::close(fd_);
}

// The timeout covers the whole count, not each read: of 100 ms, a first piece that took 60 leaves
// 40 for the next. Timeout, close and error all give false, and the bytes that did arrive stay in
// received_.
bool ScriptedConnection::readExact(uint8_t* out, size_t count, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    size_t done = 0;
    while (done < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) return false;
        ssize_t n = channel_->read(out + done, count - done, left);
        if (n <= 0) return false;
        {
            // Only the recording is locked, not the wait for data, so received() does not block
            // the test thread during a slow read.
            std::lock_guard lock(mutex_);
            received_.insert(received_.end(), out + done, out + done + n);
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ScriptedConnection::write(const Bytes& bytes) {
    return channel_->write(bytes.data(), bytes.size());
}

// True once the client is gone, false if it is still connected when the time is up. Data arriving
// meanwhile is recorded and does not extend the deadline.
bool ScriptedConnection::readUntilClosed(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    uint8_t buffer[16384];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) return false;
        ssize_t n = channel_->read(buffer, sizeof buffer, left);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == ETIMEDOUT) return false;
            return true;  // reset or broken: gone as well
        }
        std::lock_guard lock(mutex_);
        received_.insert(received_.end(), buffer, buffer + n);
    }
}

// The descriptor stays with the connection. channel_ has no lock, so call this from a step, on the
// thread that reads and writes. A new channel must keep the same results: 0 for closed, -1 with
// ETIMEDOUT for a timeout.
void ScriptedConnection::setChannel(std::unique_ptr<ByteChannel> channel) {
    channel_ = std::move(channel);
}

// Counts bytes as the channel delivers them, which after setChannel() need not be the count on the
// wire.
uint64_t ScriptedConnection::offset() const {
    std::lock_guard lock(mutex_);
    return received_.size();
}

Bytes ScriptedConnection::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

// Server -----------------------------------------------------------------------------------

ScriptedServer::ScriptedServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one and servers of parallel tests do not
    // collide; getsockname() then tells which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 4) != 0)
        throw std::runtime_error(std::string("ScriptedServer: ") + std::strerror(errno));
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
}

// The order matters: the flag, then the eventfd to end a poll() in acceptClient(), then the
// shutdown to end a read in progress, then the join. The descriptors close last because the thread
// uses them until it ends.
ScriptedServer::~ScriptedServer() {
    stopping_ = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    {
        std::lock_guard lock(mutex_);
        if (connection_) ::shutdown(connection_->fd(), SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
    ::close(listenFd_);
    ::close(wakeFd_);
}

ScriptedServer& ScriptedServer::step(std::string name, Step step) {
    steps_.emplace_back(std::move(name), std::move(step));
    return *this;
}

// The name is kept twice: in marks_ while the script is built, for hasMark(), and in reachedMarks_
// when the thread gets there, for waitMark().
ScriptedServer& ScriptedServer::mark(std::string name) {
    marks_.push_back(name);
    return step("mark " + name, [this, name](ScriptedConnection&, std::string&) {
        {
            std::lock_guard lock(mutex_);
            reachedMarks_.push_back(name);
        }
        cv_.notify_all();
        return true;
    });
}

ScriptedServer& ScriptedServer::sendBytes(Bytes bytes) {
    return step("sendBytes", [bytes = std::move(bytes)](ScriptedConnection& c, std::string& f) {
        if (c.write(bytes)) return true;
        f = "the client is gone (" + std::string(std::strerror(errno)) + ")";
        return false;
    });
}

// Bits cleared in the mask are ignored: with mask 0xF0, an expected 0x10 accepts 0x1f. Bytes
// beyond the end of the mask must match in full, so an empty mask compares exactly.
ScriptedServer& ScriptedServer::expectBytes(Bytes bytes, Bytes mask) {
    return step("expectBytes", [this, bytes = std::move(bytes), mask = std::move(mask)](
                                   ScriptedConnection& c, std::string& f) {
        uint64_t start = c.offset();
        Bytes got(bytes.size());
        if (!c.readExact(got.data(), got.size(), timeout_)) {
            f = "at offset " + std::to_string(start) + ": wanted " + std::to_string(bytes.size()) +
                " bytes, got " + std::to_string(c.offset() - start);
            return false;
        }
        for (size_t i = 0; i < bytes.size(); ++i) {
            uint8_t m = i < mask.size() ? mask[i] : 0xFF;
            if ((got[i] & m) != (bytes[i] & m)) {
                f = "at offset " + std::to_string(start + i) + ": expected " + hexByte(bytes[i]) +
                    ", got " + hexByte(got[i]);
                return false;
            }
        }
        return true;
    });
}

// The check returns what is wrong with the bytes, or an empty string to accept them. Without a
// check the length alone is enough.
ScriptedServer& ScriptedServer::expectLength(size_t count, Check check) {
    return step("expectLength", [this, count, check = std::move(check)](ScriptedConnection& c,
                                                                        std::string& f) {
        uint64_t start = c.offset();
        Bytes got(count);
        if (!c.readExact(got.data(), count, timeout_)) {
            f = "at offset " + std::to_string(start) + ": wanted " + std::to_string(count) +
                " bytes, got " + std::to_string(c.offset() - start);
            return false;
        }
        std::string wrong = check ? check(got) : "";
        if (!wrong.empty()) f = "at offset " + std::to_string(start) + ": " + wrong;
        return wrong.empty();
    });
}

// Works out a message's full length from the bytes read so far. 0 means not known yet, with need
// saying how many bytes must be there first; nullopt means an unknown type. For SetEncodings with
// a count of 3, need goes from 1 to 4, then the result is 4 + 4 * 3 = 16.
std::optional<size_t> ScriptedServer::clientMessageLength(const Bytes& head, size_t& need) {
    need = 1;
    if (head.empty()) return 0;
    // Sets need as a side effect, then tells whether head is still too short to hold the length
    // field.
    auto needs = [&](size_t n) { return head.size() < (need = n); };
    switch (head[0]) {
        case 0:
            return 20;  // SetPixelFormat
        case 2:         // SetEncodings: u16 count at 2, then 4 bytes each
            if (needs(4)) return 0;
            return 4 + 4 * static_cast<size_t>(readBe16(head, 2));
        case 3:
            return 10;  // FramebufferUpdateRequest
        case 4:
            return 8;  // KeyEvent
        case 5:
            return 6;  // PointerEvent
        case 6:        // ClientCutText: u32 length at 4
            if (needs(8)) return 0;
            return 8 + static_cast<size_t>(readBe32(head, 4));
        case 8:
            return 10;  // Apple server scaling
        case 9:
            return 16;  // Apple automatic updates
        case 11:
            return 8;  // Apple pasteboard request
        case 12:       // Apple curtain: u16 text length at 4
            if (needs(6)) return 0;
            return 6 + static_cast<size_t>(readBe16(head, 4));
        case 13:
            return 8;  // Apple select display
        case 14:
            return 8;  // Apple drag-out begin
        case 16:
            return 18;  // Apple encrypted input
        case 21:
            return 8;  // Apple automatic pasteboard
        case 23:       // Apple scroll or gesture: u16 length of the rest at 2
        case 33:       // Apple client version: the same
            if (needs(4)) return 0;
            return 4 + static_cast<size_t>(readBe16(head, 2));
        case 31:  // Apple pasteboard and drag-in: u32 compressed size at 12
        case 32:
            if (needs(16)) return 0;
            return 16 + static_cast<size_t>(readBe32(head, 12));
        case 34:  // Apple file transfer: u32 length of the rest at 2
            if (needs(6)) return 0;
            return 6 + static_cast<size_t>(readBe32(head, 2));
        default:
            return std::nullopt;
    }
}

// Reads in stages and never past the message, so the bytes of the next one are left for the next
// step. SetEncodings with three encodings is read as 1, 3 and 12 bytes.
ScriptedServer& ScriptedServer::expectMessage(uint8_t type, Check check) {
    return step("expectMessage " + std::to_string(type),
                [this, type, check = std::move(check)](ScriptedConnection& c, std::string& f) {
                    uint64_t start = c.offset();
                    Bytes message;
                    size_t need = 1;
                    for (;;) {
                        auto length = clientMessageLength(message, need);
                        if (!length) {
                            f = "at offset " + std::to_string(start) + ": message type " +
                                std::to_string(message[0]) + " is not a client message";
                            return false;
                        }
                        if (*length != 0) need = *length;
                        // Compared before more is read, so a wrong message fails at once and does
                        // not wait for its body.
                        if (!message.empty() && message[0] != type) {
                            f = "at offset " + std::to_string(start) + ": expected message " +
                                std::to_string(type) + ", got " + std::to_string(message[0]);
                            return false;
                        }
                        if (message.size() >= need && *length != 0) break;
                        size_t at = message.size();
                        message.resize(need);
                        if (!c.readExact(message.data() + at, need - at, timeout_)) {
                            f = "at offset " + std::to_string(start) + ": message " +
                                std::to_string(type) + " incomplete after " +
                                std::to_string(c.offset() - start) + " bytes";
                            return false;
                        }
                    }
                    std::string wrong = check ? check(message) : "";
                    if (!wrong.empty())
                        f = "at offset " + std::to_string(start) + ": message " +
                            std::to_string(type) + ": " + wrong;
                    return wrong.empty();
                });
}

// The chunk must be above 0, or the loop never advances. Ten bytes with a chunk of 4 go out as 4,
// 4 and 2, with two delays between them.
ScriptedServer& ScriptedServer::trickle(Bytes bytes, size_t chunk,
                                        std::chrono::milliseconds delay) {
    return step("trickle", [this, bytes = std::move(bytes), chunk, delay](ScriptedConnection& c,
                                                                          std::string& f) {
        for (size_t at = 0; at < bytes.size(); at += chunk) {
            if (at > 0) std::this_thread::sleep_for(delay);
            if (stopping_) return false;
            Bytes piece(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + chunk));
            if (!c.write(piece)) {
                f = "the client is gone after " + std::to_string(at) + " bytes";
                return false;
            }
        }
        return true;
    });
}

// Sleeps in short slices so that the destructor need not wait out the whole duration. When stopped
// it leaves the failure text empty, which run() reports as "stopped".
ScriptedServer& ScriptedServer::silence(std::chrono::milliseconds duration) {
    return step("silence", [this, duration](ScriptedConnection&, std::string&) {
        auto end = Clock::now() + duration;
        while (!stopping_ && Clock::now() < end) std::this_thread::sleep_for(10ms);
        return !stopping_.load();
    });
}

// The client sees the connection end, but the descriptor stays open for ~ScriptedConnection() to
// close, so later steps cannot hit a reused number.
ScriptedServer& ScriptedServer::closeNow() {
    return step("closeNow", [](ScriptedConnection& c, std::string&) {
        ::shutdown(c.fd(), SHUT_RDWR);
        return true;
    });
}

// Uses its own timeout, not timeout_. Bytes the client still sends are recorded and do not fail
// the step.
ScriptedServer& ScriptedServer::expectClosed(std::chrono::milliseconds timeout) {
    return step("expectClosed", [timeout](ScriptedConnection& c, std::string& f) {
        if (c.readUntilClosed(timeout)) return true;
        f = "the client kept the connection open";
        return false;
    });
}

// One count byte, then one byte per type: two types make three bytes.
ScriptedServer& ScriptedServer::securityTypes(const Bytes& types) {
    Bytes message{static_cast<uint8_t>(types.size())};
    message.insert(message.end(), types.begin(), types.end());
    return sendBytes(std::move(message));
}

// A count of zero types, then the reason with its 32-bit length: "busy" gives 0, then 0 0 0 4,
// then the four letters.
ScriptedServer& ScriptedServer::securityRefused(std::string_view reason) {
    return sendBytes(cat({{0}, be32(static_cast<uint32_t>(reason.size())), text(reason)}));
}

// A single 32-bit type with no count: the server decides here, where securityTypes() offers a
// choice.
ScriptedServer& ScriptedServer::securityType33(uint32_t type) {
    return sendBytes(be32(type));
}

// The caller, not the status, decides whether a reason follows, since RFB 3.8 sends one on failure
// and 3.7 does not. Without it only the four status bytes go out.
ScriptedServer& ScriptedServer::securityResult(uint32_t status, std::optional<std::string> reason) {
    Bytes message = be32(status);
    if (reason)
        message = cat({message, be32(static_cast<uint32_t>(reason->size())), text(*reason)});
    return sendBytes(std::move(message));
}

// The name follows 24 bytes: 4 of size, 16 of pixel format and 4 of name length.
ScriptedServer& ScriptedServer::serverInit(uint16_t width, uint16_t height, std::string_view name) {
    return sendBytes(cat({be16(width), be16(height), pixelFormat32(),
                          be32(static_cast<uint32_t>(name.size())), text(name)}));
}

// The name field here begins with 22 bytes of its own: five zeros, the flags and two 64-bit words.
// The announced length includes them, so a name of 3 letters gives 25.
ScriptedServer& ScriptedServer::appleServerInit(uint16_t width, uint16_t height, uint8_t flags,
                                                uint64_t featureBits, uint64_t featureBitsExt,
                                                std::string_view name) {
    Bytes nameField = cat({zeros(5), {flags}, be64(featureBits), be64(featureBitsExt), text(name)});
    return sendBytes(cat({be16(width), be16(height), pixelFormat32(),
                          be32(static_cast<uint32_t>(nameField.size())), nameField}));
}

// Call it once: assigning to a std::thread that is still joinable terminates the program.
void ScriptedServer::start() {
    thread_ = std::thread([this] { run(); });
}

// Waits without a time limit for a client or the destructor's wake-up, which wins when both are
// ready.
bool ScriptedServer::acceptClient() {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    while (!stopping_) {
        int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || fds[1].revents) return false;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A client can be gone again before it is accepted; wait for another.
        if (fd < 0) continue;
        // The destructor and received() look at connection_ from the test thread.
        std::lock_guard lock(mutex_);
        connection_ = std::make_shared<ScriptedConnection>(fd);
        return true;
    }
    return false;
}

// The first step that returns false ends the script, and the failure names its index, counted from
// 0, and its name.
void ScriptedServer::run() {
    std::string failure;
    if (!acceptClient()) {
        failure = "no client connected";
    } else {
        size_t index = 0;
        for (auto& [name, step] : steps_) {
            std::string why;
            if (!step(*connection_, why)) {
                failure = "step " + std::to_string(index) + " (" + name +
                          "): " + (why.empty() ? "stopped" : why);
                break;
            }
            ++index;
        }
    }
    {
        std::lock_guard lock(mutex_);
        // Both fields change under one lock, so whoever sees finished_ true also gets the final
        // failure_.
        finished_ = true;
        failure_ = failure;
    }
    cv_.notify_all();
    // Go on recording what the client sends until it leaves or the test ends.
    if (connection_)
        while (!stopping_ && !connection_->readUntilClosed(100ms)) {
        }
}

// True means the script ended, not that it succeeded: failure() tells that. If it ended before the
// call, this returns at once.
bool ScriptedServer::waitFinished(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return finished_; });
}

// The end of the script wakes this too, so one that failed before the mark does not cost the full
// timeout; the result is then false.
bool ScriptedServer::waitMark(const std::string& name, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    auto reached = [&] {
        return std::find(reachedMarks_.begin(), reachedMarks_.end(), name) != reachedMarks_.end();
    };
    cv_.wait_for(lock, timeout, [&] { return reached() || finished_; });
    return reached();
}

// Tells whether the script contains the mark, reached or not. It takes no lock because marks_
// changes only while the script is built.
bool ScriptedServer::hasMark(const std::string& name) const {
    return std::find(marks_.begin(), marks_.end(), name) != marks_.end();
}

bool ScriptedServer::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

// Empty while the script still runs as well as after success, so it means success only once
// finished() is true.
std::string ScriptedServer::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

// The shared pointer is copied under this lock and the bytes under the connection's own, so the
// two are not held together. Empty before a client connects.
Bytes ScriptedServer::received() const {
    std::shared_ptr<ScriptedConnection> connection;
    {
        std::lock_guard lock(mutex_);
        connection = connection_;
    }
    return connection ? connection->received() : Bytes{};
}

}  // namespace testsupport
