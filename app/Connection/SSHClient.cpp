// SSHClient over libssh 0.10: a worker thread per client owns the ssh_session, runs the
// commands the main thread posts, and pumps each tunnel's channel into one end of a
// socketpair whose other end the VNC session reads and writes.
#include "app/Connection/SSHClient.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "app/Stores/TVOStoreFiles.h"
#include "app/TVOMainBundle.h"
#include "logging/TLLog.h"
#include "platform/dispatch/DispatchQueue.h"
#include "velmora/auth/VncOpenSSL.h"

using platform::Dictionary;
using platform::Error;
using platform::Value;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// TCP, banner and key exchange together.
constexpr auto kConnectTimeout = 30s;
// Each blocking exchange after the connection (authentication, opening a channel).
constexpr long kExchangeTimeoutSeconds = 20;
// How often the worker looks into libssh's buffers while tunnels are open: data it has
// already taken off the socket does not wake poll().
constexpr int kPumpIntervalMilliseconds = 20;
constexpr size_t kChunk = 32 * 1024;
// Bytes from the server held for the VNC session before the worker stops reading more.
constexpr size_t kMaxPendingToLocal = 256 * 1024;
constexpr int kMaxKeyboardInteractiveRounds = 4;

// Encrypted keys must never ask on the terminal: the pass phrase comes from the caller.
int refusePrompt(const char*, char*, size_t, int, int, void*) {
    return -1;
}

void initialiseCrypto() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The library's initialisation first: it keeps OpenSSL's clean-up out of exit, where
        // a TLS session still closing would meet it torn down.
        velmora::VncOpenSSLInitialise();
        ssh_init();
    });
}

Error sshError(int64_t code, const std::string& description,
               std::shared_ptr<const Error> underlying = nullptr) {
    return Error(kSSHErrorDomain, code,
                 Value(Dictionary{{platform::NSLocalizedDescriptionKey, description}}),
                 std::move(underlying));
}

std::string errorText(ssh_session session) {
    const char* text = session ? ssh_get_error(session) : nullptr;
    return text && *text ? text : "unknown SSH error";
}

ssh_key importKey(const std::string& text, const char* passphrase) {
    initialiseCrypto();
    ssh_key key = nullptr;
    if (ssh_pki_import_privkey_base64(text.c_str(), passphrase, refusePrompt, nullptr, &key) !=
        SSH_OK) {
        if (key) ssh_key_free(key);
        return nullptr;
    }
    return key;
}

class SSHLibClient;

// The part of the client the worker thread shares; lives as long as either needs it.
class SSHWorker : public std::enable_shared_from_this<SSHWorker> {
  public:
    explicit SSHWorker(std::weak_ptr<SSHLibClient> owner) : owner_(std::move(owner)) {
        wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~SSHWorker() {
        if (wakeFd_ >= 0) ::close(wakeFd_);
    }

    void start() {
        std::thread([self = shared_from_this()] { self->run(); }).detach();
    }

    void post(std::function<void(SSHWorker&)> command) {
        {
            std::lock_guard lock(mutex_);
            commands_.push_back(std::move(command));
        }
        wake();
    }

    void requestClose() {
        closeRequested_.store(true);
        wake();
    }

    std::optional<Error> lastError() const {
        std::lock_guard lock(mutex_);
        return lastError_;
    }

    // Commands (worker thread).
    void connect(std::string host, uint16_t port, std::vector<uint8_t> mac);
    void login(const std::string& username);
    void authenticatePassword(const std::string& password);
    void authenticateKey(const std::string& key, const std::optional<std::string>& passphrase);
    void openTunnel(const std::string& host, uint16_t port, SSHClient::TunnelCompletion completion);

  private:
    struct Tunnel {
        SSHTunnel info;
        ssh_channel channel = nullptr;
        int localFd = -1;
        std::string toLocal;
        bool remoteEof = false;
    };

    void run();
    void wake() {
        const uint64_t one = 1;
        if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
    }
    void drainWake() {
        uint64_t value;
        while (::read(wakeFd_, &value, sizeof value) > 0) {
        }
    }
    std::deque<std::function<void(SSHWorker&)>> takeCommands() {
        std::lock_guard lock(mutex_);
        return std::exchange(commands_, {});
    }

    void changeState(uint64_t newState);
    void fail(const Error& error);
    void tearDown();
    bool verifyHostKey();
    void finishAuthentication(bool success, SSHCredential credential);
    bool keyboardInteractive(const std::string& password);
    void pumpTunnels();
    // Ends a tunnel; `remote` when the far side ended it.
    void closeTunnel(std::list<Tunnel>::iterator it, bool remote,
                     const std::optional<Error>& reason);
    // Waits for the wake descriptor, the session's socket and the tunnels.
    void waitForEvents(bool connecting);
    void notify(std::function<void(SSHClientDelegate&, SSHClient&)> call);
    void checkServerStillThere();

    std::weak_ptr<SSHLibClient> owner_;
    int wakeFd_ = -1;
    std::atomic<bool> closeRequested_{false};
    mutable std::mutex mutex_;
    std::deque<std::function<void(SSHWorker&)>> commands_;
    std::optional<Error> lastError_;

    // Worker thread only.
    ssh_session session_ = nullptr;
    uint64_t state_ = kSSHClientStateIdle;
    std::string host_;
    uint16_t port_ = 0;
    std::string username_;
    bool noneAccepted_ = false;
    int methods_ = 0;
    std::list<Tunnel> tunnels_;
    uint64_t nextTunnel_ = 1;
    bool finished_ = false;
};

class SSHLibClient final : public SSHClient, public std::enable_shared_from_this<SSHLibClient> {
  public:
    SSHLibClient() { initialiseCrypto(); }
    ~SSHLibClient() override {
        if (worker_) worker_->requestClose();
    }

