// The client against the project's file-transfer fake server, which checks every byte the
// client sends: the fixture tree downloaded in both forms and uploaded, drag-out and
// drag-in, cancels and a cut connection, and velmora-ft doing the same.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "platform/files/ExtendedAttributes.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/filetransfer/FixtureTree.h"
#include "tests/support/filetransfer/TreeComparison.h"
#include "tests/velmora/filetransfer/FakeServerSession.h"
#include "tests/velmora/filetransfer/TransferRecorders.h"

namespace vnc_client_fake_server_tests {

using namespace velmora;
using namespace fttest;
// Not the one of PeerProcess.h, which a neighbour in a batch may bring in.
using fttest::TemporaryFolder;
using fake::TransferRef;

namespace {

// This path exists in the messages alone: the script serves the local f.fixture for it. Its last
// component is the name that Folders gives the local tree, so a finished download is found at
// destination/fixture and can be compared with f.fixture.
constexpr char kRemoteFixture[] = "/Users/alice/fixture";
constexpr char kProgress[] = "com.apple.progress.fractionCompleted";

// An empty result means the trees are equal. Tests compare it with "" rather than testing a bool,
// so that a failure prints the differing entries, one to a line.
std::string differences(const std::filesystem::path& expected,
                        const std::filesystem::path& actual) {
    std::string all;
    for (const auto& line : fake::compareTrees(expected, actual)) all += line + "\n";
    return all;
}

// Names the direct children only and sorts them, because directory_iterator gives no fixed order
// and callers compare the result with an exact list.
std::vector<std::string> entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool anyProgressAttribute(const std::filesystem::path& folder) {
    // The recursive iterator yields what is inside the folder but not the folder itself, which
    // therefore needs this check of its own.
    if (platform::getXattr(folder.string(), kProgress).present()) return true;
    for (auto& e : std::filesystem::recursive_directory_iterator(folder))
        if (platform::getXattr(e.path().string(), kProgress).present()) return true;
    return false;
}

// Members are initialised in the order they are declared, so root must stay first: both paths are
// built from it. The fixture is written by its initialiser, the destination is made empty by the
// constructor, and the two are siblings, so that listing the destination shows nothing but what a
// download put there.
struct Folders {
    TemporaryFolder root;
    std::filesystem::path fixture = fake::writeFixtureTree(root.path(), "fixture");
    std::filesystem::path destination = root.path() + "/dest";
    Folders() { std::filesystem::create_directory(destination); }
};

// A download in progress: the constructor makes the requests and returns without waiting. The
// object has to outlive the transfer, since the client is handed the downloader as weak pointers
// and this struct holds the owning one.
struct Downloading {
    std::shared_ptr<DownloadRecorder> recorder = std::make_shared<DownloadRecorder>();
    std::shared_ptr<VncFileDownloader> downloader;
    std::vector<std::shared_ptr<VncFileDownload>> downloads;

    Downloading(VncClient& client, const std::vector<std::string>& remote,
                const std::filesystem::path& destination) {
        // The downloader has to exist before the request, which names it as the delegate, while
        // the downloads exist only after it; hence create, request, setDownloads in that order.
        // shared_from_this needs a client that is owned by a shared_ptr.
        downloader =
            VncFileDownloader::create(destination.string(), recorder, client.shared_from_this());
        std::vector<VncFileURL> urls;
        for (const auto& path : remote) urls.push_back(VncFileURL::fileURLWithPath(path));
        downloads = client.requestDownloadOfRemoteFiles(
            urls, std::vector<std::weak_ptr<VncFileDownloadDelegate>>(urls.size(), downloader));
        downloader->setDownloads(downloads);
    }
};

// The upload counterpart goes the other way round: the uploads are begun first and the uploader is
// then built on them together with the local sources. Nothing waits here; a test follows the
// progress through recorder and uploads.
struct Uploading {
    std::shared_ptr<UploadRecorder> recorder = std::make_shared<UploadRecorder>();
    std::vector<std::shared_ptr<VncFileUpload>> uploads;
    std::shared_ptr<VncFileUploader> uploader;

