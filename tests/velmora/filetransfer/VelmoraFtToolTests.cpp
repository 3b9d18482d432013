// velmora-ft against the scripted server: its JSON lines and its exit status for a clean
// batch, a batch with errors, a cancel, a server without the feature, and bad options.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "tests/support/PeerProcess.h"
#include "tests/support/ScriptedServer.h"
#include "tests/velmora/filetransfer/FileTransferTestSupport.h"
#include "velmora/filetransfer/VncFileTransferAttributes.h"

using namespace testsupport;
using fttest::pattern;
using fttest::readFile;

namespace {

// Runs the command-line tool as a child process and judges it by exit status and output lines. A
// transfer test queues the whole server script first, beginning with handshake(), then starts the
// server, runs the tool through runTool() with the server's port, and looks at the returned
// ToolRun. The small builders produce the wire messages, for the server to send or to compare with
// what the client sent. In these tests status 0 goes with a completed batch, 1 with errors or a
// cancel, 2 with bad options and 3 with a missing feature.
constexpr uint64_t kFileTransferBits = (1ull << 29) | (1ull << 31) | (1ull << 33) | (1ull << 49);

Bytes ft(uint16_t subtype, uint32_t number, const Bytes& body = {}) {
    // The length counts what follows it: the three fixed fields make 8 bytes, so a cancel, with no
    // body, carries 8 and a body of 5 bytes carries 13.
    return cat(
        {{34, 0}, be32(uint32_t(8 + body.size())), be16(1), be16(subtype), be32(number), body});
}

Bytes downloadRequest(uint32_t number, const std::string& path) {
    // The path length leaves out the closing zero byte: "/r/top" is sent as 6 and followed by
    // seven bytes.
    return ft(1, number, cat({be32(1), be16(0), be32(uint32_t(path.size())), text(path), {0}}));
}

// The counts take in the top-level folder and items the client will refuse: a folder holding one
// five-byte file is summary(1, 5, 1, 1).
Bytes summary(uint32_t number, uint64_t bytes, uint32_t files, uint32_t directories) {
    return ft(100, number,
              cat({be32(0), be32(0), be64(bytes), be64(bytes), be32(0), be32(files), be32(0),
                   be32(files), be32(0), be32(directories), be32(0)}));
}

// Items are sent flat, and `level` gives the depth: level 1 after the folder "top" at level 0
// means an item inside "top".
Bytes description(uint32_t number, uint8_t type, const std::string& name, uint16_t level,
                  uint64_t size) {
    // Octal, with the file-type bits included: 0100000 marks a regular file and 040000 a folder.
    const uint16_t mode = type == 1 ? 0100644 : 040755;
    return ft(101, number,
              cat({{type, 0},
                   zeros(32),
                   zeros(8),
                   be64(size),
                   zeros(2),
                   zeros(28),
                   zeros(8),
                   be32(type == 1 ? 0 : 16),
                   be16(level),
                   be16(mode),
                   zeros(2),
                   be32(uint32_t(name.size())),
                   be16(0),
                   text(name),
                   {0}}));
}

// The data length stands inside the body as well: 5 bytes give an inner 5 and an outer 17.
Bytes fileData(uint32_t number, const Bytes& data) {
    return ft(102, number, cat({be32(uint32_t(data.size())), data}));
}

// Reads one whole client message.
bool readMessage(ScriptedConnection& c, Bytes& message, std::string& failure) {
    message.clear();
    // The first byte holds the message type, so nothing can be sized before it is read.
    size_t need = 1;
    for (;;) {
        auto length = ScriptedServer::clientMessageLength(message, need);
        if (!length) {
            failure = "not a client message";
            return false;
        }
        // A length of 0 means that the total cannot be told yet: the loop reads up to `need` and
        // asks again with more bytes.
        if (*length != 0) need = *length;
        if (message.size() >= need && *length != 0) return true;
        size_t at = message.size();
        message.resize(need);
        if (!c.readExact(message.data() + at, need - at, 10s)) {
            failure = "message cut short";
            return false;
        }
    }
}

// The tool asks for its transfer as soon as the session is up, so its file-transfer messages
// may come before, between or after the session's set-up messages: read both set-up messages
// and the first `transfers` file-transfer messages, in any order, and check the first of them.
// Counting them here keeps a late set-up message from swallowing one a later step expects.
ScriptedServer::Step setUpAndFirstMessage(std::function<std::string(const Bytes&)> check = {},
                                          size_t transfers = 1) {
    return [check, transfers](ScriptedConnection& c, std::string& failure) {
        bool encodings = false, format = false;
        size_t seen = 0;
        while (!(encodings && format && seen >= transfers)) {
            Bytes m;
            if (!readMessage(c, m, failure)) return false;
            // RFB type 2 is SetEncodings and type 0 SetPixelFormat. A message of a type not listed
            // here is read and dropped.
            if (m[0] == 2) {
                encodings = true;
            } else if (m[0] == 0) {
                format = true;
            } else if (m[0] == 34 || m[0] == 14 || m[0] == 32) {
                // The count goes up even without a check. An empty string from `check` means
                // accepted; any other text becomes the failure.
                if (seen++ == 0 && check && !(failure = check(m)).empty()) return false;
            }
        }
        return true;
    };
}

// `transfers` must be the number of messages the tool sends before it needs an answer: too few
// leaves some for later steps, too many makes the read time out.
void handshake(ScriptedServer& s, uint64_t bits = kFileTransferBits,
               std::function<std::string(const Bytes&)> check = {}, size_t transfers = 1) {
    s.version("RFB 003.889\n").expectVersion("RFB 003.889\n");
    s.securityTypes({1}).expectBytes({1}).securityResult(0).expectBytes({0xC1});
    s.appleServerInit(0, 0, 2, bits, 0, "Mac");
    if (bits == 0)
        s.expectMessage(2).expectMessage(0);
    else
        s.step("set-up and the first file-transfer messages",
               setUpAndFirstMessage(check, transfers));
}

struct ToolRun {
    int status = -1;
    std::vector<std::string> lines;