    void begin() {
        worker_ = std::make_shared<SSHWorker>(weak_from_this());
        worker_->start();
    }

    void setDelegate(std::weak_ptr<SSHClientDelegate> delegate) override {
        delegate_ = std::move(delegate);
    }
    std::shared_ptr<SSHClientDelegate> delegate() const { return delegate_.lock(); }
    uint64_t state() const override { return state_; }
    void deliverState(uint64_t newState) { state_ = newState; }

    void connectToHost(const std::string& host, uint16_t port,
                       std::span<const uint8_t> macAddress) override {
        if (state_ != kSSHClientStateIdle || connectStarted_) return;
        connectStarted_ = true;
        worker_->post(
            [host, port, mac = std::vector<uint8_t>(macAddress.begin(), macAddress.end())](
                SSHWorker& worker) { worker.connect(host, port, mac); });
    }
    void loginWithUsername(const std::string& username) override {
        worker_->post([username](SSHWorker& worker) { worker.login(username); });
    }
    void authenticateWithPassword(const std::string& password) override {
        worker_->post([password](SSHWorker& worker) { worker.authenticatePassword(password); });
    }
    void authenticateWithKey(const std::string& privateKey) override {
        worker_->post(
            [privateKey](SSHWorker& worker) { worker.authenticateKey(privateKey, std::nullopt); });
    }
    void authenticateWithKey(const std::string& privateKey,
                             const std::string& passphrase) override {
        worker_->post([privateKey, passphrase](SSHWorker& worker) {
            worker.authenticateKey(privateKey, passphrase);
        });
    }
    void createTunnel(const std::string& host, uint16_t port,
                      TunnelCompletion completion) override {
        worker_->post([host, port, completion = std::move(completion)](SSHWorker& worker) {
            worker.openTunnel(host, port, completion);
        });
    }
    std::optional<Error> lastError() const override { return worker_->lastError(); }
    void close() override {
        if (state_ == kSSHClientStateClosed) return;
        worker_->requestClose();
    }

