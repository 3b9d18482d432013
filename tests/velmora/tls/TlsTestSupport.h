// What the TLS and Apple tests share: a session against the scripted server, a bare reader
// and writer over a TCP connection to it, and the Apple 3.889 handshake around a security
// exchange.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/DispatchQueue.h"
#include "tests/support/FakeAppleDh.h"
#include "tests/support/FakeTls.h"
#include "tests/support/ScriptedServer.h"
#include "tests/velmora/session/VncClientTestSupport.h"
#include "velmora/wire/VncReader.h"
#include "velmora/wire/VncTransport.h"
#include "velmora/wire/VncWriter.h"

namespace tlstest {

using namespace std::chrono_literals;
using testsupport::Bytes;

// One session against the scripted server; `authenticate` runs on the main queue in state 3.
struct SessionRun {
    testsupport::ScriptedServer server;
    std::shared_ptr<sessiontest::RecordingDelegate> delegate =
        std::make_shared<sessiontest::RecordingDelegate>();
    std::shared_ptr<velmora::VncClient> client;
    std::atomic<int> status{-1};

    void start(std::function<int(velmora::VncClient&)> authenticate,
               std::function<void(velmora::VncClient&)> configure = {}) {
        server.start();
        delegate->onAwaitingAuthentication = [this, authenticate](velmora::VncClient& c) {
            status = authenticate(c);
        };
        client = velmora::VncClient::create(delegate);
        if (configure) configure(*client);
        ASSERT_EQ(client->connectToHost("127.0.0.1", server.port()), 0);
    }
    std::string transcript() const { return delegate->transcript(); }
    ~SessionRun() {
        if (client) client->close();
    }
};

// A reader and writer over a TCP connection to `port`, as a session has them, without the
// session.
struct Wire {
    std::shared_ptr<velmora::VncTransport> transport;
    std::shared_ptr<velmora::VncReader> reader;
    std::shared_ptr<velmora::VncWriter> writer;

    explicit Wire(uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("Wire: cannot connect");
        transport = velmora::VncTransport::forDescriptors(fd, fd);
        reader = std::make_shared<velmora::VncReader>(transport->inputStream());
        writer = std::make_shared<velmora::VncWriter>(
            transport->outputStream(),
            platform::DispatchQueue::serial(velmora::VncClient::kSendQueueLabel));
        transport->start(reader, writer, std::weak_ptr<velmora::VncTransportListener>());
    }
    ~Wire() {
        reader->closeStream();
        writer->closeStream();
        transport->close();
        // Let queued work (an encoder's close) finish before the queue goes.
        writer->queue()->sync([] {});
    }
};

// The Apple 3.889 opening up to the client's choice of `type`.
inline void apple889Opening(testsupport::ScriptedServer& s, uint8_t type) {
    s.version("RFB 003.889\n").expectVersion("RFB 003.889\n").securityTypes({type});
    s.expectBytes({type});
}

// From ClientInit to the set-up messages, with Apple's block announcing `features`.
inline void appleInit(testsupport::ScriptedServer& s, uint64_t features) {
    s.expectBytes({0xC1}).appleServerInit(1024, 768, 2, features, 0, "Mac");
    s.expectMessage(2).expectMessage(0);
}

inline std::function<int(velmora::VncClient&)> appleLogin(uint64_t type, std::string user,
                                                          std::string password) {
    return [=](velmora::VncClient& c) { return c.authenticate(type, user, password); };
}

inline void selectionOn(velmora::VncClient& c) {
    c.setUseAppleSessionSelection(true);
}

}  // namespace tlstest
