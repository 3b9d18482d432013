// velmora-probe against real servers on loopback: TigerVNC's Xvnc and the tiny LibVNCServer
// server announcing 3.3, 3.7 and 3.8.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/PeerProcess.h"

using namespace testsupport;

namespace {

// One run of velmora-probe. The constructor creates the process, finish() collects the exit code,
// and the remaining methods read the lines printed so far.
struct ProbeRun {
    std::unique_ptr<PeerProcess> process;
    int exitStatus = -1;

    ProbeRun(std::vector<std::string> arguments,
             std::map<std::string, std::string> environment = {}) {
        // The program's path has to come first in the argument list, so callers pass options
        // alone.
        arguments.insert(arguments.begin(), probePath());
        process = std::make_unique<PeerProcess>(arguments, environment);
    }
    // Waits for the probe to exit; answers its exit code (-1 while it runs).
    int finish(std::chrono::milliseconds timeout = kPeerReadyLimit) {
        int status = process->waitExit(timeout);
        // `status` is a raw wait status: exit code 1 arrives as 256 on Linux and WEXITSTATUS turns
        // it back into 1. A timeout or a death by signal leaves -1, which matches none of the
        // codes the tests expect.
        if (status != -1 && WIFEXITED(status)) exitStatus = WEXITSTATUS(status);
        // The process can be gone while its last lines are still in the pipe. Tests that look at
        // lines().back() after finish() depend on this wait.
        process->waitForOutputEnd(5s);
        return exitStatus;
    }
    std::vector<std::string> lines() { return process->lines(); }
    // Compares whole lines, so a longer line that merely contains the text does not count.
    bool has(const std::string& line) {
        for (const auto& l : lines())
            if (l == line) return true;
        return false;
    }
    std::string transcript() {
        std::string all;
        for (const auto& l : lines()) all += l + "\n";
        return all;
    }
};

// Carries no password: callers hand it over in VELMORA_PASSWORD or add --password-file themselves.
std::vector<std::string> probeArgs(uint16_t port, std::string auth, int seconds) {
    return {"--host", "127.0.0.1", "--port",    std::to_string(port),
            "--auth", auth,        "--seconds", std::to_string(seconds)};
}

}  // namespace

// The cases that leave a server as they found it share one of each kind, started when first
// asked for: a start costs seconds on a loaded machine.
class VncClientPeers : public ::testing::Test {
  protected:
    static XvncPeer& withNone() { return shared(none_, "None", {}); }
    static XvncPeer& withPassword() { return shared(password_, "VncAuth", "secret12"); }
    // The servers sit in static members, which would otherwise live until the process exits.
    // Resetting them ends both with the suite, and references handed out earlier are invalid from
    // then on.
    static void TearDownTestSuite() {
        none_.reset();
        password_.reset();
    }

  private:
    static XvncPeer& shared(std::unique_ptr<XvncPeer>& server, const std::string& security,
                            const std::string& password) {
        // A server that reported a problem is replaced at the next request, so one failed start
        // does not spoil every later test. A working one is never replaced, which keeps the
        // references held by tests valid.
        if (!server || !server->problem().empty())
            server = std::make_unique<XvncPeer>(security, password);
        return *server;
    }
    static inline std::unique_ptr<XvncPeer> none_;
    static inline std::unique_ptr<XvncPeer> password_;
};

TEST_F(VncClientPeers, XvncWithNone) {
    XvncPeer& xvnc = withNone();
    ASSERT_EQ(xvnc.problem(), "");
    ProbeRun probe(probeArgs(xvnc.port(), "none", 2));
    EXPECT_EQ(probe.finish(), 0) << probe.transcript();
    EXPECT_TRUE(probe.has("state 5 7")) << probe.transcript();
    EXPECT_TRUE(probe.has("resolution 800x600")) << probe.transcript();
    // Going from 7 to 9 is the client's own close once its seconds are up; a server that leaves
    // gives "state 7 10" instead.
    EXPECT_EQ(probe.lines().back(), "state 7 9");
}

TEST_F(VncClientPeers, XvncWithTheRightVncPassword) {
    XvncPeer& xvnc = withPassword();
    ASSERT_EQ(xvnc.problem(), "");
    ProbeRun probe(probeArgs(xvnc.port(), "vnc", 2), {{"VELMORA_PASSWORD", "secret12"}});
    EXPECT_EQ(probe.finish(), 0) << probe.transcript();
    EXPECT_TRUE(probe.has("state 4 5")) << probe.transcript();
    EXPECT_TRUE(probe.has("resolution 800x600")) << probe.transcript();
}