  private:
    std::weak_ptr<SSHClientDelegate> delegate_;
    uint64_t state_ = kSSHClientStateIdle;  // as delivered to the main thread
    bool connectStarted_ = false;
    std::shared_ptr<SSHWorker> worker_;
};

void SSHWorker::notify(std::function<void(SSHClientDelegate&, SSHClient&)> call) {
    platform::DispatchQueue::main()->async([owner = owner_, call = std::move(call)] {
        auto client = owner.lock();
        if (!client) return;
        if (auto delegate = client->delegate()) call(*delegate, *client);
    });
}

void SSHWorker::changeState(uint64_t newState) {
    const uint64_t oldState = std::exchange(state_, newState);
    if (oldState == newState) return;
    platform::DispatchQueue::main()->async([owner = owner_, oldState, newState] {
        auto client = owner.lock();
        if (!client) return;
        client->deliverState(newState);
        if (auto delegate = client->delegate())
            delegate->sshClientChangedFromState(*client, oldState, newState);
    });
}

void SSHWorker::fail(const Error& error) {
    {
        std::lock_guard lock(mutex_);
        lastError_ = error;
    }
    TLLog("SSH: %@", error.localizedDescription().c_str());
    // The connection is of no further use; close() later moves on to state 7.
    for (auto it = tunnels_.begin(); it != tunnels_.end();) {
        auto next = std::next(it);
        closeTunnel(it, false, error);
        it = next;
    }
    if (session_) {
        ssh_disconnect(session_);
        ssh_free(session_);
        session_ = nullptr;
    }
    changeState(kSSHClientStateFailed);
}

void SSHWorker::tearDown() {
    for (auto it = tunnels_.begin(); it != tunnels_.end();) {
        auto next = std::next(it);
        closeTunnel(it, false, std::nullopt);
        it = next;
    }
    if (session_) {
        ssh_disconnect(session_);
        ssh_free(session_);
        session_ = nullptr;
    }
    changeState(kSSHClientStateClosed);
    finished_ = true;
}

void SSHWorker::run() {
    while (!finished_) {
        if (closeRequested_.load()) {
            tearDown();
            break;
        }
        for (auto& command : takeCommands()) {
            if (closeRequested_.load()) break;
            command(*this);
        }
        if (closeRequested_.load()) continue;
        if (!tunnels_.empty()) pumpTunnels();
        waitForEvents(false);
    }
}

void SSHWorker::waitForEvents(bool connecting) {
    std::vector<pollfd> fds;
    fds.push_back({wakeFd_, POLLIN, 0});
    const int sshFd = session_ ? ssh_get_fd(session_) : -1;
    const bool live =
        session_ && state_ >= kSSHClientStateConnected && state_ <= kSSHClientStateAuthenticated;
    if (sshFd >= 0 && (connecting || live))
        fds.push_back(
            {sshFd,
             static_cast<short>(connecting || !tunnels_.empty() ? POLLIN | POLLRDHUP : POLLRDHUP),
             0});
    for (const Tunnel& tunnel : tunnels_) {
        short events = 0;
        if (tunnel.toLocal.size() < kMaxPendingToLocal) events |= POLLIN;
        if (!tunnel.toLocal.empty()) events |= POLLOUT;
        fds.push_back({tunnel.localFd, events, 0});
    }
    const int timeout = connecting || !tunnels_.empty() ? kPumpIntervalMilliseconds : -1;
    ::poll(fds.data(), fds.size(), timeout);
    drainWake();
    if (!connecting && live && tunnels_.empty() && fds.size() > 1 && fds[1].fd == sshFd &&
        (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR)))
        checkServerStillThere();
}

// Without a channel nothing reads the socket; a hang-up there means the server left.
void SSHWorker::checkServerStillThere() {
    if (!session_) return;
    char byte;
    const ssize_t n = ::recv(ssh_get_fd(session_), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        fail(sshError(kSSHErrorServerClosedConnection, "The SSH server closed the connection."));
}

void SSHWorker::connect(std::string host, uint16_t port, std::vector<uint8_t> mac) {
    if (mac.size() == 6) velmora::WolSendWakeOnLan(mac);
    host_ = std::move(host);
    port_ = port;
    changeState(kSSHClientStateConnecting);
    session_ = ssh_new();
    if (!session_) return fail(sshError(kSSHErrorProtocol, "Cannot create an SSH session."));
    const std::string knownHosts = SSHKnownHostsPath();
    TVOStoreFiles::createFolder(TVOApplicationSupportDirectory());
    unsigned int portNumber = port;
    long timeout = kExchangeTimeoutSeconds;
    bool processConfig = false;
    int logLevel = SSH_LOG_NOLOG;
    ssh_options_set(session_, SSH_OPTIONS_HOST, host_.c_str());
    ssh_options_set(session_, SSH_OPTIONS_PORT, &portNumber);
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &processConfig);
    ssh_options_set(session_, SSH_OPTIONS_LOG_VERBOSITY, &logLevel);
    ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, knownHosts.c_str());
    // Only our own file decides about host keys.
    ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, knownHosts.c_str());
    ssh_set_blocking(session_, 0);

    const auto deadline = Clock::now() + kConnectTimeout;
    for (;;) {
        const int rc = ssh_connect(session_);
        if (rc == SSH_OK) break;
        if (rc == SSH_ERROR) {
            const std::string text = errorText(session_);
            // Without the server's banner the server was never reached.
            const bool reached = ssh_get_serverbanner(session_) != nullptr;
            if (!reached) {
                auto underlying = std::make_shared<const Error>(
                    platform::NSPOSIXErrorDomain, ECONNREFUSED,
                    Value(Dictionary{{platform::NSLocalizedDescriptionKey, text}}));
                return fail(sshError(kSSHErrorConnectionRefused,
                                     "Cannot reach the SSH server: " + text, underlying));
            }
            const bool closed =
                ssh_is_connected(session_) == 0 &&
                (text.find("closed") != std::string::npos || text.find("EOF") != std::string::npos);
            return fail(sshError(closed ? kSSHErrorServerClosedConnection : kSSHErrorProtocol,
                                 "SSH connection failed: " + text));
        }
        if (closeRequested_.load()) return;
        if (Clock::now() >= deadline) {
            auto underlying = std::make_shared<const Error>(Error::posix(ETIMEDOUT));
            return fail(sshError(kSSHErrorConnectionRefused,
                                 "The SSH server did not answer in time.", underlying));
        }
        waitForEvents(true);
    }
    ssh_set_blocking(session_, 1);
    changeState(kSSHClientStateConnected);
    if (const int fd = ssh_get_fd(session_); fd >= 0) {
        if (auto address = velmora::WolGetMacFromExistingSocket(fd)) {
            notify([address = *address](SSHClientDelegate& delegate, SSHClient& client) {
                delegate.sshClientReceivedMacAddress(client, address);
            });
        }
    }
    if (!verifyHostKey()) return;
    changeState(kSSHClientStateHostVerified);
    changeState(kSSHClientStateWaitingForUsername);
}

