// What the connection manager's tests share: a delegate that writes down every call as a
// line (and answers prompts from a script), and fakes of the session, the SSH client and
// the factory that record what the manager asks of them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/Connection/TVOConnectionManager.h"
#include "app/Models/TVOScreen.h"

namespace connectiontest {

// A scripted reply to one prompt. An empty optional means the field was not given, which is
// different from giving an empty string; `cancelled` is passed on separately, alongside whatever
// the two fields hold.
struct PromptAnswer {
    std::optional<std::string> username;
    std::optional<std::string> password;
    bool cancelled = false;
};

// Every recorded callback appends to the same `lines`, so the order between different kinds of
// callback is kept and can be asserted. The screen passed to a callback is never recorded, so a
// test with several screens can't tell them apart by the lines.
class RecordingDelegate : public TVOConnectionManagerDelegate {
  public:
    std::vector<std::string> lines;
    // Answers for the prompts, in order; a prompt without one stays open.
    std::deque<PromptAnswer> answers;
    // Completions of prompts that found `answers` empty, oldest first. A test can run one later to
    // act as a user who answers after a delay.
    std::vector<AuthenticationCompletion> openPrompts;
    bool local = false;
    // While false, the sharing question goes to the base class's own handling and leaves no line.
    bool takesSessionQuestions = false;
    std::optional<bool> shareAnswer;  // nothing: cancel

