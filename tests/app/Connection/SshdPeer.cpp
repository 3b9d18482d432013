/*
 * Runs a real sshd for connection tests: the constructor makes a system user, fills a folder of
 * its own with keys and an authorised-keys file, writes a configuration and starts the server on a
 * loopback port. Key pairs and password hashes are made on first use and kept in function statics,
 * so later servers in the same process copy or look them up. When the user, the keys or the
 * start-up fail, construction ends early with a text in problem_, so a caller checks problem()
 * before using the port. The server's log lands in the same folder, where log() and waitForLog()
 * read it.
 */
#include "tests/app/Connection/SshdPeer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "tests/app/AppTestSupport.h"

namespace connectiontest {

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int run(const std::vector<std::string>& arguments, const std::string& input = {}) {
    std::string output;
    return tevalo::test::runProcess(arguments, input, &output);
}

// The host keys and client keys, made once a test process (ssh-keygen five times for every
// server was much of these tests' CPU); each server gets copies in its own folder.
struct Keys {
    // The chain stops at the first command that fails and leaves `made` false. The test for an
    // empty folder path comes first because the names would otherwise become "/hk" and so on, at
    // the root of the file system.
    Keys() {
        const std::string& t = folder.path();
        const std::string passphrase = SshdPeer::kKeyPassphrase;
        made = !t.empty() &&
               run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", t + "/hk"}) == 0 &&
               run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", t + "/other"}) == 0 &&
               run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", t + "/k1"}) == 0 &&
               run({"ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase, "-f", t + "/k2"}) == 0 &&
               run({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", passphrase,
                    "-f", t + "/k3"}) == 0;
    }
    // Copies every key into `to`; false when one cannot be copied.
    bool copyTo(const std::string& to) const {
        for (const char* key : {"hk", "other", "k1", "k2", "k3"})
            for (const char* suffix : {"", ".pub"}) {
                // No overwrite option is given, so a file already in `to` under one of these names
                // also makes the copy fail.
                std::error_code error;
                const std::string name = std::string("/") + key + suffix;
                if (!std::filesystem::copy_file(folder.path() + name, to + name, error))
                    return false;
            }
        return true;
    }
    testsupport::TemporaryFolder folder;
    bool made = false;
};

// Built on the first call and kept until the process ends; a failed attempt is kept too and is not
// tried again.
const Keys& keys() {
    static const Keys made;
    return made;
}

// The SHA-512 crypt hash of `password` for /etc/shadow, made once a process for each password
// (chpasswd for every server cost three processes); empty when openssl fails.
std::string shadowHash(const std::string& password) {
    static std::mutex mutex;
    static std::map<std::string, std::string> hashes;
    // Held while openssl runs, so two threads asking for the same password hash it once.
    std::lock_guard lock(mutex);
    // The empty entry goes in before openssl runs, so a failure is remembered: later calls for
    // that password return the empty string at once.
    auto [it, added] = hashes.try_emplace(password);
    if (added) {
        std::string output;
        // The password travels on standard input, which keeps it off the command line. Only output
        // that begins with the SHA-512 crypt prefix is accepted, cut at its first newline.
        if (tevalo::test::runProcess({"openssl", "passwd", "-6", "-stdin"}, password + "\n",
                                     &output) == 0 &&
            output.rfind("$6$", 0) == 0)
            it->second = output.substr(0, output.find('\n'));
    }
    return it->second;
}

}  // namespace

SshdPeer::SshdPeer(std::string password, std::string extraConfig) {
    static std::atomic<int> serial{0};
    // Process id and serial keep names apart between parallel test processes and between servers
    // in one process: process 4321 makes tvt4321x0, then tvt4321x1.
    user_ = "tvt" + std::to_string(getpid()) + "x" + std::to_string(serial++);
    const std::string& t = folder_.path();
    // sshd reads the authorised keys as the user.
    ::chmod(t.c_str(), 0755);
    const std::string hash = shadowHash(password);
    if (hash.empty()) {
        problem_ = "openssl passwd failed (package openssl)";
        return;
    }
    if (run({"useradd", "-M", "-d", "/nonexistent", "-s", "/bin/sh", "-p", hash, user_}) != 0) {
        problem_ = "useradd failed (the test needs root)";
        return;
    }
    // Set before the later steps that can return early, so the destructor still deletes the user
    // when they fail.
    userCreated_ = true;
    if (!keys().made) {
        problem_ = "ssh-keygen failed (package openssh-client)";
        return;
    }
    if (!keys().copyTo(t)) {
        problem_ = "cannot copy the keys into " + t;
        return;
    }
    {
        // The inner scope closes the file, and so flushes it, before sshd can read it. Each .pub
        // file ends in a newline, which puts one key on each line.
        std::ofstream ak(t + "/ak");
        for (const char* k : {"k1", "k2", "k3"}) ak << readFile(t + "/" + k + ".pub");
    }
    ::chmod((t + "/ak").c_str(), 0644);
    ::mkdir("/run/sshd", 0755);
    if (!start(extraConfig) && !start(extraConfig)) return;  // once more with a new port
    // A failed first try leaves its text behind even when the second one succeeds.
    problem_.clear();
}

bool SshdPeer::start(const std::string& extraConfig) {
    const std::string& t = folder_.path();
    // Another process can take the port between this call and sshd's bind; each call of start()
    // picks afresh.
    port_ = testsupport::freeLoopbackPort();
    {
        // extraConfig has to end in a newline, or "Port" would run on into its last line.
        std::ofstream cfg(t + "/cfg");
        // sshd keeps the first value of a keyword: the caller's lines come first.
        cfg << extraConfig << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << t
            << "/hk\nPidFile " << t
            << "/pid\nUsePAM no\nPasswordAuthentication yes\nKbdInteractiveAuthentication "
               "no\nPubkeyAuthentication yes\nAuthorizedKeysFile "
            << t << "/ak\nStrictModes no\nAllowTcpForwarding yes\nAllowUsers " << user_ << "\n";
    }
    // A bad configuration shows up here at once instead of as a 60 s wait for a listener.
    if (run({"/usr/sbin/sshd", "-t", "-f", t + "/cfg"}) != 0) {
        problem_ = "sshd -t refused the configuration (package openssh-server)";
        return false;
    }
    // With -D sshd stays in the foreground, so stopping the child process stops the server itself;
    // -e sends its messages to standard error.
    process_ = std::make_unique<testsupport::PeerProcess>(
        std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", t + "/cfg"},
        std::map<std::string, std::string>{}, t + "/log");
    if (!process_->started()) {
        problem_ = "sshd did not start";
        return false;
    }
    if (testsupport::waitForListener(port_, std::chrono::seconds(60))) return true;
    problem_ = "sshd did not listen within 60 s: " + log();
    process_->stop();
    process_.reset();
    return false;
}

SshdPeer::~SshdPeer() {
    // The server goes before its user, because userdel refuses a user who still has running
    // processes.
    if (process_) process_->stop();
    if (userCreated_) run({"userdel", user_});
}

std::string SshdPeer::privateKey(const std::string& name) const {
    return readFile(folder_.path() + "/" + name);
}

std::string SshdPeer::otherHostPublicKey() const {
    return readFile(folder_.path() + "/other.pub");
}

std::string SshdPeer::log() const {
    return readFile(folder_.path() + "/log");
}

// Each poll reads the whole log again, so text written before the call counts as well.
bool SshdPeer::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
    return testsupport::waitUntil([&] { return log().find(text) != std::string::npos; }, timeout);
}

}  // namespace connectiontest