    Uploading(VncClient& client, const std::vector<std::string>& sources,
              const std::string& destination) {
        uploads = client.beginFileUploads(uint32_t(sources.size()),
                                          VncFileURL::fileURLWithPath(destination));
        uploader = VncFileUploader::create(uploads, sources, recorder);
        uploader->beginUploads();
    }
};

// Runs velmora-ft as a separate process against the server on this port and returns its exit code.
// The common options come before the caller's arguments. The tool is given 60 seconds and the wait
// 90, which leaves it time to end by itself. Lines are appended to output, so the caller passes an
// empty string.
int runTool(std::vector<std::string> arguments, uint16_t port, std::string* output = nullptr) {
    std::vector<std::string> argv = {VELMORA_FT_PATH,      "--host",    "127.0.0.1", "--port",
                                     std::to_string(port), "--seconds", "60"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    testsupport::PeerProcess tool(argv);
    int status = tool.waitExit(std::chrono::seconds(90));
    // The process may be gone while its last lines are still in the pipe, so the end of the output
    // is awaited before lines() is read.
    tool.waitForOutputEnd(std::chrono::seconds(5));
    if (output)
        for (const auto& line : tool.lines()) *output += line + "\n";
    // A negative status or a death by signal gives -1, which cannot be mistaken for an exit code,
    // as WEXITSTATUS yields 0 to 255.
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

class FixtureDownload : public ::testing::TestWithParam<bool> {};

TEST_P(FixtureDownload, GivesAnIdenticalTreeAndLeavesNothingElse) {
    Folders f;
    FakeServerSession s;
    s.script.expectDownloadRequests({kRemoteFixture})
        .serveFolder(TransferRef::download(0), f.fixture, {.compressed = GetParam()});
    s.start();
    const auto start = std::chrono::steady_clock::now();
    Downloading d(*s.client, {kRemoteFixture}, f.destination);
    ASSERT_TRUE(d.recorder->waitForCompletion(std::chrono::seconds(60)));
    // The recorder tells when the client is done, not when the script is, so the server is awaited
    // as well before its failure text is read.
    ASSERT_TRUE(s.server.waitFinished());
    EXPECT_EQ(s.server.failure(), "");
    EXPECT_EQ(d.recorder->completions(), 1);
    EXPECT_TRUE(d.recorder->errors().empty());
    EXPECT_EQ(d.recorder->urls(), (std::vector<std::string>{(f.destination / "fixture").string()}));
    EXPECT_EQ(differences(f.fixture, f.destination / "fixture"), "");
    EXPECT_EQ(entries(f.destination), (std::vector<std::string>{"fixture"})) << "no container left";
    EXPECT_FALSE(anyProgressAttribute(f.destination));
    // start was taken before the request, so the span covers every report. In 0.5 s, reports 1/60
    // s apart number at most 31, one at each end included; the bound allows 30 + 2 = 32, one to
    // spare.
    auto times = d.recorder->reportTimes();
    const double seconds = std::chrono::duration<double>(times.back() - start).count();
    EXPECT_LE(times.size(), size_t(seconds * 60) + 2) << "at most one report per 1/60 s";
    EXPECT_EQ(d.recorder->fractions().back(), 1.0);
    EXPECT_EQ(s.client->state(), kVncStateConnected);
}

INSTANTIATE_TEST_SUITE_P(Forms, FixtureDownload, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Compressed" : "Plain"; });

TEST(FakeServer, AnUploadedTreeEqualsItsSource) {
    Folders f;
    FakeServerSession s;
    auto receiver = std::make_shared<fake::UploadReceiver>();
    s.script.expectUploadOffers(1, "/Users/alice/Uploads").receiveUploads(receiver);
    s.start();
    Uploading u(*s.client, {f.fixture.string()}, "/Users/alice/Uploads");
    ASSERT_TRUE(u.recorder->waitForCompletion());
    ASSERT_TRUE(s.server.waitFinished());
    EXPECT_EQ(s.server.failure(), "");
    EXPECT_TRUE(u.recorder->errors().empty());
    EXPECT_EQ(differences(f.fixture, receiver->topLevelPath(1)), "");
    const auto uploads = receiver->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    for (const auto& item : uploads[0].items) {
        if (item.path.filename() == "odd-100k.bin") {
            // 100000 bytes go out as one full chunk of 65536 and the remaining 34464.
            EXPECT_EQ(item.chunkSizes, (std::vector<size_t>{65536, 34464}));
        }
    }
}

TEST(FakeServer, DragOutNamesWhatIsThenDownloaded) {
    Folders f;
    FakeServerSession s;
    // The stale answer goes out first. Were it accepted, it would be the one found in answers
    // below, and the download would ask for /Users/alice/stale, which the script does not expect.
    s.script.expectDragoutBegin()
        .sendDragoutInfo({fake::fileUrlItem("file:///Users/alice/stale")},
                         {.handle = fake::HandleChoice::stale()})
        .sendDragoutInfo({fake::fileUrlItem("file:///Users/alice/fixture")})
        .expectDownloadRequests({kRemoteFixture})
        .serveFolder(TransferRef::download(0), f.fixture, {.compressed = true});
    s.start();
    std::mutex mutex;
    std::vector<std::vector<VncFileURL>> answers;
    ASSERT_TRUE(s.client->beginDragoutSequenceWithHandler(
        [&](uint32_t, const std::vector<VncFileURL>& urls, const auto&) {
            std::lock_guard lock(mutex);
            answers.push_back(urls);
        }));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !answers.empty();
    }));
    std::vector<std::string> paths;
    {
        // The lock is held for this block only. The download that follows may take up to a minute,
        // and a handler call in that time must not be kept waiting on the mutex.
        std::lock_guard lock(mutex);
        ASSERT_EQ(answers.size(), 1u) << "the stale answer is dropped";
        for (const auto& url : answers[0]) paths.push_back(url.path());
    }
    EXPECT_EQ(paths, (std::vector<std::string>{kRemoteFixture}));
    Downloading d(*s.client, paths, f.destination);
    ASSERT_TRUE(d.recorder->waitForCompletion(std::chrono::seconds(60)));
    EXPECT_EQ(s.server.failure(), "");
    EXPECT_EQ(differences(f.fixture, f.destination / "fixture"), "");
}

TEST(FakeServer, DragInUploadsWhereTheServerAsks) {
    Folders f;
    FakeServerSession s;
    auto receiver = std::make_shared<fake::UploadReceiver>();
    const std::string url = VncFileURL::fileURLWithPath(f.fixture.string()).absoluteString();
    s.script.expectDraginBegin({url})
        .sendUploadRequest("/Users/alice/Elsewhere", fake::HandleChoice::stale())
        .sendUploadRequest("/Users/alice/Desktop")
        .expectUploadOffers(1, "/Users/alice/Desktop")
        .receiveUploads(receiver);
    s.start();
    std::mutex mutex;
    std::vector<std::string> destinations;
    ASSERT_TRUE(
        s.client->beginDraginSequenceWithFileURLs({VncFileURL::fileURLWithPath(f.fixture.string())},
                                                  [&](uint32_t, const VncFileURL& destination) {
                                                      std::lock_guard lock(mutex);
                                                      destinations.push_back(destination.path());
                                                  }));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !destinations.empty();
    }));
    // The poll ends at the first destination. The pause gives a second, unwanted one time to
    // arrive before the list is compared with exactly one entry.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(destinations, (std::vector<std::string>{"/Users/alice/Desktop"}));
    }
    Uploading u(*s.client, {f.fixture.string()}, "/Users/alice/Desktop");
    ASSERT_TRUE(u.recorder->waitForCompletion());
    ASSERT_TRUE(s.server.waitFinished());
    EXPECT_EQ(s.server.failure(), "");
    EXPECT_EQ(differences(f.fixture, receiver->topLevelPath(1)), "");
}

