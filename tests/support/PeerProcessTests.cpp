// The shared readiness wait: a peer that ends before it is ready is reported at once, with
// its log and what it printed; one that gets ready is not; the display an X server names on
// -displayfd is read, and a server that ends without naming one is noticed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/PeerProcess.h"

using namespace testsupport;

namespace {

using Clock = std::chrono::steady_clock;

TEST(WaitForPeer, APeerThatEndsFirstIsReportedAtOnceWithItsLog) {
    TemporaryFolder folder;
    const std::string log = folder.path() + "/peer.log";
    PeerProcess peer({"/bin/sh", "-c", "echo starting; echo 'no such option -x' >&2; exit 3"}, {},
                     log);
    const auto start = Clock::now();
    const std::string problem = waitForPeer(
        "the peer", &peer, [] { return false; }, log);
    EXPECT_LT(Clock::now() - start, kPeerReadyLimit / 2);
    EXPECT_NE(problem.find("the peer exited with status 3 before it was ready"), std::string::npos)
        << problem;
    EXPECT_NE(problem.find("no such option -x"), std::string::npos) << problem;
    EXPECT_NE(problem.find("starting"), std::string::npos) << problem;
}

TEST(WaitForPeer, APeerIsReadyByItsOwnSign) {
    TemporaryFolder folder;
    const std::string sign = folder.path() + "/ready";
    PeerProcess peer({"/bin/sh", "-c", "sleep 0.3; : > \"$0\"; exec sleep 60", sign}, {},
                     "/dev/null");
    EXPECT_EQ(waitForPeer("the peer", &peer, [&] { return std::filesystem::exists(sign); }), "");
    EXPECT_TRUE(peer.running());
}

TEST(WaitForPeer, AMissingLogIsSaidSo) {
    PeerProcess peer({"/bin/false"}, {}, "/dev/null");
    const std::string problem = waitForPeer(
        "false", &peer, [] { return false; }, "/nonexistent/peer.log");
    EXPECT_NE(problem.find("exited with status 1"), std::string::npos) << problem;
    EXPECT_NE(problem.find("(no log at /nonexistent/peer.log)"), std::string::npos) << problem;
}

TEST(WaitForListener, LooksAtLeastOnce) {
    TinyServerPeer tsrv(8, 30);
    ASSERT_EQ(tsrv.problem(), "");
    EXPECT_TRUE(waitForListener(tsrv.port(), 0ms));
    tsrv.process().stop();
    EXPECT_FALSE(waitForListener(tsrv.port(), 0ms));
}

TEST(ReadDisplayNumber, TheNumberOrTheServersEnd) {
    struct Case {
        const char* script;
        int display;
    } cases[] = {
        {"printf '7\\n' >&3; exec sleep 60", 7},
        {"printf '12\\n' >&3; exit 0", 12},
        {"printf '1' >&3; exit 1", -1},  // no line: it never finished naming one
        {"exit 1", -1},
    };
    for (const auto& c : cases) {
        int pipe[2];
        ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
        PeerProcess server({"/bin/sh", "-c", c.script}, {}, "/dev/null", {{3, pipe[1]}});
        ::close(pipe[1]);
        const auto start = Clock::now();
        EXPECT_EQ(readDisplayNumber(pipe[0], server), c.display) << c.script;
        EXPECT_LT(Clock::now() - start, kPeerReadyLimit / 2) << c.script;
    }
}

}  // namespace
