// The session's side of file transfer over the scripted server: every byte the client sends
// is compared with messages laid out from the protocol tables, and the server's messages are
// written the same way, well-formed and hostile.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <future>
#include <thread>

#include "tests/support/PeerReadyLimit.h"
#include "tests/support/ScriptedServer.h"
#include "tests/velmora/filetransfer/FileTransferTestSupport.h"
#include "tests/velmora/filetransfer/TransferRecorders.h"
#include "tests/velmora/session/VncClientTestSupport.h"
#include "velmora/filetransfer/VncFileDownloader.h"
#include "velmora/filetransfer/VncFileUploader.h"

namespace vnc_client_file_transfer_tests {

using namespace velmora;
using namespace testsupport;
using namespace fttest;
// Not the one of PeerProcess.h, which a neighbour in a batch may bring in.
using fttest::TemporaryFolder;
using sessiontest::RecordingDelegate;

namespace {

constexpr uint64_t kFileTransferBits = (1ull << 29) | (1ull << 31) | (1ull << 33) | (1ull << 49);

// Server and client messages, from the tables ------------------------------------------------

Bytes ft(uint16_t subtype, uint32_t number, const Bytes& body = {}) {
    // Byte offsets used by the checks below follow from this: the length stands at 2, the subtype
    // at 8, the transfer number at 10 and the body at 14. The length counts what comes after its
    // own field, so a message without a body announces 8 and is 14 bytes long.
    return cat(
        {{34, 0}, be32(uint32_t(8 + body.size())), be16(1), be16(subtype), be32(number), body});
}

// Subtype 1 asks for a download and 2 offers an upload; the first word is 1 for the former and 0
// for the latter. The path is followed by a zero byte that its length leaves out: for "/a" the
// length is 2 and three bytes follow.
Bytes pathRequest(uint16_t subtype, uint32_t number, const std::string& path) {
    return ft(
        subtype, number,
        cat({be32(subtype == 1 ? 1 : 0), be16(0), be32(uint32_t(path.size())), text(path), {0}}));
}

Bytes summary(uint32_t number, uint64_t bytes, uint32_t files, uint32_t directories) {
    return ft(100, number,
              cat({be32(0), be32(0), be64(bytes), be64(bytes), be32(0), be32(files), be32(0),
                   be32(files), be32(0), be32(directories), be32(0)}));
}

// The fixed part is 104 bytes, with the size at 42, the word that tells files from other types at
// 88, the level at 92, the mode at 94 and the name's length at 98. The name starts at 104, which
// is 118 in the whole message. The tests that check or damage single fields use these offsets.
Bytes description(uint32_t number, uint8_t type, const std::string& name, uint16_t level,
                  uint64_t size, uint16_t mode, uint32_t mtime, const std::string& target = {}) {
    // The field holds one less than the length of the target, so the one-letter target "f" gives
    // 0, the same as no target at all. The target's bytes come after the zero byte that ends the
    // name.
    const uint16_t linkField = target.empty() ? 0 : uint16_t(target.size() - 1);
    return ft(101, number,
              cat({{type, 0},
                   zeros(32),
                   zeros(8),
                   be64(size),
                   zeros(2),
                   be32(mtime),
                   zeros(4),
                   be32(mtime),
                   zeros(4),
                   be32(mtime),
                   zeros(4),
                   be32(mtime),
                   zeros(8),
                   be32(type == 1 ? 0 : 16),
                   be16(level),
                   be16(mode),
                   zeros(2),
                   be32(uint32_t(name.size())),
                   be16(linkField),
                   text(name),
                   {0},
                   text(target)}));
}

Bytes fileData(uint32_t number, const Bytes& data) {
    return ft(102, number, cat({be32(uint32_t(data.size())), data}));
}

// One zlib stream per download; each piece ends with a sync flush.
class Deflater {
  public:
    Deflater() { deflateInit(&z_, 6); }
    ~Deflater() { deflateEnd(&z_); }
    Bytes piece(const Bytes& data) {
        // The room beyond compressBound takes the marker of the sync flush, so one call to deflate
        // consumes the whole piece. What stays unused, avail_out bytes, is cut off the end.
        Bytes out(compressBound(uLong(data.size())) + 64);
        z_.next_in = const_cast<Bytef*>(data.data());
        z_.avail_in = uInt(data.size());
        z_.next_out = out.data();
        z_.avail_out = uInt(out.size());
        // The sync flush puts out everything held back and ends on a byte boundary, yet keeps the
        // window. Later pieces may refer to earlier ones, so the receiver must inflate them in
        // order with one stream.
        deflate(&z_, Z_SYNC_FLUSH);
        out.erase(out.end() - z_.avail_out, out.end());
        return out;
    }
    Bytes message(uint32_t number, const Bytes& data, uint32_t announced = 0) {
        Bytes c = piece(data);
        return ft(103, number,
                  cat({be16(0), be32(announced ? announced : uint32_t(data.size())),
                       be32(uint32_t(c.size())), c}));
    }

