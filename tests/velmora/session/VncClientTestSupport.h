// What the session tests share: a delegate that records every callback as one line (the
// same lines velmora-probe prints) and lets the test wait for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/PeerReadyLimit.h"
#include "velmora/session/VncClient.h"
#include "velmora/session/VncClientDelegate.h"

namespace sessiontest {

using namespace std::chrono_literals;

class RecordingDelegate : public velmora::VncClientDelegate {
  public:
    // Runs on the main queue when the session waits for authentication.
    std::function<void(velmora::VncClient&)> onAwaitingAuthentication;
    // Runs on the main queue in state 6.
    std::function<void(velmora::VncClient&)> onSelectingSession;
    // Runs on the main queue when the session is connected.
    std::function<void(velmora::VncClient&)> onConnected;

    void vncClientStateChangedFromState(velmora::VncClient& client, uint64_t oldState,
                                        uint64_t newState) override {
        record("state " + std::to_string(oldState) + " " + std::to_string(newState));
        if (newState == velmora::kVncStateAwaitingAuthentication && onAwaitingAuthentication)
            onAwaitingAuthentication(client);
        if (newState == velmora::kVncStateSelectingSession && onSelectingSession)
            onSelectingSession(client);
        if (newState == velmora::kVncStateConnected && onConnected) onConnected(client);
    }
    void vncClientErrorOccured(velmora::VncClient&, const platform::Error& error) override {
        std::string line = "error " + std::to_string(error.code());
        const platform::Value& reason = error.userInfo()["reason"];
        if (reason.isString()) line += " reason=" + reason.asString();
        if (reason.isData()) line += " reason-bytes=" + std::to_string(reason.asData().size());
        if (error.underlyingError()) line += " underlying=" + error.underlyingError()->domain();
        record(line);
    }
    void vncClientBellSignalReceived(velmora::VncClient&) override { record("bell"); }
    void vncClientDesktopResolutionChanged(velmora::VncClient&, velmora::VncSize size) override {
        record("resolution " + std::to_string(int(size.width)) + "x" +
               std::to_string(int(size.height)));
    }
    void vncClientClipboardReceived(velmora::VncClient&, const std::string& text) override {
        record("cuttext " + text);
    }
    void vncClientScreenSharingClipboardAvailable(velmora::VncClient&) override {
        record("clipboard-available");
    }
    void vncClientServerDisconnected(velmora::VncClient&,
                                     const std::shared_ptr<const velmora::VncImage>&) override {
        record("server-disconnected");
    }
    void vncClientReceivedMacAddress(velmora::VncClient&, const velmora::WolMacAddress&) override {
        record("mac");
    }

    // Waits until a line equal to `line` has been recorded.
    bool waitFor(const std::string& line,
                 std::chrono::milliseconds timeout = testsupport::kPeerReadyLimit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            for (const auto& l : lines_)
                if (l == line) return true;
            return false;
        });
    }
    // Waits until the session has ended (state 9, 10 or 11).
    bool waitForEnd(std::chrono::milliseconds timeout = testsupport::kPeerReadyLimit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return ended_; });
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
    // Index of the first line equal to `line`, or -1.
    int indexOf(const std::string& line) const {
        auto all = lines();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i] == line) return static_cast<int>(i);
        return -1;
    }

  private:
    void record(std::string line) {
        std::lock_guard lock(mutex_);
        if (line.rfind("state ", 0) == 0) {
            uint64_t newState = std::stoull(line.substr(line.rfind(' ') + 1));
            if (newState >= velmora::kVncStateClosed) ended_ = true;
        }
        lines_.push_back(std::move(line));
        changed_.notify_all();
    }
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

// Authenticates with `type` as soon as the session asks.
inline std::function<void(velmora::VncClient&)> authenticateWith(uint64_t type,
                                                                 std::string password = {}) {
    return [type, password](velmora::VncClient& client) {
        if (type == velmora::kVncSecurityTypeNone)
            client.authenticate(type, platform::Dictionary{});
        else
            client.authenticate(type, password);
    };
}

}  // namespace sessiontest
