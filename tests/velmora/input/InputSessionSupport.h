// What the session tests of input and clipboard share: a delegate that records every
// callback as one line (pasteboards and progress also as values), a session over the
// scripted server, and steps that pick pointer or key events out of the client's messages.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ApplePasteboardServer.h"
#include "tests/support/PeerReadyLimit.h"
#include "tests/support/ScriptedServer.h"
#include "velmora/clipboard/VncPasteboardDictionary.h"
#include "velmora/session/VncClient.h"
#include "velmora/session/VncClientDelegate.h"

namespace inputtest {

using namespace std::chrono_literals;
using testsupport::Bytes;
using testsupport::ScriptedServer;

class InputDelegate : public velmora::VncClientDelegate {
  public:
    // Overrides the pasteboard callback unless told not to, to see the plain-text fallback.
    explicit InputDelegate(bool takesPasteboards = true) : takesPasteboards_(takesPasteboards) {}

    void vncClientStateChangedFromState(velmora::VncClient& client, uint64_t oldState,
                                        uint64_t newState) override {
        record("state " + std::to_string(oldState) + " " + std::to_string(newState));
        if (newState == velmora::kVncStateAwaitingAuthentication)
            client.authenticate(velmora::kVncSecurityTypeNone, platform::Dictionary{});
    }
    void vncClientErrorOccured(velmora::VncClient&, const platform::Error& error) override {
        record("error " + std::to_string(error.code()));
    }
    void vncClientBellSignalReceived(velmora::VncClient&) override { record("bell"); }
    void vncClientDesktopResolutionChanged(velmora::VncClient&, velmora::VncSize size) override {
        record("resolution " + std::to_string(int(size.width)) + "x" +
               std::to_string(int(size.height)));
    }
    void vncClientCursorPositionChanged(velmora::VncClient&, velmora::VncPoint p) override {
        record("cursor " + std::to_string(int(p.x)) + "," + std::to_string(int(p.y)));
    }
    void vncClientClipboardReceived(velmora::VncClient&, const std::string& text) override {
        record("cuttext " + text);
    }
    void vncClientScreenSharingClipboardWillStartDownloadingSize(velmora::VncClient&,
                                                                 uint32_t size) override {
        record("will-start " + std::to_string(size));
    }
    void vncClientScreenSharingClipboardDownloadProgess(velmora::VncClient&, uint32_t received,
                                                        uint32_t total) override {
        std::lock_guard lock(mutex_);
        progress_.emplace_back(received, total);
        progressLine_.push_back(lines_.size());
    }
    void vncClientScreenSharingClipboardReceived(
        velmora::VncClient& client, const velmora::VncPasteboardDictionary& pasteboard) override {
        if (!takesPasteboards_)
            return VncClientDelegate::vncClientScreenSharingClipboardReceived(client, pasteboard);
        {
            std::lock_guard lock(mutex_);
            pasteboards_.push_back(pasteboard);
        }
        record("pasteboard " + std::to_string(pasteboard.size()));
    }

    bool waitFor(const std::string& line,
                 std::chrono::milliseconds timeout = testsupport::kPeerReadyLimit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
        });
    }
    int indexOf(const std::string& line) const {
        std::lock_guard lock(mutex_);
        auto found = std::find(lines_.begin(), lines_.end(), line);
        return found == lines_.end() ? -1 : int(found - lines_.begin());
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::string transcript() const {
        std::string all;
        for (const auto& line : lines()) all += line + "\n";
        return all;
    }
    std::vector<std::pair<uint32_t, uint32_t>> progress() const {
        std::lock_guard lock(mutex_);
        return progress_;
    }
    // For each progress call, how many lines had been recorded before it.
    std::vector<size_t> progressPositions() const {
        std::lock_guard lock(mutex_);
        return progressLine_;
    }
    std::vector<velmora::VncPasteboardDictionary> pasteboards() const {
        std::lock_guard lock(mutex_);
        return pasteboards_;
    }

  private:
    void record(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        changed_.notify_all();
    }

    const bool takesPasteboards_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::vector<std::pair<uint32_t, uint32_t>> progress_;
    std::vector<size_t> progressLine_;
    std::vector<velmora::VncPasteboardDictionary> pasteboards_;
};

struct Session {
    ScriptedServer server;
    std::shared_ptr<InputDelegate> delegate;
    std::shared_ptr<velmora::VncClient> client;

    explicit Session(bool takesPasteboards = true)
        : delegate(std::make_shared<InputDelegate>(takesPasteboards)) {}
    void start(const std::function<void(velmora::VncClient&)>& configure = {}) {
        server.start();
        client = velmora::VncClient::create(delegate);
        if (configure) configure(*client);
        ASSERT_EQ(client->connectToHost("127.0.0.1", server.port()), 0);
    }
    // Waits until the server's initialisation has been read (the screen size of a plain
    // server, or an Apple server's feature bits) and the client's set-up messages arrived.
    bool waitUntilInitialised(std::chrono::milliseconds timeout = testsupport::kPeerReadyLimit) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (client->state() == velmora::kVncStateConnected &&
                (client->screenSize().width > 0 || client->appleServerFeatureBits() != 0))
                // Input sent before the set-up messages would come first in the stream.
                return !server.hasMark("set-up") ||
                       server.waitMark("set-up",
                                       std::chrono::duration_cast<std::chrono::milliseconds>(
                                           end - std::chrono::steady_clock::now()));
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    ~Session() {
        if (client) client->close();
    }
};

// A 3.8 server (or one announcing `minor`, answered as 3.8) up to the set-up messages.
inline void connected38(ScriptedServer& s, const char* version = "RFB 003.008\n") {
    s.version(version).expectVersion("RFB 003.008\n").securityTypes({1}).expectBytes({1});
    s.securityResult(0).expectBytes({1}).serverInit(640, 480, "desk");
    s.expectMessage(2).expectMessage(0).mark("set-up");
}

inline Bytes pointerEvent(uint8_t mask, uint16_t x, uint16_t y) {
    return testsupport::cat({{5, mask}, testsupport::be16(x), testsupport::be16(y)});
}

inline Bytes keyEvent(bool down, uint32_t keysym) {
    return testsupport::cat({{4, uint8_t(down ? 1 : 0), 0, 0}, testsupport::be32(keysym)});
}

// Picks the client messages of `type` out of its stream, in order, and compares them with
// `expected`; other messages in between are skipped.
inline ScriptedServer& expectEventsOfType(ScriptedServer& s, uint8_t type,
                                          std::vector<Bytes> expected) {
    auto next = std::make_shared<size_t>(0);
    return testsupport::collectMessages(
        s, [type, expected, next](const Bytes& message, std::string& failure) {
            if (message[0] != type) return false;
            if (message != expected[*next]) {
                failure = "event " + std::to_string(*next) + " differs from the expected one";
                return true;
            }
            return ++*next == expected.size();
        });
}

}  // namespace inputtest
