// A hostile server announces texts of 4 GiB and streams junk: the client keeps only the head
// of each text, reads past the rest, ends with an error when the stream stops, and never
// holds more than a few megabytes.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "tests/support/ScriptedServer.h"
#include "tests/velmora/session/VncClientTestSupport.h"

using namespace velmora;
using namespace testsupport;
using namespace sessiontest;

namespace {

// The largest length a 32-bit field can announce, one byte short of 4 GiB. The scripts below
// stream 256 MiB after it, so the stream always ends inside the announced text.
constexpr uint32_t k4GiB = 0xFFFFFFFF;

// Streams `megabytes` of junk from one small buffer, then closes.
ScriptedServer& junkThenClose(ScriptedServer& s, int megabytes) {
    // The step is registered before the server starts, so `megabytes` is captured by value: the
    // parameter is gone by the time the body runs.
    s.step("junk", [megabytes](ScriptedConnection& c, std::string&) {
        // One 1 MiB buffer is written again and again. The server shares the process whose peak
        // memory is measured, so 256 MiB held here would count against the client.
        Bytes chunk(1 << 20, 'x');
        for (int i = 0; i < megabytes; ++i)
            if (!c.write(chunk)) break;  // the client may stop reading first
        return true;
    });
    return s.closeNow();
}

// The attribute is needed because the single call is compiled out under the sanitizers.
[[maybe_unused]] long peakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB, so 204800 becomes 200. It is a high-water mark that never
    // falls again.
    return usage.ru_maxrss / 1024;
}

struct HostileCase {
    std::string name;
    std::function<void(ScriptedServer&)> script;
    std::string error;
};

std::ostream& operator<<(std::ostream& out, const HostileCase& c) {
    return out << c.name;
}

class Hostile : public ::testing::TestWithParam<HostileCase> {};

}  // namespace

TEST_P(Hostile, LengthsCostOnlyWhatIsKept) {
    const HostileCase& c = GetParam();
    ScriptedServer server;
    c.script(server);
    server.start();
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->onAwaitingAuthentication = authenticateWith(kVncSecurityTypeNone);
    auto client = VncClient::create(delegate);
    ASSERT_EQ(client->connectToHost("127.0.0.1", server.port()), 0);
    ASSERT_TRUE(delegate->waitForEnd(60s)) << delegate->transcript();
    // indexOf() compares whole lines, so "error 5" matches just an error recorded with no reason
    // and no underlying error.
    EXPECT_GE(delegate->indexOf(c.error), 0) << delegate->transcript();
    EXPECT_EQ(client->state(), kVncStateError);
#if !defined(__SANITIZE_ADDRESS__) && !defined(TEVALO_UNDER_TSAN)
    // The limit lies below the 256 MiB each script offers, so a client that stored the whole
    // stream would exceed it.
    EXPECT_LT(peakRssMiB(), 200) << "peak resident memory of the whole test process";
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Hostile,
    ::testing::Values(
        HostileCase{
            "DesktopName",
            [](ScriptedServer& s) {
                s.version("RFB 003.008\n").expectVersion("RFB 003.008\n").securityTypes({1});
                s.expectBytes({1}).securityResult(0).expectBytes({1});
                s.sendBytes(cat({be16(640), be16(480), pixelFormat32(), be32(k4GiB)}));
                junkThenClose(s, 256);
            },
            "error 1"},
        HostileCase{"RefusalReason",
                    [](ScriptedServer& s) {
                        s.version("RFB 003.008\n").expectVersion("RFB 003.008\n");
                        // A count of zero security types means refusal in RFB 3.8, and a reason
                        // with its own length follows.
                        s.sendBytes(cat({{0}, be32(k4GiB)}));
                        junkThenClose(s, 256);
                    },
                    "error 5"},
        HostileCase{
            "FailureReason",
            [](ScriptedServer& s) {
                s.version("RFB 003.008\n").expectVersion("RFB 003.008\n").securityTypes({1});
                // A security result of 1 is a failure, which 3.8 follows with a reason text.
                s.expectBytes({1}).sendBytes(cat({be32(1), be32(k4GiB)}));
                junkThenClose(s, 256);
            },
            "error 8"},
        HostileCase{
            "CutText",
            [](ScriptedServer& s) {
                s.version("RFB 003.008\n").expectVersion("RFB 003.008\n").securityTypes({1});
                s.expectBytes({1}).securityResult(0).expectBytes({1});
                // The junk must wait until the client's two set-up messages have been read, so
                // that the text arrives in the message loop and not during the handshake.
                s.serverInit(640, 480, "desk").expectMessage(2).expectMessage(0);
                s.sendBytes(cat({{3, 0, 0, 0}, be32(k4GiB)}));
                junkThenClose(s, 256);
            },
            "error 1"}),
    [](const auto& info) { return info.param.name; });
