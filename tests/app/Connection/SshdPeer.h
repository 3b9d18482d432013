// OpenSSH's sshd on a free loopback port, run as this (root) test: a throwaway host key, a
// throwaway system user with a password, and three client keys (ed25519 without and with
// a pass phrase, RSA PEM with a pass phrase) authorised for that user. The destructor stops
// the server and deletes the user.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/PeerProcess.h"

namespace connectiontest {

class SshdPeer {
  public:
    static constexpr char kKeyPassphrase[] = "kpass-9921";

    // `extraConfig`: sshd_config lines that take precedence over the defaults.
    explicit SshdPeer(std::string password, std::string extraConfig = {});
    ~SshdPeer();
    SshdPeer(const SshdPeer&) = delete;
    SshdPeer& operator=(const SshdPeer&) = delete;

    // Empty when the server runs, else why it does not.
    const std::string& problem() const { return problem_; }
    uint16_t port() const { return port_; }
    const std::string& user() const { return user_; }
    // Private key texts: "k1" plain, "k2" ed25519 with kKeyPassphrase, "k3" RSA PEM with it.
    std::string privateKey(const std::string& name) const;
    // The public half of another host key, for a known-hosts file that expects a different
    // server.
    std::string otherHostPublicKey() const;
    std::string log() const;
    // Waits until the log holds `text`.
    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout) const;

  private:
    bool start(const std::string& extraConfig);

    testsupport::TemporaryFolder folder_;
    std::unique_ptr<testsupport::PeerProcess> process_;
    std::string user_;
    bool userCreated_ = false;
    uint16_t port_ = 0;
    std::string problem_;
};

}  // namespace connectiontest