    bool has(const std::string& fragment) const {
        for (const auto& l : lines)
            if (l.find(fragment) != std::string::npos) return true;
        return false;
    }
    std::string text() const {
        std::string all;
        for (const auto& l : lines) all += l + "\n";
        return all;
    }
};

ToolRun runTool(std::vector<std::string> arguments, uint16_t port) {
    std::vector<std::string> argv = {VELMORA_FT_PATH,      "--host",    "127.0.0.1", "--port",
                                     std::to_string(port), "--seconds", "30"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    PeerProcess tool(argv);
    ToolRun run;
    int status = tool.waitExit(60s);
    // A signal or a failed wait becomes -1, which no test expects, so a crash cannot pass for an
    // exit status.
    run.status = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The last lines may still be in the pipe when the process has gone, so the output is drained
    // before it is copied.
    tool.waitForOutputEnd(5s);
    run.lines = tool.lines();
    return run;
}

}  // namespace

// No server is started, so the status must come from the options alone.
TEST(VelmoraFt, BadOptionsExitWithStatus2) {
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"download", "/a", "/tmp"},
             {"--host", "h", "fetch", "/a"},
             {"--host", "h", "--password", "x", "dragout", "/tmp"},
             {"--host", "h", "upload", "/only-one"},
             {"--host", "h", "--cancel-after-bytes", "-1", "dragin", "f"}}) {
        std::vector<std::string> argv = {VELMORA_FT_PATH};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        PeerProcess tool(argv, {}, "/dev/null");
        int status = tool.waitExit(10s);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2) << arguments.back();
    }
}

TEST(VelmoraFt, ACleanDownloadEndsWithItsCompletionAndStatus0) {
    fttest::TemporaryFolder folder;
    ScriptedServer server;
    handshake(server, kFileTransferBits, [](const Bytes& m) -> std::string {
        return m == downloadRequest(1, "/r/top") ? "" : "request";
    });
    server.sendBytes(cat({summary(1, 5, 1, 1), description(1, 2, "top", 0, 0),
                          description(1, 1, "f", 1, 5), fileData(1, pattern(5)), ft(104, 1)}));
    server.start();
    ToolRun run = runTool({"download", "/r/top", folder.path()}, server.port());
    EXPECT_EQ(run.status, 0) << run.text();
    EXPECT_TRUE(run.has("{\"event\":\"complete\",\"urls\":[\"file://" + folder.path() +
                        "/top\"],\"errors\":0}"))
        << run.text();
    EXPECT_TRUE(run.has("{\"event\":\"progress\",\"fraction\":1,")) << run.text();
    EXPECT_EQ(readFile(folder / "top/f"), pattern(5));
}