TEST(FakeServer, ACancelledDownloadIsCancelledOnTheWireAndLeavesNothing) {
    Folders f;
    FakeServerSession s;
    // The pause of 20 ms slows the serving down, so that the tree is not through before the cancel
    // reaches the server, which the script awaits as its last step.
    s.script.expectDownloadRequests({kRemoteFixture})
        .serveFolder(TransferRef::download(0), f.fixture, {.pause = std::chrono::milliseconds(20)})
        .expectCancel(TransferRef::download(0));
    s.start();
    Downloading d(*s.client, {kRemoteFixture}, f.destination);
    ASSERT_TRUE(eventually([&] { return d.downloads[0]->receivedTotalBytes() > 0; }));
    EXPECT_TRUE(d.downloader->cancelDownload(d.downloads[0]));
    ASSERT_TRUE(d.recorder->waitForCompletion());
    ASSERT_TRUE(s.server.waitFinished());
    EXPECT_EQ(s.server.failure(), "");
    EXPECT_TRUE(s.script.cancelledAfterDataBytes(TransferRef::download(0)));
    ASSERT_EQ(d.recorder->errors().size(), 1u);
    EXPECT_EQ(d.recorder->errors().begin()->second.code(), ECANCELED);
    // Removal may end a little after the completion is reported, so the folder is polled rather
    // than looked at once.
    ASSERT_TRUE(eventually([&] { return entries(f.destination).empty(); }));
    EXPECT_EQ(s.client->state(), kVncStateConnected);
}