  private:
    z_stream z_{};
};

// A 103 message whose few kilobytes inflate to `megabytes` MiB of zeros, announced as the
// largest length there is.
Bytes bombMessage(uint32_t number, size_t megabytes) {
    z_stream z{};
    deflateInit(&z, 9);
    const Bytes zeroes(1 << 20, 0);
    // Zeros shrink by about a thousand to one, so 256 MiB come to roughly a quarter of a MiB and
    // fit into this buffer.
    Bytes out(1 << 20);
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    for (size_t i = 0; i < megabytes; ++i) {
        z.next_in = const_cast<Bytef*>(zeroes.data());
        z.avail_in = uInt(zeroes.size());
        deflate(&z, i + 1 == megabytes ? Z_SYNC_FLUSH : Z_NO_FLUSH);
    }
    out.erase(out.end() - z.avail_out, out.end());
    deflateEnd(&z);
    return ft(103, number, cat({be16(0), be32(0xFFFFFFFF), be32(uint32_t(out.size())), out}));
}

Bytes inflated(const Bytes& data) {
    z_stream z{};
    inflateInit(&z);
    Bytes out(1 << 20);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = uInt(data.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    inflate(&z, Z_SYNC_FLUSH);
    out.erase(out.end() - z.avail_out, out.end());
    inflateEnd(&z);
    return out;
}

Bytes dragList(const std::vector<std::string>& urls, const Bytes& image = {}) {
    Bytes out;
    // Each URL entry is 63 bytes plus the URL. The 1 before "com.apple.ostype" announces the one
    // name and value pair that follows; the image entry below has 0 there and goes straight on to
    // its data length.
    for (const auto& url : urls)
        out = cat({out, be32(1), be32(15), text("public.file-url"), be32(0), be32(1), be32(16),
                   text("com.apple.ostype"), be32(4), text("furl"), be32(uint32_t(url.size())),
                   text(url)});
    if (!image.empty())
        out = cat({out, be32(1), be32(37), text("com.apple.remotedesktop.dragimage-png"), be32(0),
                   be32(0), be32(uint32_t(image.size())), image});
    return out;
}

Bytes dragoutResponse(uint32_t handle, const Bytes& list) {
    // A new Deflater for each answer makes each list a zlib stream of its own, unlike file data,
    // where one stream runs through the whole download. The header puts the handle at 4, the
    // inflated length at 8, the compressed length at 12 and the list at 16; an empty list has both
    // lengths 0 and no data.
    Deflater d;
    Bytes c = list.empty() ? Bytes{} : d.piece(list);
    return cat(
        {{32, 0, 0, 0}, be32(handle), be32(uint32_t(list.size())), be32(uint32_t(c.size())), c});
}

Bytes uploadRequest(uint32_t handle, const std::string& path) {
    return cat({{30, 0, 0, 0}, be32(handle), be32(uint32_t(path.size())), text(path)});
}

// Sent as the last message of a script, the bell serves as a marker. The client reads its messages
// in order, so once the delegate has recorded "bell", all that was sent before it has been read,
// and the stream was still in step at that point.
const Bytes kBell = {2};

// Checks one client message against the bytes it must be.
ScriptedServer::Check is(Bytes want) {
    // The wanted bytes are captured by value, as the check runs long after the call that built
    // them has ended. A mismatch reports the two sizes alone, so equal sizes in the text mean that
    // the contents differ.
    return [want](const Bytes& got) -> std::string {
        if (got == want) return "";
        return "message of " + std::to_string(got.size()) + " bytes differs from the " +
               std::to_string(want.size()) + " expected";
    };
}

// A step that sends what `make` builds when the step runs.
ScriptedServer::Step sendLater(std::function<Bytes()> make) {
    // Building at run time lets an answer use what an earlier step has learnt, such as a handle
    // read from the client's message. What make captures by reference must still exist when the
    // step runs.
    return [make](ScriptedConnection& c, std::string&) { return c.write(make()); };
}

// The session -------------------------------------------------------------------------------

struct Session {
    ScriptedServer server;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<VncClient> client;
    TemporaryFolder folder;

    // Scripts the handshake up to the client's own messages 2 and 0, SetEncodings and
    // SetPixelFormat in RFB. Steps that a test adds come after these, so a test adds its steps
    // first and then calls start().
    explicit Session(uint64_t bits = kFileTransferBits) {
        server.version("RFB 003.889\n").expectVersion("RFB 003.889\n");
        server.securityTypes({1}).expectBytes({1}).securityResult(0).expectBytes({0xC1});
        server.appleServerInit(0, 0, 2, bits, 0, "Mac").expectMessage(2).expectMessage(0);
        // This step exchanges no bytes; it is reached when the two set-up messages have been read,
        // and tells start() so. It captures this, so the Session must stay where it was made.
        server.step("set-up seen", [this](ScriptedConnection&, std::string&) {
            setUpSeen.set_value();
            return true;
        });
    }
    void start() {
        server.start();
        delegate->onAwaitingAuthentication = sessiontest::authenticateWith(kVncSecurityTypeNone);
        client = VncClient::create(delegate);
        client->setUseAppleSessionSelection(true);
        ASSERT_EQ(client->connectToHost("127.0.0.1", server.port()), 0);
        ASSERT_TRUE(delegate->waitFor("state 5 7"));
        // The tests' requests follow the session's own set-up messages.
        ASSERT_EQ(setUpSeen.get_future().wait_for(testsupport::kPeerReadyLimit),
                  std::future_status::ready);
    }
    std::promise<void> setUpSeen;
    ~Session() {
        // The client is closed here, while the server and the folder still exist, as members are
        // destroyed only after this body. It is null when start() was not called.
        if (client) client->close();
    }
};

struct Download {
    std::shared_ptr<DownloadRecorder> recorder = std::make_shared<DownloadRecorder>();
    std::shared_ptr<VncFileDownloader> downloader;
    std::shared_ptr<VncFileDownload> download;

    Download(Session& s, const std::string& remote, const std::string& destination) {
        downloader = VncFileDownloader::create(destination, recorder, s.client);
        auto downloads = s.client->requestDownloadOfRemoteFiles(
            {VncFileURL::fileURLWithPath(remote)}, {downloader});
        downloader->setDownloads(downloads);
        download = downloads.at(0);
    }
};

// ru_maxrss is in KiB on Linux, hence the factor 1024. It is a high-water mark that does not fall
// when memory is freed, so the difference of two readings is the growth of the peak between them.
size_t peakResidentBytes() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return size_t(usage.ru_maxrss) * 1024;
}

}  // namespace

// Downloads ------------------------------------------------------------------------------------

class DownloadForms : public ::testing::TestWithParam<bool> {};

TEST_P(DownloadForms, ATreeArrivesWholeInItsForm) {
    const bool compressed = GetParam();
    Session s;
    const auto f = pattern(100000, 1);
    const auto g = pattern(70000, 2);
    const uint32_t when = VncFileTransferTimeFromUnix(1600000000);
    Deflater deflater;
    auto data = [&](const Bytes& bytes) {
        Bytes out;
        // Pieces of 30000 bytes split f into 30000, 30000, 30000 and 10000, and g into 30000,
        // 30000 and 10000. In the compressed form both files go through one deflater, so the
        // stream runs on from f into g.
        for (size_t at = 0; at < bytes.size(); at += 30000) {
            Bytes piece(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + 30000));
            out = cat({out, compressed ? deflater.message(1, piece) : fileData(1, piece)});
        }
        return out;
    };
    s.server.expectMessage(34, is(pathRequest(1, 1, "/remote/top")));
    s.server.step("send the tree", sendLater([&] {
                      // The link counts as a file and its target "f" as one byte: 3 files, 2
                      // directories and 100000 + 70000 + 1 = 170001 bytes. The items of a braced
                      // list are evaluated from left to right, so data(f) is compressed before
                      // data(g), in the order in which the client inflates them.
                      return cat({summary(1, f.size() + g.size() + 1, 3, 2),
                                  description(1, 2, "top", 0, 0, 040755, when),
                                  description(1, 1, "f", 1, f.size(), 0100640, when), data(f),
                                  description(1, 2, "sub", 1, 0, 040700, when),
                                  description(1, 1, "g", 2, g.size(), 0100600, when), data(g),
                                  description(1, 3, "l", 1, 0, 0120755, when, "f"), ft(104, 1)});
                  }));
    s.start();
    Download d(s, "/remote/top", s.folder.path());
    ASSERT_TRUE(d.recorder->waitForCompletion());
    EXPECT_EQ(s.server.failure(), "");
    EXPECT_EQ(d.recorder->completions(), 1);
    EXPECT_TRUE(d.recorder->errors().empty());
    const std::string top = s.folder / "top";
    EXPECT_EQ(d.recorder->urls(), (std::vector<std::string>{top}));
    EXPECT_EQ(readFile(top + "/f"), f);
    EXPECT_EQ(readFile(top + "/sub/g"), g);
    EXPECT_EQ(modeOf(top + "/f") & 07777, 0640u);
    EXPECT_TRUE(std::filesystem::is_symlink(top + "/l"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(s.folder.path()), {}), 1);
    EXPECT_EQ(s.client->state(), kVncStateConnected);
}

