// A VncClient on the project's file-transfer fake server (tests/support/filetransfer): the
// Apple handshake with the file-transfer feature bits, then whatever the test scripts.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "tests/support/ScriptedServer.h"
#include "tests/support/filetransfer/FileTransferScript.h"
#include "tests/velmora/session/VncClientTestSupport.h"
#include "velmora/session/VncClient.h"

namespace fttest {

namespace fake = testsupport::filetransfer;

struct FakeServerSession {
    testsupport::ScriptedServer server;
    fake::FileTransferScript script{server};
    std::shared_ptr<sessiontest::RecordingDelegate> delegate =
        std::make_shared<sessiontest::RecordingDelegate>();
    std::shared_ptr<velmora::VncClient> client;

    explicit FakeServerSession(uint64_t featureBits = fake::kFileTransferFeatureBits) {
        script.appleHandshake(featureBits);
    }
    ~FakeServerSession() {
        if (client) client->close();
    }
    // Starts the server, then connects a client the way the fake server expects it (Apple
    // session selection on, security type None).
    void start() {
        server.start();
        delegate->onAwaitingAuthentication =
            sessiontest::authenticateWith(velmora::kVncSecurityTypeNone);
        client = velmora::VncClient::create(delegate);
        client->setUseAppleSessionSelection(true);
        ASSERT_EQ(client->connectToHost("127.0.0.1", server.port()), 0);
        ASSERT_TRUE(delegate->waitFor("state 5 7"));
        // State 7 comes before ClientInit and ServerInit: requests must wait for those, and
        // the feature bits come with ServerInit.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (client->screenName() != "Mac" && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(client->screenName(), "Mac");
    }
};

}  // namespace fttest