bool SSHWorker::verifyHostKey() {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session_, &key) != SSH_OK || !key) {
        fail(sshError(kSSHErrorProtocol, "The SSH server sent no host key."));
        return false;
    }
    std::string fingerprint = "(unknown)";
    unsigned char* hash = nullptr;
    size_t hashLength = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hashLength) == 0) {
        if (char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hashLength)) {
            fingerprint = text;
            ssh_string_free_char(text);
        }
        ssh_clean_pubkey_hash(&hash);
    }
    const char* keyType = ssh_key_type_to_char(ssh_key_type(key));
    const std::string type = keyType ? keyType : "unknown";
    ssh_key_free(key);

    const std::string where = host_ + ":" + std::to_string(port_);
    switch (ssh_session_is_known_server(session_)) {
        case SSH_KNOWN_HOSTS_OK:
            return true;
        case SSH_KNOWN_HOSTS_CHANGED:
        case SSH_KNOWN_HOSTS_OTHER: {
            Error error =
                sshError(kSSHErrorHostKeyMismatch,
                         "The host key of " + where + " does not match the one recorded in " +
                             SSHKnownHostsPath() + ": the server now shows " + type + " " +
                             fingerprint + ".");
            error.setUserInfoValue(kSSHErrorHostKey, where);
            error.setUserInfoValue(kSSHErrorFingerprintKey, type + " " + fingerprint);
            error.setUserInfoValue(kSSHErrorKnownHostsFileKey, SSHKnownHostsPath());
            fail(error);
            return false;
        }
        case SSH_KNOWN_HOSTS_NOT_FOUND:
        case SSH_KNOWN_HOSTS_UNKNOWN:
            // First use: remember the key.
            if (ssh_session_update_known_hosts(session_) != SSH_OK)
                TLLog("SSH: cannot record the host key of %@: %@", where.c_str(),
                      errorText(session_).c_str());
            else
                TLLog("SSH: recorded the host key of %@ (%@ %@)", where.c_str(), type.c_str(),
                      fingerprint.c_str());
            return true;
        default:
            fail(sshError(kSSHErrorProtocol,
                          "Cannot check the host key of " + where + ": " + errorText(session_)));
            return false;
    }
}

void SSHWorker::login(const std::string& username) {
    if (state_ != kSSHClientStateWaitingForUsername || !session_) return;
    username_ = username;
    ssh_options_set(session_, SSH_OPTIONS_USER, username.c_str());
    const int rc = ssh_userauth_none(session_, nullptr);
    if (rc == SSH_AUTH_ERROR) {
        const bool closed = ssh_is_connected(session_) == 0;
        return fail(sshError(closed ? kSSHErrorServerClosedConnection : kSSHErrorProtocol,
                             "SSH login failed: " + errorText(session_)));
    }
    noneAccepted_ = rc == SSH_AUTH_SUCCESS;
    methods_ = noneAccepted_ ? 0 : ssh_userauth_list(session_, nullptr);
    changeState(kSSHClientStateWaitingForAuthentication);
    if (noneAccepted_) finishAuthentication(true, {SSHCredential::Kind::Password, username_});
}