INSTANTIATE_TEST_SUITE_P(PlainAndCompressed, DownloadForms, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Compressed" : "Plain"; });

TEST(VncClientFileTransfer, OddButWellFramedMessagesAreReadPast) {
    Session s;
    // The first message is a well-formed body of 52 bytes for transfer 99. The second announces 3
    // bytes, fewer than the 8 of the header, and those 3 must still be skipped, or the bell after
    // them would not be recognised.
    s.server.sendBytes(cat({ft(100, 99, zeros(52)),        // no such transfer
                            {34, 0, 0, 0, 0, 3, 1, 2, 3},  // undersized
                            kBell}));
    s.start();
    ASSERT_TRUE(s.delegate->waitFor("bell"));
    EXPECT_EQ(s.client->state(), kVncStateConnected);
}

TEST(VncClientFileTransfer, FileDataLongerThanItsMessageDeliversOnlyTheMessage) {
    Session s;
    s.server.expectMessage(34, is(pathRequest(1, 1, "/a")));
    // The body claims 1000 bytes of data while the message holds 6. Reading on for the other 994
    // would swallow the bell, so the message's own length must win. No end message is sent, which
    // is why no "end" line is expected.
    s.server.sendBytes(cat({summary(1, 10, 1, 0), description(1, 1, "a", 0, 10, 0100644, 0),
                            ft(102, 1, cat({be32(1000), Bytes(6, 7)})), kBell}));
    s.start();
    auto recorder = std::make_shared<RecordingTransferDelegate>();
    s.client->requestDownloadOfRemoteFiles({VncFileURL::fileURLWithPath("/a")}, {recorder});
    ASSERT_TRUE(s.delegate->waitFor("bell"));
    EXPECT_EQ(recorder->bytes(), Bytes(6, 7));
    EXPECT_EQ(recorder->lines(), (std::vector<std::string>{"summary", "file a 10"}));
}

TEST(VncClientFileTransfer, ADescriptionThatDoesNotFitEndsTheSessionAndItsTransfers) {
    Session s;
    s.server.expectMessage(34, is(pathRequest(1, 1, "/a")));
    Bytes bad = description(1, 1, "name", 0, 0, 0100644, 0);
    // 14 is the start of the body and 98 the offset of the name length in it. Its high byte
    // becomes 0xFF, which turns 4 into 0xFF000004, about 4.28 billion.
    bad[14 + 98] = 0xFF;  // name length far past the message
    s.server.sendBytes(cat({summary(1, 0, 1, 0), bad}));
    s.start();
    auto recorder = std::make_shared<RecordingTransferDelegate>();
    s.client->requestDownloadOfRemoteFiles({VncFileURL::fileURLWithPath("/a")}, {recorder});
    ASSERT_TRUE(s.delegate->waitFor("state 7 11"));
    EXPECT_GE(s.delegate->indexOf("error 14"), 0) << s.delegate->transcript();
    ASSERT_TRUE(eventually([&] { return recorder->lines().size() == 2; }));
    EXPECT_EQ(recorder->lines().back(), "end 14");
}

TEST(VncClientFileTransfer, AHugeAnnouncedLengthCostsOnlyWhatArrives) {
    Session s;
    s.server.expectMessage(34, is(pathRequest(1, 1, "/a")));
    s.server.sendBytes(cat({summary(1, 10, 1, 0), description(1, 1, "a", 0, 10, 0100644, 0),
                            ft(102, 1, cat({be32(0xFFFFFFF0), Bytes(100, 1)}))}));
    // The rest of the body never comes.
    s.server.closeNow();
    s.start();
    auto recorder = std::make_shared<RecordingTransferDelegate>();
    s.client->requestDownloadOfRemoteFiles({VncFileURL::fileURLWithPath("/a")}, {recorder});
    ASSERT_TRUE(s.delegate->waitForEnd());
    ASSERT_TRUE(eventually([&] {
        auto lines = recorder->lines();
        return !lines.empty() && lines.back().rfind("end ", 0) == 0;
    }));
    EXPECT_LE(recorder->bytes().size(), 100u);
}

TEST(VncClientFileTransfer, ADeflateBombWritesNoMoreThanTheFileAndStaysSmall) {
    Session s;
    const size_t before = peakResidentBytes();
    s.server.expectMessage(34, is(pathRequest(1, 1, "/bomb")));
    s.server.sendBytes(cat({summary(1, 10, 1, 0), description(1, 1, "bomb", 0, 10, 0100644, 0),
                            bombMessage(1, 256), ft(104, 1)}));
    s.start();
    Download d(s, "/bomb", s.folder.path());
    ASSERT_TRUE(d.recorder->waitForCompletion());
    // The file was described with 10 bytes, and that is where writing stops, although the stream
    // holds 256 MiB; the surplus is reported as an error under the file's local path.
    EXPECT_EQ(readFile(s.folder / "bomb").size(), 10u);
    EXPECT_EQ(d.recorder->errors().count(s.folder / "bomb"), 1u);
    EXPECT_EQ(s.client->state(), kVncStateConnected);
    // 256 MiB inflate to nothing more than pieces on their way to the file.
    EXPECT_LT(peakResidentBytes() - before, size_t(64) << 20);
}

TEST(VncClientFileTransfer, ACancelledDownloadSendsTheBareHeaderAndLeavesTheTable) {
    Session s;
    std::promise<void> dataSent;
    auto sent = dataSent.get_future().share();
    s.server.expectMessage(34, is(pathRequest(1, 1, "/big")));
    s.server.sendBytes(
        cat({summary(1, 100000, 1, 0), description(1, 1, "big", 0, 100000, 0100644, 0),
             fileData(1, pattern(1000))}));
    // The signal follows the data in the script, so the test cancels only after the server has
    // written them. That says nothing yet about the client, which is why the test also polls for
    // an active local item.
    s.server.step("signal", [&dataSent](ScriptedConnection&, std::string&) {
        dataSent.set_value();
        return true;
    });
    // The data sent after this cancel would bring the file to 1000 + 99000 = 100000 bytes, and the
    // end message follows, so a client that still listened to transfer 1 would finish the download
    // instead of ending it as cancelled.
    s.server.expectMessage(34, is(ft(5, 1)));
    // Late messages for the cancelled transfer are read past.
    s.server.sendBytes(cat({fileData(1, pattern(99000)), ft(104, 1), kBell}));
    s.start();
    Download d(s, "/big", s.folder.path());
    ASSERT_EQ(sent.wait_for(testsupport::kPeerReadyLimit), std::future_status::ready);
    ASSERT_TRUE(
        eventually([&] { return !d.downloader->activeDownloadLocalToplevelURLs().empty(); }));
    EXPECT_TRUE(d.downloader->cancelDownload(d.download));
    ASSERT_TRUE(s.delegate->waitFor("bell"));
    ASSERT_TRUE(d.recorder->waitForCompletion());
    EXPECT_EQ(s.server.failure(), "");
    EXPECT_EQ(d.recorder->completions(), 1);
    ASSERT_EQ(d.recorder->errors().size(), 1u);
    EXPECT_EQ(d.recorder->errors().begin()->second.code(), ECANCELED);
    ASSERT_TRUE(eventually([&] { return std::filesystem::is_empty(s.folder.path()); }));
    EXPECT_EQ(s.client->state(), kVncStateConnected);
}

TEST(VncClientFileTransfer, TheEndOfTheSessionCompletesRunningTransfersWithAnError) {
    Session s;
    s.server.expectMessage(34, is(pathRequest(1, 1, "/big")));
    s.server.sendBytes(
        cat({summary(1, 100000, 1, 0), description(1, 1, "big", 0, 100000, 0100644, 0),
             fileData(1, pattern(1000))}));
    s.server.closeNow();
    s.start();
    Download d(s, "/big", s.folder.path());
    ASSERT_TRUE(d.recorder->waitForCompletion());
    EXPECT_EQ(d.recorder->errors().size(), 1u);
    ASSERT_TRUE(eventually([&] { return std::filesystem::is_empty(s.folder.path()); }));
}

// Drag-out and drag-in -------------------------------------------------------------------------

TEST(VncClientFileTransfer, WithoutTheFeatureBitsNoDragIsStarted) {
    Session s((1ull << 29) | (1ull << 31));
    // Also the check that no drag went out: a drag-out would arrive as message 14 and a drag-in as
    // 32, and either would fail this first expectation.
    s.server.expectMessage(34, is(pathRequest(1, 1, "/x")));
    s.start();
    EXPECT_FALSE(s.client->beginDragoutSequenceWithHandler([](auto, auto&, auto&) {}));
    EXPECT_FALSE(s.client->beginDraginSequenceWithFileURLs({}, [](auto, auto&) {}));
    s.client->requestDownloadOfRemoteFiles({VncFileURL::fileURLWithPath("/x")},
                                           {std::make_shared<RecordingTransferDelegate>()});
    ASSERT_TRUE(s.server.waitFinished());
    EXPECT_EQ(s.server.failure(), "") << "the download request is the first message";
}

TEST(VncClientFileTransfer, OnlyThePendingDragOutIsAnswered) {
    Session s;
    std::array<uint32_t, 2> handles{};
    for (int i = 0; i < 2; ++i)
        s.server.expectMessage(14, [&handles, i](const Bytes& m) -> std::string {
            handles[i] = readBe32(m, 4);
            return m.size() == 8 && m[0] == 14 && m[1] == 0 && m[2] == 0 && m[3] == 0
                       ? ""
                       : "not a drag-out begin";
        });
    const Bytes image = {0x89, 'P', 'N', 'G'};
    s.server.step(
        "stale, empty, then the answer", sendLater([&] {
            // Four answers, one of which counts: the first belongs to the drag that the second one
            // replaced, the empty one leads to no call and leaves the drag pending, the third is
            // delivered, and the fourth finds nothing pending.
            return cat(
                {dragoutResponse(handles[0], dragList({"file:///stale"})),
                 dragoutResponse(handles[1], {}),
                 dragoutResponse(handles[1], dragList({"file:///a/b%20c", "file:///d"}, image)),
                 dragoutResponse(handles[1], dragList({"file:///again"})), kBell});
        }));
    s.start();
    std::mutex mutex;
    std::vector<std::string> answers;
    auto handler = [&](uint32_t handle, const std::vector<VncFileURL>& urls,
                       const std::optional<Bytes>& png) {
        std::lock_guard lock(mutex);
        std::string line = std::to_string(handle);
        for (const auto& u : urls) line += " " + u.path();
        line += png ? " image" + std::to_string(png->size()) : " noimage";
        answers.push_back(line);
    };
    auto first = s.client->beginDragoutSequenceWithHandler(handler);
    auto second = s.client->beginDragoutSequenceWithHandler(handler);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    ASSERT_TRUE(s.delegate->waitFor("bell"));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !answers.empty();
    }));
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(mutex);
    EXPECT_EQ(answers, (std::vector<std::string>{std::to_string(*second) + " /a/b c /d image4"}));
    EXPECT_EQ(handles[0], *first);
    EXPECT_EQ(handles[1], *second);
}