TEST(VelmoraFt, ARefusedItemIsAnErrorLineWithItsUrlAndStatus1) {
    fttest::TemporaryFolder folder;
    ScriptedServer server;
    handshake(server);
    // The refused name ".." still has its data sent, and "ok" follows it, so the client must skip
    // five bytes and carry on. Code 22 is EINVAL.
    server.sendBytes(
        cat({summary(1, 5, 2, 1), description(1, 2, "top", 0, 0), description(1, 1, "..", 1, 5),
             fileData(1, pattern(5)), description(1, 1, "ok", 1, 0), ft(104, 1)}));
    server.start();
    ToolRun run = runTool({"download", "/r/top", folder.path()}, server.port());
    EXPECT_EQ(run.status, 1) << run.text();
    EXPECT_TRUE(run.has("{\"event\":\"error\",\"url\":\"file://" + folder.path() +
                        "/top/..\",\"domain\":\"NSPOSIXErrorDomain\",\"code\":22"))
        << run.text();
    EXPECT_TRUE(run.has("\"errors\":1}")) << run.text();
    EXPECT_TRUE(fttest::exists(folder / "top/ok"));
}

TEST(VelmoraFt, CancelAfterBytesSendsTheCancelAndEndsWithStatus1) {
    fttest::TemporaryFolder folder;
    ScriptedServer server;
    handshake(server);
    // Announces 1048576 bytes but sends 131072, so the file can never complete and the end has to
    // come from the cancel.
    server.sendBytes(cat({summary(1, 1 << 20, 1, 0), description(1, 1, "big", 0, 1 << 20),
                          fileData(1, pattern(65536)), fileData(1, pattern(65536))}));
    server.expectMessage(34, [](const Bytes& m) { return m == ft(5, 1) ? "" : "not a cancel"; });
    server.start();
    ToolRun run = runTool({"--cancel-after-bytes", "65536", "download", "/r/big", folder.path()},
                          server.port());
    EXPECT_EQ(server.failure(), "");
    EXPECT_EQ(run.status, 1) << run.text();
    EXPECT_TRUE(run.has("\"code\":" + std::to_string(ECANCELED))) << run.text();
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST(VelmoraFt, AServerWithoutDragOutEndsWithStatus3) {
    fttest::TemporaryFolder folder;
    ScriptedServer server;
    handshake(server, 0);
    server.start();
    ToolRun run = runTool({"dragout", folder.path()}, server.port());
    EXPECT_EQ(run.status, 3) << run.text();
    EXPECT_TRUE(run.has("no drag-out")) << run.text();
}

TEST(VelmoraFt, AnUploadCompletesWhenTheServerSaysSo) {
    fttest::TemporaryFolder folder;
    fttest::writeFile(folder / "f", pattern(70000));
    ScriptedServer server;
    // The offer, summary, description, two data messages and the completion.
    handshake(server, kFileTransferBits, {}, 6);
    // Goes out only after the six messages have been read, so the completion cannot overtake the
    // data.
    server.sendBytes(ft(200, 1, zeros(5)));
    server.start();
    ToolRun run = runTool({"upload", folder / "f", "/remote"}, server.port());
    EXPECT_EQ(server.failure(), "");
    EXPECT_EQ(run.status, 0) << run.text();
    EXPECT_TRUE(run.has("\"event\":\"complete\"")) << run.text();
}

TEST(VelmoraFt, ASessionThatEndsMidwayEndsTheBatchWithAnError) {
    fttest::TemporaryFolder folder;
    ScriptedServer server;
    handshake(server);
    // Ten of the announced 100 bytes arrive and then the connection closes; the batch must still
    // report its end, with one error.
    server.sendBytes(
        cat({summary(1, 100, 1, 0), description(1, 1, "f", 0, 100), fileData(1, pattern(10))}));
    server.closeNow();
    server.start();
    ToolRun run = runTool({"download", "/r/f", folder.path()}, server.port());
    EXPECT_EQ(run.status, 1) << run.text();
    EXPECT_TRUE(run.has("\"errors\":1}")) << run.text();
}