void SSHWorker::finishAuthentication(bool success, SSHCredential credential) {
    if (success) changeState(kSSHClientStateAuthenticated);
    notify([success, credential](SSHClientDelegate& delegate, SSHClient& client) {
        delegate.sshClientAuthenticationResult(client, success, credential);
    });
}

// Many servers offer only keyboard-interactive: one hidden prompt is the password.
bool SSHWorker::keyboardInteractive(const std::string& password) {
    int rc = ssh_userauth_kbdint(session_, nullptr, nullptr);
    bool answered = false;
    for (int round = 0; rc == SSH_AUTH_INFO && round < kMaxKeyboardInteractiveRounds; ++round) {
        const int prompts = ssh_userauth_kbdint_getnprompts(session_);
        if (prompts == 1 && !answered) {
            char echo = 0;
            ssh_userauth_kbdint_getprompt(session_, 0, &echo);
            if (echo) return false;
            if (ssh_userauth_kbdint_setanswer(session_, 0, password.c_str()) < 0) return false;
            answered = true;
        } else if (prompts != 0) {
            return false;
        }
        rc = ssh_userauth_kbdint(session_, nullptr, nullptr);
    }
    return rc == SSH_AUTH_SUCCESS;
}

void SSHWorker::authenticatePassword(const std::string& password) {
    if (state_ != kSSHClientStateWaitingForAuthentication || !session_) return;
    const SSHCredential credential{SSHCredential::Kind::Password, username_};
    if (noneAccepted_) return finishAuthentication(true, credential);
    bool success = false;
    if (methods_ & SSH_AUTH_METHOD_PASSWORD)
        success = ssh_userauth_password(session_, nullptr, password.c_str()) == SSH_AUTH_SUCCESS;
    if (!success && (methods_ & SSH_AUTH_METHOD_INTERACTIVE) && ssh_is_connected(session_))
        success = keyboardInteractive(password);
    if (!success && !ssh_is_connected(session_))
        return fail(sshError(kSSHErrorServerClosedConnection,
                             "The SSH server closed the connection during authentication."));
    finishAuthentication(success, credential);
}

void SSHWorker::authenticateKey(const std::string& keyText,
                                const std::optional<std::string>& passphrase) {
    if (state_ != kSSHClientStateWaitingForAuthentication || !session_) return;
    const SSHCredential credential{SSHCredential::Kind::Key, username_};
    if (noneAccepted_) return finishAuthentication(true, credential);
    ssh_key key = importKey(keyText, passphrase ? passphrase->c_str() : nullptr);
    bool success = false;
    if (key) {
        success = ssh_userauth_publickey(session_, nullptr, key) == SSH_AUTH_SUCCESS;
        ssh_key_free(key);
    } else {
        TLLog("SSH: the private key cannot be read with the pass phrase given");
    }
    if (!success && !ssh_is_connected(session_))
        return fail(sshError(kSSHErrorServerClosedConnection,
                             "The SSH server closed the connection during authentication."));
    finishAuthentication(success, credential);
}

void SSHWorker::openTunnel(const std::string& host, uint16_t port,
                           SSHClient::TunnelCompletion completion) {
    auto answer = [owner = owner_, completion](int fd, std::optional<Error> error) {
        // The descriptor is closed unless the completion runs and takes it.
        auto owned = std::make_shared<int>(fd);
        platform::DispatchQueue::main()->async([owner, owned, error, completion] {
            const int descriptor = std::exchange(*owned, -1);
            if (owner.lock() && completion) {
                completion(descriptor, error);
            } else if (descriptor >= 0) {
                ::close(descriptor);
            }
        });
    };
    if (state_ != kSSHClientStateAuthenticated || !session_)
        return answer(
            -1, sshError(kSSHErrorTunnelFailed, "The SSH connection is not ready for a tunnel."));
    ssh_channel channel = ssh_channel_new(session_);
    if (!channel)
        return answer(-1, sshError(kSSHErrorTunnelFailed,
                                   "Cannot make an SSH channel: " + errorText(session_)));
    if (ssh_channel_open_forward(channel, host.c_str(), port, "127.0.0.1", 0) != SSH_OK) {
        const std::string text = errorText(session_);
        ssh_channel_free(channel);
        if (!ssh_is_connected(session_)) {
            answer(-1, sshError(kSSHErrorTunnelFailed, "The SSH connection ended."));
            return fail(
                sshError(kSSHErrorServerClosedConnection, "The SSH server closed the connection."));
        }
        return answer(-1, sshError(kSSHErrorTunnelFailed,
                                   "The SSH server could not open a tunnel to " + host + ":" +
                                       std::to_string(port) + ": " + text));
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        const Error cause = Error::posix(errno);
        ssh_channel_close(channel);
        ssh_channel_free(channel);
        return answer(-1, sshError(kSSHErrorTunnelFailed, "Cannot make the tunnel's local end: " +
                                                              cause.localizedDescription()));
    }
    ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    Tunnel tunnel;
    tunnel.info = SSHTunnel{nextTunnel_++, host, port};
    tunnel.channel = channel;
    tunnel.localFd = pair[0];
    tunnels_.push_back(std::move(tunnel));
    answer(pair[1], std::nullopt);
}