TEST(VncClientFileTransfer, AnAnswerThatDoesNotInflateToItsLengthIsAStreamError) {
    Session s;
    uint32_t handle = 0;
    s.server.expectMessage(14, [&handle](const Bytes& m) -> std::string {
        handle = readBe32(m, 4);
        return "";
    });
    s.server.step("a short list", sendLater([&handle] {
                      Bytes answer = dragoutResponse(handle, dragList({"file:///a"}));
                      // Byte 11 is the low byte of the big-endian inflated length at 8, so 72
                      // becomes 73 without a carry.
                      answer[11] += 1;  // announces one byte more than the list holds
                      return answer;
                  }));
    s.start();
    bool answered = false;
    s.client->beginDragoutSequenceWithHandler([&](auto, auto&, auto&) { answered = true; });
    ASSERT_TRUE(s.delegate->waitFor("state 7 11"));
    // The list holds 63 + 9 bytes.
    auto lines = s.delegate->lines();
    // The count of compressed bytes depends on zlib, so the text is matched before and after it
    // and the number itself is left open.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("error 14 reason=Failed to decompress ", 0) == 0 &&
               l.ends_with(" compressed bytes to 73 expected bytes (got 72)");
    })) << s.delegate->transcript();
    EXPECT_FALSE(answered);
}