TEST(FakeServer, ACancelledUploadIsCancelledOnTheWire) {
    Folders f;
    const std::string big = f.root / "big.bin";
    // 16 MiB are 256 chunks of 65536 bytes, enough for the cancel to fall while data are still
    // being sent.
    writeFile(big, pattern(16 << 20));
    FakeServerSession s;
    auto receiver = std::make_shared<fake::UploadReceiver>();
    s.script.expectUploadOffers(1, "/Users/alice/Uploads").receiveUploads(receiver);
    s.start();
    Uploading u(*s.client, {big}, "/Users/alice/Uploads");
    ASSERT_TRUE(eventually([&] { return u.uploads[0]->sentBytes() > 0; }));
    u.uploader->cancelUploads();
    ASSERT_TRUE(u.recorder->waitForCompletion());
    ASSERT_TRUE(s.server.waitFinished());
    EXPECT_EQ(s.server.failure(), "");
    EXPECT_TRUE(receiver->uploads().at(0).cancelled);
    ASSERT_EQ(u.recorder->errors().size(), 1u);
    EXPECT_EQ(u.recorder->errors().at(big).code(), ECANCELED);
}

TEST(FakeServer, ADownloadCutByTheConnectionEndsWithAnErrorAndLeavesNothing) {
    Folders f;
    FakeServerSession s;
    // The server drops the connection after 300000 bytes of file data. The download has to end
    // with its single completion and one error although the tree is incomplete, and the session
    // itself ends too.
    s.script.expectDownloadRequests({kRemoteFixture})
        .serveFolder(TransferRef::download(0), f.fixture, {.cutAfterDataBytes = 300000});
    s.start();
    Downloading d(*s.client, {kRemoteFixture}, f.destination);
    ASSERT_TRUE(d.recorder->waitForCompletion());
    EXPECT_EQ(d.recorder->completions(), 1);
    EXPECT_EQ(d.recorder->errors().size(), 1u);
    ASSERT_TRUE(eventually([&] { return entries(f.destination).empty(); }));
    EXPECT_TRUE(s.delegate->waitForEnd());
}

// velmora-ft ----------------------------------------------------------------------------------

class ToolDownload : public ::testing::TestWithParam<bool> {};

TEST_P(ToolDownload, OfTheFixtureExitsZeroWithAnIdenticalTree) {
    Folders f;
    FakeServerSession s;
    s.script.expectDownloadRequests({kRemoteFixture})
        .serveFolder(TransferRef::download(0), f.fixture, {.compressed = GetParam()});
    // Only the server is started, since the client of this test is the tool in a process of its
    // own; runTool needs the port, so this comes first.
    s.server.start();
    std::string output;
    EXPECT_EQ(
        runTool({"download", kRemoteFixture, f.destination.string()}, s.server.port(), &output), 0)
        << output;
    EXPECT_EQ(s.server.failure(), "");
    EXPECT_EQ(differences(f.fixture, f.destination / "fixture"), "");
    // The closing line must name the one top-level item at its final place and count no errors;
    // the match covers the whole line and so fixes the order of the keys too.
    EXPECT_NE(output.find("{\"event\":\"complete\",\"urls\":[\"file://" +
                          (f.destination / "fixture").string() + "\"],\"errors\":0}"),
              std::string::npos)
        << output;
}

