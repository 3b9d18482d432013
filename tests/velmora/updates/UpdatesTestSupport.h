// What the update tests share: a session against the scripted server with the library's
// renderer behind it, a delegate that records the callbacks as lines, builders for
// FramebufferUpdate messages, and server steps that wait for one kind of client message
// while the client's periodic update requests come and go.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/PeerReadyLimit.h"
#include "tests/support/ScriptedServer.h"
#include "velmora/render/VncHeadlessRendererHost.h"
#include "velmora/render/VncQuartzTiledLayerRenderer.h"
#include "velmora/session/VncClient.h"
#include "velmora/session/VncClientDelegate.h"

namespace updatestest {

using namespace std::chrono_literals;
using testsupport::Bytes;
using testsupport::ScriptedConnection;
using testsupport::ScriptedServer;

class Recorder : public velmora::VncClientDelegate {
  public:
    void vncClientStateChangedFromState(velmora::VncClient& client, uint64_t, uint64_t s) override {
        record("state " + std::to_string(s));
        if (s == velmora::kVncStateAwaitingAuthentication)
            client.authenticate(velmora::kVncSecurityTypeNone, platform::Dictionary{});
    }
    void vncClientErrorOccured(velmora::VncClient&, const platform::Error& error) override {
        std::string line = "error " + std::to_string(error.code());
        const platform::Value& reason = error.userInfo()["reason"];
        if (reason.isString()) line += " reason=" + reason.asString();
        record(line);
    }
    void vncClientDesktopResolutionChanged(velmora::VncClient&, velmora::VncSize size) override {
        record("resolution " + std::to_string(int(size.width)) + "x" +
               std::to_string(int(size.height)));
    }
    void vncClientFullScreenIsDrawn(velmora::VncClient&) override { record("fullscreen"); }
    void vncClientCursorPositionChanged(velmora::VncClient&, velmora::VncPoint p) override {
        record("cursor-position " + std::to_string(int(p.x)) + "," + std::to_string(int(p.y)));
    }
    void vncClientBellSignalReceived(velmora::VncClient&) override { record("bell"); }

    bool waitFor(const std::string& line,
                 std::chrono::milliseconds timeout = testsupport::kPeerReadyLimit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return countLocked(line) > 0; });
    }
    int count(const std::string& line) const {
        std::lock_guard lock(mutex_);
        return countLocked(line);
    }
    bool has(const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        for (const auto& l : lines_)
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }
    std::string transcript() const {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const auto& l : lines_) all += l + "\n";
        return all;
    }

  private:
    int countLocked(const std::string& line) const {
        return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
    }
    void record(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        changed_.notify_all();
    }
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// One session: the scripted server, the client, the renderer and its headless host.
struct Session {
    ScriptedServer server;
    std::shared_ptr<Recorder> delegate = std::make_shared<Recorder>();
    std::shared_ptr<velmora::VncHeadlessRendererHost> host =
        std::make_shared<velmora::VncHeadlessRendererHost>();
    std::shared_ptr<velmora::VncQuartzTiledLayerRenderer> renderer =
        velmora::VncQuartzTiledLayerRenderer::create(host);
    std::shared_ptr<velmora::VncClient> client = velmora::VncClient::create(delegate);

    explicit Session(const char* colorMode = velmora::kVncColorModeMillionsOfColor) {
        client->setRenderingDelegate(renderer);
        client->setColorMode(colorMode);
    }
    void start() {
        server.start();
        ASSERT_EQ(client->connectToHost("127.0.0.1", server.port()), 0);
    }
    ~Session() { client->close(); }

    // The frame buffer as the renderer holds it, 0x00RRGGBB (alpha dropped); 0 outside.
    uint32_t pixel(uint32_t x, uint32_t y) {
        auto image = renderer->screenImage();
        if (!image || x >= image->width() || y >= image->height()) return 0;
        return image->pixel(x, y) & 0xFFFFFF;
    }
};

// Wire builders --------------------------------------------------------------------------------