TEST(VncClientFileTransfer, DragInOffersTheFilesAndAnswersOnlyItsOwnUploadRequest) {
    Session s;
    const auto a = VncFileURL::fileURLWithPath("/home/u/a b.txt");
    const auto b = VncFileURL::fileURLWithPath("/home/u/c");
    uint32_t handle = 0;
    s.server.expectMessage(32, [&](const Bytes& m) -> std::string {
        handle = readBe32(m, 4);
        // The space in "a b.txt" must arrive as %20. The list is inflated before comparing,
        // because its compressed bytes are zlib's choice and not part of the format.
        const Bytes want = dragList({"file:///home/u/a%20b.txt", "file:///home/u/c"});
        if (readBe32(m, 8) != want.size()) return "announced length";
        if (readBe32(m, 12) != m.size() - 16) return "compressed length";
        return inflated(Bytes(m.begin() + 16, m.end())) == want ? "" : "list bytes";
    });
    s.server.step("requests", sendLater([&] {
                      // The first request carries a handle that was not handed out, the second the
                      // right one, and the third repeats it after it has been used up; only the
                      // second may reach the handler.
                      return cat({uploadRequest(handle + 1, "/elsewhere"),
                                  uploadRequest(handle, "/Users/x/Desk top"),
                                  uploadRequest(handle, "/again"), kBell});
                  }));
    s.start();
    std::mutex mutex;
    std::vector<std::string> requests;
    auto offered = s.client->beginDraginSequenceWithFileURLs(
        {a, b}, [&](uint32_t h, const VncFileURL& destination) {
            std::lock_guard lock(mutex);
            requests.push_back(std::to_string(h) + " " + destination.path());
        });
    ASSERT_TRUE(offered);
    ASSERT_TRUE(s.delegate->waitFor("bell"));
    EXPECT_EQ(s.server.failure(), "");
    std::lock_guard lock(mutex);
    EXPECT_EQ(requests,
              (std::vector<std::string>{std::to_string(*offered) + " /Users/x/Desk top"}));
}

