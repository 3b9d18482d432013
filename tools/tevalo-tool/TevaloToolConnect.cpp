// tevalo-tool connect SCREEN-ID|URL [--seconds N]: runs the connection manager without a
// window. It connects to a saved screen (by its uniqueID) or to a "vnc://" or "ssh://" URL,
// asks on the terminal for what the session window would ask (user name, password, pass
// phrase, session sharing), prints each step on standard output, keeps the session N
// seconds (0 unless given) after its first complete frame, then closes it.
//
// Output lines: "vnc-state N", "ssh-state N", "progress STEP/TOTAL", "completed",
// "secure yes|no", "error CONNECTION-ERROR TITLE: MESSAGE", "closed remote|local".
// Exit status: 0 when the session completed, 1 when it failed or ended before that.
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/Connection/TVOConnectionManager.h"
#include "app/Models/TVOScreen.h"
#include "app/Stores/TVOSavedConnectionsController.h"
#include "platform/qt/QtDispatcher.h"
#include "tools/tevalo-tool/TevaloTool.h"
#include "velmora/render/VncHeadlessRendererHost.h"
#include "velmora/render/VncQuartzTiledLayerRenderer.h"

namespace {

using namespace std::chrono_literals;

// Longest wait for the first complete frame; the manager's own errors end most attempts
// long before.
constexpr auto kConnectLimit = 120s;

std::optional<std::string> readLine(const std::string& prompt, bool hidden) {
    std::cerr << prompt << std::flush;
    termios saved{};
    const bool terminal = hidden && isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string line;
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::cerr << "\n";
    }
    if (!got) return std::nullopt;
    return line;
}

class TerminalDelegate final : public TVOConnectionManagerDelegate {
  public:
    bool completed = false;
    bool ended = false;
    bool failed = false;
    // The frames are decoded and drawn off screen, as a window would draw them.
    std::shared_ptr<velmora::VncHeadlessRendererHost> host =
        std::make_shared<velmora::VncHeadlessRendererHost>();
    std::shared_ptr<velmora::VncQuartzTiledLayerRenderer> renderer =
        velmora::VncQuartzTiledLayerRenderer::create(host);

    std::shared_ptr<velmora::VncRenderingDelegate> vncRenderingDelegate() override {
        return renderer;
    }

    void connectionCompleted(const std::shared_ptr<TVOScreen>&) override {
        completed = true;
        std::cout << "completed" << std::endl;
    }
    void connectionClosed(TVOConnectionManager&, const std::shared_ptr<TVOScreen>&,
                          bool remote) override {
        ended = true;
        std::cout << "closed " << (remote ? "remote" : "local") << std::endl;
    }
    void showConnectionErrorWithTitle(const std::string& title, const std::string& message,
                                      const std::shared_ptr<TVOScreen>&,
                                      TVOConnectionError connectionError) override {
        failed = true;
        std::cout << "error " << connectionError << " " << title << ": " << message << std::endl;
    }
    void updateStatusMessageForVncState(uint64_t state,
                                        const std::shared_ptr<TVOScreen>&) override {
        std::cout << "vnc-state " << state << std::endl;
    }
    void updateStatusMessageForSshState(uint64_t state,
                                        const std::shared_ptr<TVOScreen>&) override {
        std::cout << "ssh-state " << state << std::endl;
    }
    void connectionProgressedTo(int64_t step, int64_t total) override {
        std::cout << "progress " << step << "/" << total << std::endl;
    }
    void authenticationRequestedWithMessage(const std::string& message,
                                            TVOAuthenticationPromptType type, bool askUsername,
                                            bool askPassword,
                                            AuthenticationCompletion completion) override {
        std::cerr << (type == kTVOAuthenticationPromptSsh ? "SSH: " : "VNC: ") << message << "\n";
        std::optional<std::string> username;
        std::optional<std::string> password;
        if (askUsername && !(username = readLine("User name: ", false)))
            return completion(std::nullopt, std::nullopt, true);
        if (askPassword && !(password = readLine("Password: ", true)))
            return completion(std::nullopt, std::nullopt, true);
        completion(username, password, false);
    }
    void sessionSharingRequested(const std::string& username, const std::string& hostname,
                                 SessionSharingCompletion completion) override {
        const auto answer = readLine(username + " is logged in on " + hostname +
                                         ". Share that session (y), ask for your own (n)? ",
                                     false);
        if (!answer) return completion(false, true);
        completion(!answer->empty() && (answer->front() == 'y' || answer->front() == 'Y'), false);
    }
};

std::shared_ptr<TVOScreen> screenNamed(const std::string& argument) {
    if (argument.find("://") != std::string::npos) return TVOScreen::screenFromURL(argument);
    auto store = TVOSavedConnectionsController::sharedInstance();
    platform::runQtEventsUntil([&] { return store->isReady(); }, 3s);
    return store->screenWithUniqueIdentifier(argument);
}

}  // namespace

int connect(const std::vector<std::string>& options) {
    std::string target;
    long seconds = 0;
    for (size_t i = 0; i < options.size(); ++i) {
        if (options[i] == "--seconds" && i + 1 < options.size()) {
            try {
                seconds = std::stol(options[++i]);
            } catch (...) {
                return usage();
            }
            if (seconds < 0) return usage();
        } else if (target.empty() && options[i].rfind("--", 0) != 0) {
            target = options[i];
        } else {
            return usage();
        }
    }
    if (target.empty()) return usage();
    auto screen = screenNamed(target);
    if (!screen) return fail("no saved screen and no vnc:// or ssh:// URL: " + target);

    TerminalDelegate delegate;
    auto manager = TVOConnectionManager::create(&delegate);
    if (!manager->initiateConnection(screen))
        return fail("cannot start the connection (host or port missing or out of range)");
    platform::runQtEventsUntil(
        [&] { return delegate.completed || delegate.ended || delegate.failed; }, kConnectLimit);
    std::cout << "secure " << (manager->isConnectionSecure() ? "yes" : "no") << std::endl;
    const bool completed = delegate.completed && !delegate.failed;
    if (completed && seconds > 0)
        platform::runQtEventsUntil([&] { return delegate.ended || delegate.failed; },
                                   std::chrono::seconds(seconds));
    if (!delegate.ended) {
        if (manager->closeConnection() != 11)
            platform::runQtEventsUntil([&] { return delegate.ended; }, 30s);
    }
    // Let the SSH connection finish closing before the process ends.
    const auto ssh = manager->sshClient();
    if (ssh) platform::runQtEventsUntil([&] { return ssh->state() == kSSHClientStateClosed; }, 10s);
    manager->setDelegate(nullptr);
    manager.reset();
    if (!completed) return kFailed;
    return kDone;
}
