// velmora-probe against real servers of security type 18: x11vnc with "-ssl TMP" (RFB 3.8,
// a SecurityResult after the inner None) and vino with require-encryption (RFB 3.7, none
// after the inner None; the inner VNC password). Runs inside a network namespace of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/PeerProcess.h"

using namespace testsupport;

namespace {

// A port free on every address, in the range vino accepts (the namespace is ours alone).
uint16_t freePortForVino() {
    for (uint16_t port = 5901; port < 6000; ++port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (free) return port;
    }
    return 0;
}

// A server script from this folder on `port`; its first line is "listening" when it
// serves, or "problem: …".
class ScriptPeer {
  public:
    ScriptPeer(std::vector<std::string> arguments, uint16_t port) : port_(port) {
        arguments.insert(arguments.begin() + 1, std::to_string(port_));
        process_ = std::make_unique<PeerProcess>(arguments);
        // The script waits for Xvfb, then for the server, each within kPeerReadyLimit.
        std::string line = process_->waitForLine("", 2 * kPeerReadyLimit);
        if (line != "listening") problem_ = line.empty() ? "the server did not start" : line;
    }
    uint16_t port() const { return port_; }
    const std::string& problem() const { return problem_; }

  private:
    uint16_t port_ = 0;
    std::unique_ptr<PeerProcess> process_;
    std::string problem_;
};

struct ProbeResult {
    int exitCode = -1;
    std::vector<std::string> lines;
    bool has(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::string transcript() const {
        std::string all;
        for (const auto& l : lines) all += l + "\n";
        return all;
    }
};

// A session of `seconds`.
ProbeResult probe(uint16_t port, const std::string& auth, const std::string& password = {},
                  int seconds = 2) {
    PeerProcess process({probePath(), "--host", "127.0.0.1", "--port", std::to_string(port),
                         "--auth", auth, "--seconds", std::to_string(seconds)},
                        {{"VELMORA_PASSWORD", password}});
    ProbeResult result;
    int status = process.waitExit(kPeerReadyLimit);
    process.waitForOutputEnd(5s);
    if (status != -1 && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    result.lines = process.lines();
    if (status == -1) result.lines.push_back("(still running after 60 s)");
    if (status != -1 && WIFSIGNALED(status))
        result.lines.push_back("(killed by signal " + std::to_string(WTERMSIG(status)) + ")");
    return result;
}

const std::string kFolder = TEVALO_TLS_TEST_DIR;

}  // namespace

TEST(VncTlsPeers, X11vncWithAnonymousTlsAndNoneInside) {
    ScriptPeer x11vnc({kFolder + "/x11vnc-tls.sh"}, freeLoopbackPort());
    ASSERT_EQ(x11vnc.problem(), "");
    // x11vnc starts a helper for each TLS connection and answers after a second or two.
    auto result = probe(x11vnc.port(), "none", {}, 8);
    EXPECT_EQ(result.exitCode, 0) << result.transcript();
    EXPECT_TRUE(result.has("state 4 5")) << "a SecurityResult follows at 3.8\n"
                                         << result.transcript();
    EXPECT_TRUE(result.has("state 5 7")) << result.transcript();
    EXPECT_TRUE(result.has("resolution 800x600")) << result.transcript();
}

TEST(VncTlsPeers, VinoWithEncryptionAndNoneInside) {
    ScriptPeer vino({kFolder + "/vino.sh", "none"}, freePortForVino());
    ASSERT_EQ(vino.problem(), "");
    auto result = probe(vino.port(), "none");
    EXPECT_EQ(result.exitCode, 0) << result.transcript();
    EXPECT_TRUE(result.has("state 4 7")) << "no SecurityResult at 3.7\n" << result.transcript();
    EXPECT_TRUE(result.has("resolution 800x600")) << result.transcript();
}

TEST(VncTlsPeers, VinoWithEncryptionAndAVncPasswordInside) {
    ScriptPeer vino({kFolder + "/vino.sh", "vnc", "secret12"}, freePortForVino());
    ASSERT_EQ(vino.problem(), "");
    auto result = probe(vino.port(), "vnc", "secret12");
    EXPECT_EQ(result.exitCode, 0) << result.transcript();
    EXPECT_TRUE(result.has("state 5 7")) << result.transcript();
    EXPECT_TRUE(result.has("resolution 800x600")) << result.transcript();
}

TEST(VncTlsPeers, VinoRefusesAWrongVncPassword) {
    ScriptPeer vino({kFolder + "/vino.sh", "vnc", "secret12"}, freePortForVino());
    ASSERT_EQ(vino.problem(), "");
    auto result = probe(vino.port(), "vnc", "wrong");
    EXPECT_EQ(result.exitCode, 1) << result.transcript();
    EXPECT_TRUE(result.has("state 5 11")) << result.transcript();
    bool authFailure = false;
    for (const auto& line : result.lines)
        if (line.rfind("error 8 ", 0) == 0) authFailure = true;
    EXPECT_TRUE(authFailure) << result.transcript();
}