// Uploads --------------------------------------------------------------------------------------

TEST(VncClientFileTransfer, AnUploadSendsEveryMessageOfItsTree) {
    Session s;
    const std::string top = s.folder / "top";
    mkdir(top.c_str(), 0755);
    mkdir((top + "/sub").c_str(), 0700);
    const auto big = pattern(100000, 3);
    writeFile(top + "/sub/big", big);
    auto subtypeIs = [](uint16_t subtype, std::function<std::string(const Bytes&)> more = {}) {
        return [subtype, more](const Bytes& m) -> std::string {
            if (m.size() < 14 || readBe16(m, 8) != subtype || readBe32(m, 10) != 1)
                return "expected subtype " + std::to_string(subtype) + " of transfer 1";
            return more ? more(m) : "";
        };
    };
    // The fields compared are those the test determines; the time stamps are left out. Comparing
    // everything from 118 to the end also shows that nothing follows the name's zero byte.
    auto describes = [](uint8_t type, std::string name, uint16_t level, uint64_t size) {
        return [=](const Bytes& m) -> std::string {
            if (m[14] != type) return "type";
            if (readBe32(m, 14 + 42) != uint32_t(size >> 32) ||
                readBe32(m, 14 + 46) != uint32_t(size))
                return "size";
            if (readBe16(m, 14 + 92) != level) return "level";
            if (readBe32(m, 14 + 88) != (type == 1 ? 0u : 16u)) return "word 88";
            if (Bytes(m.begin() + 118, m.end()) != cat({text(name), {0}})) return "name";
            return "";
        };
    };
    s.server.expectMessage(34, is(pathRequest(2, 1, "/remote/dest")));
    s.server.expectMessage(34, is(summary(1, 100000, 1, 2)));
    s.server.expectMessage(34, subtypeIs(101, describes(2, "top", 0, 0)));
    s.server.expectMessage(34, subtypeIs(101, describes(2, "sub", 1, 0)));
    s.server.expectMessage(34, subtypeIs(101, describes(1, "big", 2, 100000)));
    s.server.expectMessage(34, is(fileData(1, Bytes(big.begin(), big.begin() + 65536))));
    s.server.expectMessage(34, is(fileData(1, Bytes(big.begin() + 65536, big.end()))));
    s.server.expectMessage(34, is(ft(104, 1)));
    // The progress report and the final message are set 200 ms apart, so that 0.5 can be passed on
    // before the completion brings 1.0. The five zero bytes of subtype 200 end the upload without
    // an error.
    s.server
        .sendBytes(ft(300, 1, be64(0x3FE0000000000000)))  // 0.5
        .silence(200ms)
        .sendBytes(ft(200, 1, zeros(5)));
    s.start();
    auto recorder = std::make_shared<UploadRecorder>();
    auto uploads = s.client->beginFileUploads(1, VncFileURL::fileURLWithPath("/remote/dest"));
    auto uploader = VncFileUploader::create(uploads, {top}, recorder);
    uploader->beginUploads();
    ASSERT_TRUE(recorder->waitForCompletion());
    EXPECT_EQ(s.server.failure(), "");
    EXPECT_TRUE(recorder->errors().empty());
    auto fractions = recorder->fractions();
    EXPECT_NE(std::find(fractions.begin(), fractions.end(), 0.5), fractions.end());
    EXPECT_EQ(fractions.back(), 1.0);
}

