// A scripted RFB server for tests, written from the protocol tables and independent of the
// client: a thread that listens on 127.0.0.1:0, takes one connection and runs a list of
// steps on it (send, expect, trickle, stay silent, close), recording every byte it receives.
// The first failed expectation ends the script; failure() then names the step and the byte
// offset in the client's stream.
//
// Extensions (TLS, Apple Diffie-Hellman, file transfer) add steps with step(), and may swap
// the connection's byte channel (for example for a TLS session over the socket).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/PeerReadyLimit.h"
#include "tests/support/RfbBytes.h"

namespace testsupport {

using namespace std::chrono_literals;

// Where the script's bytes go and come from; the plain one is the accepted socket.
class ByteChannel {
  public:
    virtual ~ByteChannel() = default;
    // Up to `length` bytes; 0 at the end of the stream, -1 on error or when `timeout` passes.
    virtual ssize_t read(uint8_t* buffer, size_t length, std::chrono::milliseconds timeout) = 0;
    virtual bool write(const uint8_t* data, size_t length) = 0;
};

class ScriptedConnection {
  public:
    explicit ScriptedConnection(int fd);
    ~ScriptedConnection();

    int fd() const { return fd_; }
    // Reads exactly `count` bytes, recording them; false at the end, on error or time-out.
    bool readExact(uint8_t* out, size_t count, std::chrono::milliseconds timeout);
    bool write(const Bytes& bytes);
    // Records everything until the client closes; true when it did within `timeout`.
    bool readUntilClosed(std::chrono::milliseconds timeout);
    void setChannel(std::unique_ptr<ByteChannel> channel);
    // Bytes received so far: the offset of the next byte in the client's stream.
    uint64_t offset() const;
    Bytes received() const;

  private:
    int fd_;
    std::unique_ptr<ByteChannel> channel_;
    mutable std::mutex mutex_;
    Bytes received_;
};

class ScriptedServer {
  public:
    // A step answers true to go on; on false it has written its reason into `failure`.
    using Step = std::function<bool(ScriptedConnection&, std::string& failure)>;
    // Checks a received block; answers empty when it is right, else what is wrong.
    using Check = std::function<std::string(const Bytes&)>;

    ScriptedServer();
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    uint16_t port() const { return port_; }
    // How long each expectation waits for the client; 10 s unless set.
    void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

    // Steps.
    ScriptedServer& sendBytes(Bytes bytes);
    ScriptedServer& sendText(std::string_view s) { return sendBytes(text(s)); }
    // Mask bytes select the bits that must match (0xFF: the whole byte); no mask = all.
    ScriptedServer& expectBytes(Bytes bytes, Bytes mask = {});
    ScriptedServer& expectLength(size_t count, Check check);
    // One whole client message of `type`, its length taken from the message's own fields.
    ScriptedServer& expectMessage(uint8_t type, Check check = {});
    ScriptedServer& trickle(Bytes bytes, size_t chunk, std::chrono::milliseconds delay);
    ScriptedServer& silence(std::chrono::milliseconds duration);
    ScriptedServer& closeNow();
    // The client closes its side within `timeout`.
    ScriptedServer& expectClosed(std::chrono::milliseconds timeout = kPeerReadyLimit);
    ScriptedServer& step(std::string name, Step step);
    // Records that the script got this far, for a test to wait on with waitMark().
    ScriptedServer& mark(std::string name);

    // RFB helpers.
    ScriptedServer& version(std::string_view twelveBytes) { return sendText(twelveBytes); }
    ScriptedServer& expectVersion(std::string_view twelveBytes) {
        return expectBytes(text(twelveBytes));
    }
    // 3.7 and later: the count and the types.
    ScriptedServer& securityTypes(const Bytes& types);
    // An empty list with the refusal's reason.
    ScriptedServer& securityRefused(std::string_view reason);
    // 3.3: the server's choice as a u32.
    ScriptedServer& securityType33(uint32_t type);
    // u32 status, and for a failure at 3.8 the reason.
    ScriptedServer& securityResult(uint32_t status, std::optional<std::string> reason = {});
    ScriptedServer& serverInit(uint16_t width, uint16_t height, std::string_view name);
    // ServerInit whose name field opens with the 22-byte Apple block.
    ScriptedServer& appleServerInit(uint16_t width, uint16_t height, uint8_t flags,
                                    uint64_t featureBits, uint64_t featureBitsExt,
                                    std::string_view name);

    // Starts the thread; steps must all be added before.
    void start();
    // Waits until the script has ended (passed or failed).
    bool waitFinished(std::chrono::milliseconds timeout = kPeerReadyLimit);
    bool finished() const;
    // False when the script ends or `timeout` passes before it reaches the mark.
    bool waitMark(const std::string& name, std::chrono::milliseconds timeout = kPeerReadyLimit);
    bool hasMark(const std::string& name) const;
    // Empty while nothing failed.
    std::string failure() const;
    // Everything received from the client so far.
    Bytes received() const;

    // Bytes a client message of `type` takes, given its first `head` bytes; 0 when more of
    // the head is needed (`need` says how many), or nothing for an unknown type.
    static std::optional<size_t> clientMessageLength(const Bytes& head, size_t& need);

  private:
    void run();
    bool acceptClient();

    int listenFd_ = -1;
    int wakeFd_ = -1;
    uint16_t port_ = 0;
    std::chrono::milliseconds timeout_{kPeerReadyLimit};
    std::vector<std::pair<std::string, Step>> steps_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool finished_ = false;
    std::string failure_;
    std::shared_ptr<ScriptedConnection> connection_;
    std::vector<std::string> marks_;
    std::vector<std::string> reachedMarks_;
};

}  // namespace testsupport