inline Bytes rectHeader(uint16_t x, uint16_t y, uint16_t w, uint16_t h, int32_t encoding) {
    using namespace testsupport;
    return cat({be16(x), be16(y), be16(w), be16(h), be32(static_cast<uint32_t>(encoding))});
}

inline Bytes update(uint16_t count, std::initializer_list<Bytes> rects) {
    using namespace testsupport;
    Bytes out = cat({{0, 0}, be16(count)});
    for (const auto& r : rects) out.insert(out.end(), r.begin(), r.end());
    return out;
}

// A Raw rectangle of one colour (0xRRGGBB) in the 32-bit little-endian format the client
// asks for in millions of colours.
inline Bytes rawRect32(uint16_t x, uint16_t y, uint16_t w, uint16_t h, uint32_t rgb) {
    Bytes out = rectHeader(x, y, w, h, velmora::kVncEncodingRaw);
    for (uint64_t i = 0; i < uint64_t(w) * h; ++i)
        out.insert(out.end(), {uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16), 0});
    return out;
}

// Server steps ---------------------------------------------------------------------------------

// Reads one whole client message; false at the end of the stream or on time-out.
inline bool readClientMessage(ScriptedConnection& c, Bytes& message,
                              std::chrono::milliseconds timeout) {
    message.clear();
    size_t need = 1;
    for (;;) {
        size_t at = message.size();
        if (at < need) {
            message.resize(need);
            if (!c.readExact(message.data() + at, need - at, timeout)) return false;
        }
        auto length = ScriptedServer::clientMessageLength(message, need);
        if (!length) return false;
        if (*length != 0) {
            need = *length;
            if (message.size() >= need) return true;
        }
    }
}

// A step that skips client messages until one of `type` comes that passes `check`; fails
// naming the last one that did not, when none did in time.
inline ScriptedServer::Step awaitMessage(
    uint8_t type, ScriptedServer::Check check = {},
    std::chrono::milliseconds timeout = testsupport::kPeerReadyLimit) {
    return [type, check, timeout](ScriptedConnection& c, std::string& failure) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        Bytes message;
        std::string mismatch;
        while (std::chrono::steady_clock::now() < end) {
            if (!readClientMessage(c, message, timeout)) break;
            if (message[0] != type) continue;
            if (!check) return true;
            std::string problem = check(message);
            if (problem.empty()) return true;
            mismatch = problem;
        }
        failure = "no message " + std::to_string(type) + " came";
        if (!mismatch.empty()) failure += "; the last one: " + mismatch;
        return false;
    };
}

// A check that the message is exactly `expected`.
inline ScriptedServer::Check exactly(Bytes expected) {
    return [expected](const Bytes& got) -> std::string {
        if (got == expected) return {};
        std::string text = "got";
        for (uint8_t b : got) text += " " + std::to_string(b);
        return text;
    };
}

// A FramebufferUpdateRequest check.
inline ScriptedServer::Check updateRequest(bool incremental, uint16_t w, uint16_t h) {
    using namespace testsupport;
    return exactly(cat({{3, uint8_t(incremental ? 1 : 0)}, be16(0), be16(0), be16(w), be16(h)}));
}

// A plain 3.8 server up to the client's first (non-incremental) update request.
inline void connected38(ScriptedServer& s, uint16_t w, uint16_t h) {
    using namespace testsupport;
    s.version("RFB 003.008\n").expectVersion("RFB 003.008\n").securityTypes({1}).expectBytes({1});
    s.securityResult(0).expectBytes({1}).serverInit(w, h, "desk");
    s.expectMessage(2).expectMessage(0).step("first request",
                                             awaitMessage(3, updateRequest(false, w, h)));
}

// A server announcing 3.889 with the screen-sharing extras (protocol 3) up to the set-up
// messages after ServerInit.
inline void connectedApple(ScriptedServer& s, uint16_t w, uint16_t h) {
    using namespace testsupport;
    s.version("RFB 003.889\n").expectVersion("RFB 003.008\n").securityTypes({1}).expectBytes({1});
    s.securityResult(0).expectBytes({1}).serverInit(w, h, "mac");
    s.expectMessage(2).expectMessage(0);
}

}  // namespace updatestest