TEST(VncClientFileTransfer, ACancelledUploadSendsTheBareHeaderAndNoMoreData) {
    Session s;
    const std::string file = s.folder / "big";
    writeFile(file, pattern(8 << 20));
    std::promise<void> dataSeen;
    auto seen = dataSeen.get_future().share();
    s.server.expectMessage(34).expectMessage(34).expectMessage(34);  // offer, summary, description
    // The number of data messages sent before the cancel is not predictable, so one step reads
    // them all. The six-byte head holds the length at 2, and the rest is read by it; data messages
    // are dropped until something else comes, which has to be the bare cancel.
    s.server.step("data until the cancel", [&dataSeen](ScriptedConnection& c, std::string& f) {
        bool signalled = false;
        for (;;) {
            Bytes head(6);
            if (!c.readExact(head.data(), 6, 10s)) {
                f = "no cancel arrived";
                return false;
            }
            Bytes rest(readBe32(head, 2));
            if (!c.readExact(rest.data(), rest.size(), 10s)) {
                f = "message cut short";
                return false;
            }
            Bytes m = cat({head, rest});
            if (readBe16(m, 8) == 102) {
                if (!signalled) dataSeen.set_value();
                signalled = true;
                continue;
            }
            if (m != ft(5, 1)) {
                f = "expected the bare cancel header";
                return false;
            }
            // Nothing of the upload follows its cancel.
            uint8_t extra;
            // Here a successful read is the failure: nothing may arrive within 300 ms.
            if (c.readExact(&extra, 1, 300ms)) {
                f = "bytes after the cancel";
                return false;
            }
            return true;
        }
    });
    s.start();
    auto recorder = std::make_shared<UploadRecorder>();
    auto uploads = s.client->beginFileUploads(1, VncFileURL::fileURLWithPath("/d"));
    auto uploader = VncFileUploader::create(uploads, {file}, recorder);
    uploader->beginUploads();
    ASSERT_EQ(seen.wait_for(testsupport::kPeerReadyLimit), std::future_status::ready);
    uploader->cancelUploads();
    ASSERT_TRUE(recorder->waitForCompletion());
    ASSERT_TRUE(s.server.waitFinished());
    EXPECT_EQ(s.server.failure(), "");
    ASSERT_EQ(recorder->errors().size(), 1u);
    EXPECT_EQ(recorder->errors().at(file).code(), ECANCELED);
    EXPECT_EQ(s.client->state(), kVncStateConnected);
}

TEST(VncClientFileTransfer, AnUploadWhoseConnectionFailsCompletesWithAnError) {
    Session s;
    const std::string file = s.folder / "big";
    writeFile(file, pattern(4 << 20));
    // The offer, the summary and the description are read and then the connection is closed, so
    // the failure meets the client while 4 MiB of data are due to be sent.
    s.server.expectMessage(34).expectMessage(34).expectMessage(34).closeNow();
    s.start();
    auto recorder = std::make_shared<UploadRecorder>();
    auto uploads = s.client->beginFileUploads(1, VncFileURL::fileURLWithPath("/d"));
    auto uploader = VncFileUploader::create(uploads, {file}, recorder);
    uploader->beginUploads();
    ASSERT_TRUE(recorder->waitForCompletion());
    EXPECT_EQ(recorder->errors().size(), 1u);
    EXPECT_TRUE(s.delegate->waitForEnd());
}

}  // namespace vnc_client_file_transfer_tests