void SSHWorker::closeTunnel(std::list<Tunnel>::iterator it, bool remote,
                            const std::optional<Error>& reason) {
    Tunnel tunnel = std::move(*it);
    tunnels_.erase(it);
    if (tunnel.channel) {
        if (ssh_channel_is_open(tunnel.channel)) {
            ssh_channel_send_eof(tunnel.channel);
            ssh_channel_close(tunnel.channel);
        }
        ssh_channel_free(tunnel.channel);
    }
    if (tunnel.localFd >= 0) ::close(tunnel.localFd);
    notify([info = tunnel.info, remote, reason](SSHClientDelegate& delegate, SSHClient& client) {
        if (remote)
            delegate.sshClientTunnelConnectionClosed(client, info, reason);
        else
            delegate.sshClientTunnelClosed(client, info, reason);
    });
}

void SSHWorker::pumpTunnels() {
    char buffer[kChunk];
    for (auto it = tunnels_.begin(); it != tunnels_.end();) {
        auto next = std::next(it);
        Tunnel& tunnel = *it;
        // Server → session.
        while (tunnel.toLocal.size() < kMaxPendingToLocal && !tunnel.remoteEof) {
            const int n = ssh_channel_read_nonblocking(tunnel.channel, buffer, sizeof buffer, 0);
            if (n > 0) {
                tunnel.toLocal.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n == SSH_ERROR) {
                if (!ssh_is_connected(session_))
                    return fail(sshError(kSSHErrorServerClosedConnection,
                                         "The SSH server closed the connection."));
                tunnel.remoteEof = true;
            } else if (ssh_channel_is_eof(tunnel.channel) || !ssh_channel_is_open(tunnel.channel)) {
                tunnel.remoteEof = true;
            }
            break;
        }
        bool localGone = false;
        while (!tunnel.toLocal.empty()) {
            const ssize_t sent = ::send(tunnel.localFd, tunnel.toLocal.data(),
                                        tunnel.toLocal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                tunnel.toLocal.erase(0, static_cast<size_t>(sent));
                continue;
            }
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
            localGone = true;
            break;
        }
        if (tunnel.remoteEof && tunnel.toLocal.empty()) {
            closeTunnel(it, true, std::nullopt);
            it = next;
            continue;
        }
        // Session → server.
        while (!localGone) {
            const ssize_t n = ::recv(tunnel.localFd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                if (ssh_channel_write(tunnel.channel, buffer, static_cast<uint32_t>(n)) !=
                    static_cast<int>(n)) {
                    if (!ssh_is_connected(session_))
                        return fail(sshError(kSSHErrorServerClosedConnection,
                                             "The SSH server closed the connection."));
                    localGone = true;
                }
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
            localGone = true;  // the session closed its end
        }
        if (localGone) closeTunnel(it, false, std::nullopt);
        it = next;
    }
}

}  // namespace

std::shared_ptr<SSHClient> SSHClient::create() {
    auto client = std::make_shared<SSHLibClient>();
    client->begin();
    return client;
}

std::string SSHKnownHostsPath() {
    return TVOApplicationSupportDirectory() + "/" + kSSHKnownHostsFileName;
}

bool SSHKeyValidation::isPrivateKeyValidWithoutPassphrase(const std::string& privateKey) {
    ssh_key key = importKey(privateKey, nullptr);
    if (!key) return false;
    ssh_key_free(key);
    return true;
}

bool SSHKeyValidation::isPrivateKeyValid(const std::string& privateKey,
                                         const std::string& passphrase) {
    ssh_key key = importKey(privateKey, passphrase.c_str());
    if (!key) return false;
    ssh_key_free(key);
    return true;
}
