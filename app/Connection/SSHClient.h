// The application's SSH client, in place of the Korvan framework: one SSH connection that
// logs in with a password (or keyboard-interactive with one hidden prompt) or a private key
// and opens tunnels to a VNC port behind the server.
//
// Every operation is called on the main thread and returns at once; the work runs on the
// client's own worker thread, which alone touches its libssh session (a libssh session is
// not thread-safe). State changes, authentication results and tunnel ends reach the
// delegate on the main queue, in the order they happened.
//
// Host keys: the application's own known-hosts file (kSSHKnownHostsFileName in the
// application-support folder). A host seen for the first time has its key recorded; a key
// that differs from the recorded one fails the connection (kSSHErrorHostKeyMismatch) before
// any user name or credential is sent.
//
// Dropping the last reference closes the connection (the worker ends it on its own time).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/values/Error.h"
#include "velmora/wol/Wol.h"

inline constexpr char kSSHErrorDomain[] = "SSHErrorDomain";
inline constexpr char kSSHKnownHostsFileName[] = "known_hosts";

enum SSHErrorCode : int64_t {
    // The server could not be reached (refused, unknown host, unreachable, timed out); the
    // underlying error says why.
    kSSHErrorConnectionRefused = 1,
    // The SSH exchange itself failed (no common algorithm, malformed packets, …).
    kSSHErrorProtocol = 2,
    kSSHErrorAuthenticationFailed = 3,
    // The server offers no authentication this client can do.
    kSSHErrorNotSupported = 4,
    kSSHErrorConnectionClosed = 5,
    kSSHErrorServerClosedConnection = 6,
    // The server's host key differs from the one recorded for it.
    kSSHErrorHostKeyMismatch = 7,
    // The server would not open the tunnel to the VNC port.
    kSSHErrorTunnelFailed = 8,
};

// User-info keys of a host-key mismatch.
inline constexpr char kSSHErrorHostKey[] = "SSHHost";
inline constexpr char kSSHErrorFingerprintKey[] = "SSHFingerprint";
inline constexpr char kSSHErrorKnownHostsFileKey[] = "SSHKnownHostsFile";

enum SSHClientState : uint64_t {
    kSSHClientStateIdle = 0,
    kSSHClientStateConnecting = 1,    // TCP, banner and key exchange
    kSSHClientStateConnected = 2,     // key exchange done
    kSSHClientStateHostVerified = 3,  // the host key matches (or was recorded)
    kSSHClientStateWaitingForUsername = 4,
    kSSHClientStateWaitingForAuthentication = 5,
    kSSHClientStateAuthenticated = 6,
    kSSHClientStateClosed = 7,
    kSSHClientStateFailed = 8,
};

// What an authentication used; never a secret.
struct SSHCredential {
    enum class Kind { Password, Key };
    Kind kind = Kind::Password;
    std::string username;
};

struct SSHTunnel {
    uint64_t identifier = 0;
    std::string host;
    uint16_t port = 0;
};

class SSHClient;

class SSHClientDelegate {
  public:
    virtual ~SSHClientDelegate() = default;
    virtual void sshClientChangedFromState(SSHClient& client, uint64_t oldState,
                                           uint64_t newState) {
        (void)client, (void)oldState, (void)newState;
    }
    virtual void sshClientAuthenticationResult(SSHClient& client, bool success,
                                               const SSHCredential& credential) {
        (void)client, (void)success, (void)credential;
    }
    // The channel of a tunnel ended (the far side closed, or the session's side did).
    virtual void sshClientTunnelClosed(SSHClient& client, const SSHTunnel& tunnel,
                                       const std::optional<platform::Error>& reason) {
        (void)client, (void)tunnel, (void)reason;
    }
    virtual void sshClientTunnelConnectionClosed(SSHClient& client, const SSHTunnel& tunnel,
                                                 const std::optional<platform::Error>& reason) {
        (void)client, (void)tunnel, (void)reason;
    }
    virtual void sshClientReceivedMacAddress(SSHClient& client, const velmora::WolMacAddress& mac) {
        (void)client, (void)mac;
    }
};

class SSHClient {
  public:
    // The tunnel's local end (one descriptor for both directions, now owned by the
    // receiver), or -1 and the reason.
    using TunnelCompletion =
        std::function<void(int fd, const std::optional<platform::Error>& error)>;

    // A new idle client over libssh.
    static std::shared_ptr<SSHClient> create();
    virtual ~SSHClient() = default;

    virtual void setDelegate(std::weak_ptr<SSHClientDelegate> delegate) = 0;
    virtual uint64_t state() const = 0;
    // Wakes the computer first when `macAddress` has 6 bytes.
    virtual void connectToHost(const std::string& host, uint16_t port,
                               std::span<const uint8_t> macAddress) = 0;
    // In state 4; the client moves to 5, or to 6 when the server wants no authentication.
    virtual void loginWithUsername(const std::string& username) = 0;
    // In state 5; the outcome comes as sshClientAuthenticationResult.
    virtual void authenticateWithPassword(const std::string& password) = 0;
    virtual void authenticateWithKey(const std::string& privateKey) = 0;
    virtual void authenticateWithKey(const std::string& privateKey,
                                     const std::string& passphrase) = 0;
    // In state 6: a channel to `host`:`port` as the server sees them; `completion` runs on
    // the main queue.
    virtual void createTunnel(const std::string& host, uint16_t port,
                              TunnelCompletion completion) = 0;
    // The reason of state 8.
    virtual std::optional<platform::Error> lastError() const = 0;
    // Ends the connection and its tunnels; the client then reaches state 7.
    virtual void close() = 0;
};

// Checks of private keys (OpenSSH or PEM text). Never prompts.
class SSHKeyValidation {
  public:
    SSHKeyValidation() = delete;
    static bool isPrivateKeyValidWithoutPassphrase(const std::string& privateKey);
    static bool isPrivateKeyValid(const std::string& privateKey, const std::string& passphrase);
};

// Where the client keeps the host keys it has seen.
std::string SSHKnownHostsPath();