    // `rfind` with position 0 can only match at the start of the line, so this is a prefix test.
    // Prefixes need care: "error 1" also matches a line starting "error 12", and "share" matches
    // both the "share? " and "shared " lines. An empty prefix matches any line.
    bool has(const std::string& prefix) const {
        for (const auto& line : lines)
            if (line.rfind(prefix, 0) == 0) return true;
        return false;
    }
    int count(const std::string& prefix) const {
        int n = 0;
        for (const auto& line : lines)
            if (line.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    // Gives the earliest match, or an empty string when nothing matches. Recorded lines are never
    // empty, so an empty result always means no match, unlike with a real line.
    std::string first(const std::string& prefix) const {
        for (const auto& line : lines)
            if (line.rfind(prefix, 0) == 0) return line;
        return {};
    }
    // Each line ends in a newline, the last one included, so an expected text must end in one too;
    // with no lines the result is empty.
    std::string transcript() const {
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        return text;
    }

    bool isScreenAvailableLocally(const std::shared_ptr<TVOScreen>&) override { return local; }
    void connectionCompleted(const std::shared_ptr<TVOScreen>&) override {
        lines.push_back("completed");
    }
    void connectionClosed(TVOConnectionManager&, const std::shared_ptr<TVOScreen>&,
                          bool remote) override {
        lines.push_back(std::string("closed ") + (remote ? "remote" : "local"));
    }
    void desktopResolutionChanged(velmora::VncSize size,
                                  const std::shared_ptr<TVOScreen>&) override {
        // The casts drop any fraction and keep the text short: a size of 800 by 600 is written
        // "resolution 800x600".
        lines.push_back("resolution " + std::to_string(static_cast<int>(size.width)) + "x" +
                        std::to_string(static_cast<int>(size.height)));
    }
    void showConnectionErrorWithTitle(const std::string& title, const std::string& message,
                                      const std::shared_ptr<TVOScreen>&,
                                      TVOConnectionError connectionError) override {
        // The code comes first, so a test can match on "error <number> " without knowing the
        // wording. The bar separates title from message.
        lines.push_back("error " + std::to_string(connectionError) + " " + title + " | " + message);
    }
    void updateStatusMessageForVncState(uint64_t state,
                                        const std::shared_ptr<TVOScreen>&) override {
        lines.push_back("vnc " + std::to_string(state));
    }
    void updateStatusMessageForSshState(uint64_t state,
                                        const std::shared_ptr<TVOScreen>&) override {
        lines.push_back("ssh " + std::to_string(state));
    }
    void authenticationRequestedWithMessage(const std::string& message,
                                            TVOAuthenticationPromptType type, bool askUsername,
                                            bool askPassword,
                                            AuthenticationCompletion completion) override {
        // The flags take fixed places: "U-" asks for a username only, "-P" for a password only,
        // "UP" for both. The line is written before any answer is given, so it precedes whatever
        // the answer causes.
        lines.push_back("prompt " + std::to_string(type) + " " + (askUsername ? "U" : "-") +
                        (askPassword ? "P" : "-") + " " + message);
        if (answers.empty()) {
            openPrompts.push_back(std::move(completion));
            return;
        }
        // The answer is copied and removed before the completion runs. The completion may lead
        // straight to another prompt, which must find the next answer at the front; a reference
        // into the deque would dangle once the entry is popped.
        PromptAnswer answer = answers.front();
        answers.pop_front();
        completion(answer.username, answer.password, answer.cancelled);
    }
    void displaysConfigurationChanged(const std::vector<velmora::VncDisplay>& displays,
                                      const std::optional<velmora::VncDisplay>&,
                                      const std::shared_ptr<TVOScreen>&) override {
        lines.push_back("displays " + std::to_string(displays.size()));
    }
    void sessionSharingRequested(const std::string& username, const std::string& hostname,
                                 SessionSharingCompletion completion) override {
        if (!takesSessionQuestions)
            return TVOConnectionManagerDelegate::sessionSharingRequested(username, hostname,
                                                                         completion);
        lines.push_back("share? " + username + " " + hostname);
        // The completion's second argument is the cancel flag. A set `shareAnswer` gives (answer,
        // false), an unset one gives (false, true), so declining to share and cancelling stay
        // distinct. Either way the completion runs before this returns.
        if (shareAnswer)
            completion(*shareAnswer, false);
        else
            completion(false, true);
    }
    void sessionSharingAuthorized(const std::string& username) override {
        lines.push_back("shared " + username);
    }
    void connectionProgressedTo(int64_t step, int64_t total) override {
        lines.push_back("progress " + std::to_string(step) + "/" + std::to_string(total));
    }
};

// A session that does nothing by itself: the test moves it through its states.
class FakeVncConnection : public TVOVncConnection {
  public:
    std::vector<std::string> calls;
    // Returned as it is by `state()`. Writing it notifies nobody, because `setEvents` drops the
    // receiver; a test that wants the manager to react has to deliver the event itself.
    uint64_t fakeState = 0;
    int connectStatus = 0;
    int authenticateStatus = 0;
    bool mac = false;
    int64_t minor = 8;
    // This and the fields around it are canned replies to the manager's queries. They can be
    // changed at any time, or from the factory's `prepare` if the manager might ask right after
    // creation.
    std::vector<uint64_t> offered{1, 2};
    std::string sharedUser = "carol";
    std::vector<velmora::VncDisplay> displays;
    std::optional<velmora::VncDisplay> active;
    double scaling = 1.0;
    bool receiving = true;
    std::function<void()> displaysObserver;
    // Owned by the fake once `connectWithDescriptor` has stored it; -1 means there is none.
    int descriptor = -1;

    ~FakeVncConnection() override {
        // The `::` is needed, since plain `close` would name the member function. The descriptor
        // stays open after the member `close()` and is released only here.
        if (descriptor >= 0) ::close(descriptor);
    }
    // Matches from the start of the call: "connect" finds both ways of connecting, while "connect
    // " with the space leaves out "connect-fd".
    bool called(const std::string& prefix) const {
        for (const auto& call : calls)
            if (call.rfind(prefix, 0) == 0) return true;
        return false;
    }
    std::string first(const std::string& prefix) const {
        for (const auto& call : calls)
            if (call.rfind(prefix, 0) == 0) return call;
        return {};
    }

    void setEvents(std::weak_ptr<TVOVncConnectionEvents>) override {}
    std::shared_ptr<velmora::VncClient> client() const override { return nullptr; }
    int connectToHost(const std::string& host, uint16_t port,
                      std::span<const uint8_t> macAddress) override {
        // Only the length of the hardware address is kept: port 5900 with six bytes ends in ":5900
        // mac6", and an absent address in "mac0".
        calls.push_back("connect " + host + ":" + std::to_string(port) + " mac" +
                        std::to_string(macAddress.size()));
        // With a nonzero `connectStatus` the call is still recorded but the state stays put, which
        // plays a connection that fails at once.
        if (connectStatus == 0) fakeState = 1;
        return connectStatus;
    }
    int connectWithDescriptor(int fd) override {
        calls.push_back("connect-fd");
        descriptor = fd;
        fakeState = 1;
        return 0;
    }
    int close() override {
        calls.push_back("close");
        // The first close from any state up to 8, even one that never connected, moves to 9 and
        // returns 0. A further close finds 9, returns 11 and leaves the state alone, but is still
        // recorded.
        if (fakeState <= 8) {
            fakeState = 9;
            return 0;
        }
        return 11;
    }
    uint64_t state() const override { return fakeState; }
    bool serverIsMacintosh() const override { return mac; }
    int64_t rfbMinorVersion() const override { return minor; }
    std::vector<uint64_t> supportedAuthentications() const override { return offered; }
    int authenticate(uint64_t type, const std::optional<std::string>& username,
                     const std::optional<std::string>& password) override {
        // "(none)" marks a value that was not passed, so it can be told from an empty one: type 2
        // with just the password "pw" gives "auth 2 (none) pw". The state doesn't change here, so
        // the outcome is the test's to play.
        calls.push_back("auth " + std::to_string(type) + " " + username.value_or("(none)") + " " +
                        password.value_or("(none)"));
        return authenticateStatus;
    }
    std::string sharedSessionUsername() const override { return sharedUser; }
    void requestToShareExistingUserSession(bool share) override {
        calls.push_back(std::string("share ") + (share ? "yes" : "no"));
    }
    void setUseAppleAdaptiveEncoding(bool use) override {
        calls.push_back(std::string("adaptive ") + (use ? "yes" : "no"));
    }
    void setUseAppleSessionSelection(bool use) override {
        calls.push_back(std::string("selection ") + (use ? "yes" : "no"));
    }
    void setAutomaticPasteboardEnabled(bool enabled) override {
        calls.push_back(std::string("pasteboard ") + (enabled ? "yes" : "no"));
    }
    void setTimeIntervalBetweenUpdates(double seconds) override {
        // `std::to_string` writes a double with six decimals, so half a second is recorded as
        // "interval 0.500000"; the scaling line below has the same form.
        calls.push_back("interval " + std::to_string(seconds));
    }
    void setColorMode(const std::string& mode) override { calls.push_back("color " + mode); }
    void setDisabledCodecs(const std::set<int32_t>& codecs) override {
        std::string text = "disabled";
        // A set iterates in ascending order, so the text doesn't depend on how it was filled: 7
        // and 3 give "disabled 3 7", and an empty set just "disabled".
        for (int32_t codec : codecs) text += " " + std::to_string(codec);
        calls.push_back(text);
    }
    void setRenderingDelegate(std::weak_ptr<velmora::VncRenderingDelegate>) override {
        calls.push_back("renderer");
    }
    std::vector<velmora::VncDisplay> attachedDisplays() const override { return displays; }
    std::optional<velmora::VncDisplay> activeDisplay() const override { return active; }
    void setActiveDisplay(std::optional<velmora::VncDisplay> display) override {
        // The text is built before `display` is moved into `active`. An empty optional stands for
        // all displays and is recorded as "display all".
        calls.push_back(display ? "display " + std::to_string(display->displayId())
                                : std::string("display all"));
        active = std::move(display);
    }
    velmora::VncRect frameForDisplay(
        const std::optional<velmora::VncDisplay>& display) const override {
        if (!display) return {};
        const velmora::VncRect b = display->absoluteBounds();
        return {b.x, b.y, b.width, b.height};
    }
    velmora::VncSize clientScreenSizeInPoints() const override { return screenSize(); }
    // There is one slot: a later observer replaces the earlier, the token is always 1, and removal
    // ignores it. Changing `displays` doesn't call the observer, so the test must run
    // `displaysObserver` itself.
    uint64_t observeAttachedDisplays(std::function<void()> observer) override {
        displaysObserver = std::move(observer);
        return 1;
    }
    void removeAttachedDisplaysObserver(uint64_t) override { displaysObserver = nullptr; }
    double desktopScaling() const override { return scaling; }
    void setDesktopScaling(double value) override {
        calls.push_back("scaling " + std::to_string(value));
        scaling = value;
    }
    velmora::VncSize screenSize() const override { return {800, 600}; }
    void pauseScreenUpdates() override {
        calls.push_back("pause");
        receiving = false;
    }
    void resumeScreenUpdates() override {
        calls.push_back("resume");
        receiving = true;
    }
    bool isReceivingScreenUpdates() const override { return receiving; }
    int requestPasteboardContent() override {
        calls.push_back("request pasteboard");
        return 0;
    }
    // Only a server that takes Apple's pasteboard accepts one.
    bool acceptsPasteboard = false;
    bool sendNSPasteboard(const velmora::VncLocalPasteboard&) override {
        calls.push_back("send pasteboard");
        return acceptsPasteboard;
    }
};

// Requests are recorded without being carried out, and none of them changes the state; the test
// plays the server by calling `moveTo` or running `tunnelCompletion`.
class FakeSSHClient : public SSHClient {
  public:
    std::vector<std::string> calls;
    uint64_t fakeState = 0;
    std::optional<platform::Error> error;
    TunnelCompletion tunnelCompletion;
    std::weak_ptr<SSHClientDelegate> delegate;
    std::function<void()> onClose;

    bool called(const std::string& prefix) const {
        for (const auto& call : calls)
            if (call.rfind(prefix, 0) == 0) return true;
        return false;
    }
    // Moves to `state` and tells the delegate, as the real client does on the main queue.
    void moveTo(uint64_t state) {
        // The new state is stored first, so a delegate that calls `state()` during the callback
        // already sees it. `lock` keeps the delegate alive for the call and skips one that is
        // gone.
        const uint64_t old = std::exchange(fakeState, state);
        if (auto d = delegate.lock()) d->sshClientChangedFromState(*this, old, state);
    }

    void setDelegate(std::weak_ptr<SSHClientDelegate> d) override { delegate = std::move(d); }
    uint64_t state() const override { return fakeState; }
    void connectToHost(const std::string& host, uint16_t port, std::span<const uint8_t>) override {
        calls.push_back("connect " + host + ":" + std::to_string(port));
    }
    void loginWithUsername(const std::string& username) override {
        calls.push_back("login " + username);
    }
    void authenticateWithPassword(const std::string& password) override {
        calls.push_back("password " + password);
    }
    // The key itself is not recorded. The prefix "key" also matches the passphrase variant's line,
    // so compare the whole call to tell them apart.
    void authenticateWithKey(const std::string&) override { calls.push_back("key"); }
    void authenticateWithKey(const std::string&, const std::string& passphrase) override {
        calls.push_back("key+passphrase " + passphrase);
    }
    void createTunnel(const std::string& host, uint16_t port,
                      TunnelCompletion completion) override {
        calls.push_back("tunnel " + host + ":" + std::to_string(port));
        // Held until the test runs it with a result; a second request replaces the first
        // completion.
        tunnelCompletion = std::move(completion);
    }
    std::optional<platform::Error> lastError() const override { return error; }
    void close() override {
        calls.push_back("close");
        // The state is left as it was. A test that needs the client to report its closing can call
        // `moveTo` from this hook.
        if (onClose) onClose();
    }
};

// Real sessions and SSH clients, without a cloud account: for tests against loopback servers.
class LoopbackFactory : public TVOConnectionFactory {
  public:
    std::shared_ptr<TVOVncConnection> makeVncConnection() override {
        return TVOMakeVncClientConnection();
    }
    std::shared_ptr<SSHClient> makeSSHClient() override { return SSHClient::create(); }
    bool signedIn() override { return false; }
    std::optional<std::string> cloudAccount() override { return std::nullopt; }
    std::optional<platform::Dictionary> remoteInfoForScreen(const TVOScreen&) override {
        return std::nullopt;
    }
    void fetchAvailableRemoteConnections(std::function<void()> completion) override {
        // Completes before returning, so callers must be ready for the completion to run inside
        // their own call.
        if (completion) completion();
    }
    double mainScreenBackingScaleFactor() override { return 1.0; }
};

// The vectors share ownership of all they hand out, so a session or client can still be inspected
// after the manager lets go of it. They also delay its destructor, and with it the closing of a
// session's descriptor, until the factory releases it.
class FakeFactory : public TVOConnectionFactory {
  public:
    std::vector<std::shared_ptr<FakeVncConnection>> sessions;
    std::vector<std::shared_ptr<FakeSSHClient>> sshClients;
    double backingScaleFactor = 1.0;

    // The newest session, or null before the first; after a reconnect the earlier ones remain in
    // `sessions` by index.
    std::shared_ptr<FakeVncConnection> session() const {
        return sessions.empty() ? nullptr : sessions.back();
    }
    std::shared_ptr<FakeSSHClient> ssh() const {
        return sshClients.empty() ? nullptr : sshClients.back();
    }

    std::shared_ptr<TVOVncConnection> makeVncConnection() override {
        sessions.push_back(std::make_shared<FakeVncConnection>());
        // The session is already stored, so `prepare` may also reach it through `session()`.
        if (prepare) prepare(*sessions.back());
        return sessions.back();
    }
    std::shared_ptr<SSHClient> makeSSHClient() override {
        sshClients.push_back(std::make_shared<FakeSSHClient>());
        return sshClients.back();
    }
    bool signedIn() override { return isSignedIn; }
    std::optional<std::string> cloudAccount() override { return std::nullopt; }
    std::optional<platform::Dictionary> remoteInfoForScreen(const TVOScreen&) override {
        return std::nullopt;
    }
    // Held until the test finishes the fetch.
    void fetchAvailableRemoteConnections(std::function<void()> completion) override {
        // Counts every request, while `pendingFetch` holds only the latest completion. Running it
        // doesn't clear it.
        ++fetches;
        pendingFetch = std::move(completion);
    }
    double mainScreenBackingScaleFactor() override { return backingScaleFactor; }

    bool isSignedIn = false;
    int fetches = 0;
    std::function<void()> pendingFetch;
    // Runs on each new session before the manager sees it.
    std::function<void(FakeVncConnection&)> prepare;
};

}  // namespace connectiontest