TEST_F(VncClientPeers, XvncWithAWrongPasswordFromAFile) {
    XvncPeer& xvnc = withPassword();
    ASSERT_EQ(xvnc.problem(), "");
    TemporaryFolder folder;
    std::string file = folder.path() + "/password";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the probe is started.
    std::ofstream(file) << "wrong\n";
    auto arguments = probeArgs(xvnc.port(), "vnc", 5);
    arguments.insert(arguments.end(), {"--password-file", file});
    ProbeRun probe(arguments, {{"VELMORA_PASSWORD", ""}});
    EXPECT_EQ(probe.finish(), 1) << probe.transcript();
    auto lines = probe.lines();
    // Guards the size() - 2 below, which is unsigned and would wrap round with fewer than two
    // lines.
    ASSERT_GE(lines.size(), 2u);
    // The error is printed before the state change it causes, so it is the last line but one.
    EXPECT_EQ(lines[lines.size() - 2],
              "error 8 kVncErrorCodeAuthFailure reason=Authentication failure");
    EXPECT_EQ(lines.back(), "state 5 11");
}

TEST_F(VncClientPeers, TinyServerAtEachVersion) {
    // State 5 is passed through when the server sends a security result. RFB 3.3 and 3.7 send none
    // after security type None, so those sessions go straight from 4 to 7. Version 3.8 sends one
    // even for None, and password authentication gets one in 3.7 as well, hence "state 5 7" for
    // the last two cases.
    struct Case {
        int minor;
        std::string password;
        std::string connected;
    } cases[] = {{3, "", "state 4 7"},
                 {7, "", "state 4 7"},
                 {8, "", "state 5 7"},
                 {7, "pw123", "state 5 7"}};
    for (const auto& c : cases) {
        TinyServerPeer server(c.minor, 30, c.password);
        ASSERT_EQ(server.problem(), "");
        // Three seconds once connected: the first screen (which success needs) can take a
        // loaded machine more than one.
        ProbeRun probe(probeArgs(server.port(), c.password.empty() ? "none" : "vnc", 3),
                       {{"VELMORA_PASSWORD", c.password}});
        EXPECT_EQ(probe.finish(), 0) << "3." << c.minor << "\n" << probe.transcript();
        EXPECT_TRUE(probe.has(c.connected)) << "3." << c.minor << "\n" << probe.transcript();
        EXPECT_TRUE(probe.has("resolution 320x200")) << probe.transcript();
    }
}

TEST_F(VncClientPeers, TheBellRings) {
    XvncPeer& xvnc = withNone();
    ASSERT_EQ(xvnc.problem(), "");
    ProbeRun probe(probeArgs(xvnc.port(), "none", 5));
    // The bell must not ring before the session is up, so the test waits for the resolution line.
    // The five seconds given to the probe leave time for xkbbell to run while it is still
    // connected.
    ASSERT_NE(probe.process->waitForLine("resolution", kPeerReadyLimit), "") << probe.transcript();
    ASSERT_EQ(xvnc.runOnDisplay({"/usr/bin/xkbbell"}), 0);
    EXPECT_NE(probe.process->waitForLine("bell", kPeerReadyLimit), "") << probe.transcript();
    EXPECT_EQ(probe.finish(), 0);
}

TEST_F(VncClientPeers, KillingTheServerIsADisconnect) {
    // Starts a server of its own, because killing the shared one would take it away from the other
    // tests.
    XvncPeer xvnc("None");
    ASSERT_EQ(xvnc.problem(), "");
    // Thirty seconds keep the probe from ending by itself before the kill, which would give "state
    // 7 9" and exit code 0.
    ProbeRun probe(probeArgs(xvnc.port(), "none", 30));
    ASSERT_NE(probe.process->waitForLine("resolution", kPeerReadyLimit), "") << probe.transcript();
    xvnc.kill();
    EXPECT_EQ(probe.finish(kPeerReadyLimit), 1) << probe.transcript();
    EXPECT_EQ(probe.lines().back(), "state 7 10") << probe.transcript();
}

TEST_F(VncClientPeers, TheCaptureFileOpensInTshark) {
    XvncPeer& xvnc = withNone();
    ASSERT_EQ(xvnc.problem(), "");
    TemporaryFolder folder;
    std::string capture = folder.path() + "/session.pcap";
    auto arguments = probeArgs(xvnc.port(), "none", 1);
    arguments.insert(arguments.end(), {"--capture", capture});
    ProbeRun probe(arguments);
    // The capture is read after the probe has exited, when nothing writes to it any more.
    ASSERT_EQ(probe.finish(), 0) << probe.transcript();

    std::ifstream file(capture, std::ios::binary);
    // The pcap file header is 24 bytes, read here as six 32-bit words: the magic number is the
    // first and the link type the last. If the file is missing or too short the words stay zero
    // and the checks fail.
    uint32_t header[6] = {};
    file.read(reinterpret_cast<char*>(header), sizeof header);
    EXPECT_EQ(header[0], 0xA1B2C3D4u);
    EXPECT_EQ(header[5], 161u) << "link type";

    // HOME points at the temporary folder so that a user's own tshark settings cannot change the
    // output. The last argument takes its stderr, which keeps warnings out of the lines compared
    // below.
    PeerProcess tshark({"/usr/bin/tshark", "-r", capture, "-T", "fields", "-e", "data.data"},
                       {{"HOME", folder.path()}}, "/dev/null");
    int status = tshark.waitExit(kPeerReadyLimit);
    ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    tshark.waitForOutputEnd(5s);
    bool received = false, sent = false;
    for (const auto& line : tshark.lines()) {
        // The direction word, then "RFB 003.008\n".
        if (line == "00000000524642203030332e3030380a") received = true;
        // The client answers a 3.8 server with the same twelve bytes, so the leading word alone
        // tells the two directions apart.
        if (line == "ffffffff524642203030332e3030380a") sent = true;
    }
    EXPECT_TRUE(received) << "the server's version";
    EXPECT_TRUE(sent) << "the client's version";
}