INSTANTIATE_TEST_SUITE_P(Forms, ToolDownload, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Compressed" : "Plain"; });

TEST(ToolUpload, OfTheFixtureExitsZeroAndTheServerHasTheSameTree) {
    Folders f;
    FakeServerSession s;
    auto receiver = std::make_shared<fake::UploadReceiver>();
    s.script.expectUploadOffers(1, "/Users/alice/Uploads").receiveUploads(receiver);
    s.server.start();
    std::string output;
    EXPECT_EQ(
        runTool({"upload", f.fixture.string(), "/Users/alice/Uploads"}, s.server.port(), &output),
        0)
        << output;
    ASSERT_TRUE(s.server.waitFinished());
    EXPECT_EQ(s.server.failure(), "");
    EXPECT_EQ(differences(f.fixture, receiver->topLevelPath(1)), "");
}

TEST(ToolDownload, CancelAfterBytesCancelsOnTheWire) {
    Folders f;
    FakeServerSession s;
    s.script.expectDownloadRequests({kRemoteFixture})
        .serveFolder(TransferRef::download(0), f.fixture, {.pause = std::chrono::milliseconds(20)})
        .expectCancel(TransferRef::download(0));
    s.server.start();
    std::string output;
    EXPECT_EQ(runTool({"--cancel-after-bytes", "100000", "download", kRemoteFixture,
                       f.destination.string()},
                      s.server.port(), &output),
              1)
        << output;
    ASSERT_TRUE(s.server.waitFinished());
    EXPECT_EQ(s.server.failure(), "");
    // No polling is needed here: the tool has exited, so nothing of it can still be writing or
    // removing files.
    EXPECT_TRUE(entries(f.destination).empty());
}

TEST(ToolDrags, DragOutDownloadsWhatTheServerNames) {
    Folders f;
    FakeServerSession s;
    s.script.expectDragoutBegin()
        .sendDragoutInfo({fake::fileUrlItem("file:///Users/alice/fixture")})
        .expectDownloadRequests({kRemoteFixture})
        .serveFolder(TransferRef::download(0), f.fixture, {.compressed = true});
    s.server.start();
    std::string output;
    EXPECT_EQ(runTool({"dragout", f.destination.string()}, s.server.port(), &output), 0) << output;
    EXPECT_EQ(s.server.failure(), "");
    EXPECT_NE(output.find("{\"event\":\"dragout\""), std::string::npos) << output;
    EXPECT_EQ(differences(f.fixture, f.destination / "fixture"), "");
}

// Nothing dragged out: one completion line, nothing written.
TEST(ToolDrags, AnEmptyDragOutCompletesOnce) {
    Folders f;
    FakeServerSession s;
    // The server does answer, but with an empty list, and the tool must still end by itself with
    // exit code 0.
    s.script.expectDragoutBegin().sendDragoutInfo({});
    s.server.start();
    std::string output;
    EXPECT_EQ(runTool({"dragout", f.destination.string()}, s.server.port(), &output), 0) << output;
    EXPECT_EQ(s.server.failure(), "");
    size_t completions = 0;
    // Counts the occurrences one by one. Each search starts one character past the last hit, as
    // starting at the hit itself would find it again for ever.
    for (size_t at = output.find("\"event\":\"complete\""); at != std::string::npos;
         at = output.find("\"event\":\"complete\"", at + 1))
        ++completions;
    EXPECT_EQ(completions, 1u) << output;
    EXPECT_NE(output.find("{\"event\":\"complete\",\"urls\":[],\"errors\":0}"), std::string::npos)
        << output;
    EXPECT_TRUE(entries(f.destination).empty());
}

TEST(ToolDrags, DragInUploadsWhereTheServerAsks) {
    Folders f;
    FakeServerSession s;
    auto receiver = std::make_shared<fake::UploadReceiver>();
    s.script.expectDraginBegin({VncFileURL::fileURLWithPath(f.fixture.string()).absoluteString()})
        .sendUploadRequest("/Users/alice/Desktop")
        .expectUploadOffers(1, "/Users/alice/Desktop")
        .receiveUploads(receiver);
    s.server.start();
    std::string output;
    // No destination is given to the tool: it has to take /Users/alice/Desktop from the server's
    // request, and the script then checks the offer against it.
    EXPECT_EQ(runTool({"dragin", f.fixture.string()}, s.server.port(), &output), 0) << output;
    ASSERT_TRUE(s.server.waitFinished());
    EXPECT_EQ(s.server.failure(), "");
    EXPECT_EQ(differences(f.fixture, receiver->topLevelPath(1)), "");
}

}  // namespace vnc_client_fake_server_tests