// Xvnc listening on ::1 alone: the probe reaches it by the bare and the bracketed address,
// and its exit status says the first screen arrived.
TEST_F(VncClientPeers, XvncOnTheIPv6Loopback) {
    XvncPeer xvnc("None", {}, "800x600", "::1");
    ASSERT_EQ(xvnc.problem(), "");
    for (const std::string host : {"::1", "[::1]"}) {
        ProbeRun probe({"--host", host, "--port", std::to_string(xvnc.port()), "--seconds", "3"});
        EXPECT_EQ(probe.finish(), 0) << host << "\n" << probe.transcript();
        EXPECT_TRUE(probe.has("state 5 7")) << host << "\n" << probe.transcript();
        EXPECT_TRUE(probe.has("resolution 800x600")) << host << "\n" << probe.transcript();
        EXPECT_TRUE(probe.has("fullscreen")) << host << "\n" << probe.transcript();
    }
}

// The library's debug lines (the frame buffer's addresses, say) reach stderr only when asked
// for; where a journal or syslog socket takes them, they never reach stderr at all.
TEST_F(VncClientPeers, DebugLinesOnlyWithVerbose) {
    XvncPeer& xvnc = withNone();
    ASSERT_EQ(xvnc.problem(), "");
    TemporaryFolder folder;
    // Decides whether the verbose run can be checked at all. With either socket present the
    // positive check below is skipped, while the quiet run is checked on every machine.
    const bool logOnStderr =
        ::access("/run/systemd/journal/socket", F_OK) != 0 && ::access("/dev/log", F_OK) != 0;
    for (const bool verbose : {false, true}) {
        std::vector<std::string> arguments = probeArgs(xvnc.port(), "none", 2);
        if (verbose) arguments.push_back("--verbose");
        // PeerProcess is used directly because ProbeRun has no parameter for a stderr file, so the
        // program's path is put in front here.
        arguments.insert(arguments.begin(), probePath());
        const std::string errors = folder.path() + (verbose ? "/verbose" : "/quiet");
        PeerProcess probe(arguments, {}, errors);
        const int status = probe.waitExit(30s);
        ASSERT_TRUE(status != -1 && WIFEXITED(status)) << verbose;
        EXPECT_EQ(WEXITSTATUS(status), 0) << verbose;
        std::ifstream file(errors);
        const std::string text((std::istreambuf_iterator<char>(file)), {});
        const bool debug = text.find("FB: 0x") != std::string::npos;
        if (!verbose) EXPECT_FALSE(debug) << text;
        if (verbose && logOnStderr) EXPECT_TRUE(debug) << text;
    }
}

// Needs no server: each set of options must be turned down with exit code 2 and no output line,
// whereas a session that ends in an error gives 1.
TEST(VelmoraProbe, RefusesUnsafeOrMalformedOptions) {
    TemporaryFolder folder;
    std::string link = folder.path() + "/link";
    ASSERT_EQ(symlink("/etc/hostname", link.c_str()), 0);
    // Among these, a hardware address has six octets, so seven are too many and "zz" is not
    // hexadecimal; port 70000 is above 65535; and the last set names no host.
    std::vector<std::vector<std::string>> refused = {
        {"--host", "127.0.0.1", "--capture", link},
        {"--host", "127.0.0.1", "--capture", folder.path()},
        {"--host", "127.0.0.1", "--password", "secret"},
        {"--host", "127.0.0.1", "--mac", "01:02:03:04:05:06:07"},
        {"--host", "127.0.0.1", "--mac", "01:02:03:04:05:zz"},
        {"--host", "127.0.0.1", "--encodings", "raw,hextile"},
        {"--host", "127.0.0.1", "--port", "70000"},
        {"--host", "127.0.0.1", "--auth", "vnc"},
        {"--port", "5900"},
    };
    for (const auto& arguments : refused) {
        ProbeRun probe(arguments, {{"VELMORA_PASSWORD", ""}});
        std::string joined;
        for (const auto& a : arguments) joined += a + " ";
        EXPECT_EQ(probe.finish(), 2) << joined;
        EXPECT_TRUE(probe.lines().empty()) << joined;
    }
    struct stat st {};
    // lstat() looks at the link itself where stat() would follow it. Had the probe put a capture
    // file in the link's place, a regular file would show up here.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link's target was not touched";
}
