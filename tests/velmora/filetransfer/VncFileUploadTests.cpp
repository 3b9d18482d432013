// An upload's chunk reader: chunk sizes, the end of a file, a file that changes size while it
// is sent, and cancellation.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/dispatch/DispatchQueue.h"
#include "tests/support/PeerReadyLimit.h"
#include "tests/velmora/filetransfer/FileTransferTestSupport.h"
#include "velmora/filetransfer/VncFileUpload.h"

namespace vnc_file_upload_tests {

using namespace velmora;
using namespace fttest;
// Not the one of PeerProcess.h, which a neighbour in a batch may bring in.
using fttest::TemporaryFolder;

namespace {

// Plays both delegate roles of an upload. The lists are guarded because the tests poll them from
// their own thread while the upload may be reporting. A file that went well is kept as "ok", a
// failed one as its error's description.
struct Recorder : VncFileUploadDelegate, VncFileUploadImplementationDelegate {
    void fileUploadCompletedUploadingFileWithError(
        VncFileUpload&, const std::optional<platform::Error>& error) override {
        std::lock_guard lock(mutex);
        completions.push_back(error ? error->localizedDescription() : "ok");
    }
    void fileUploadIsAborting(VncFileUpload&) override {
        std::lock_guard lock(mutex);
        aborting += 1;
    }
    void fileUploadDidEndWithError(VncFileUpload&, const platform::Error& error) override {
        std::lock_guard lock(mutex);
        ended.push_back(error.code());
    }
    std::mutex mutex;
    std::vector<std::string> completions;
    std::vector<int64_t> ended;
    int aborting = 0;
};

// One delivered piece. Its bytes stay empty where a test looks at the size alone.
struct Chunk {
    size_t size;
    bool endOfFile;
    std::vector<uint8_t> bytes;
};

struct Upload {
    TemporaryFolder folder;
    std::shared_ptr<RecordingTransferDelegate> transfer =
        std::make_shared<RecordingTransferDelegate>();
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<VncFileUpload> upload = VncFileUpload::create(3, transfer, recorder);

    // The recorder was passed to create as the implementation delegate; this registers it for the
    // second role too, without which no file completion would be recorded.
    Upload() { upload->setDelegate(recorder); }

    // Opens `bytes` as a file, announces it, and hands its stream over.
    std::shared_ptr<VncFileInputStream> start(const std::vector<uint8_t>& bytes) {
        writeFile(folder / "f", bytes);
        int error = 0;
        auto stream = VncFileInputStream::open(folder / "f", error);
        // The size is taken from the open stream and announced before the stream goes to the
        // upload. The stream is returned, not set, so a test can change the file or ask for a
        // chunk in between.
        upload->setExpectedTotalFileBytes(stream->size(), 1, 0);
        upload->beginFileWithName("f", 0, stream->size(), {});
        return stream;
    }

    // Asks for one chunk and waits for it; its completion is called right away.
    Chunk next(uint64_t size = 65536) {
        std::promise<Chunk> promise;
        upload->prepareNextFileDataChunkOfSize(
            size, [&promise](std::vector<uint8_t> chunk, std::optional<platform::Error>,
                             bool endOfFile, VncFileUpload::ChunkCompletion completion) {
                // Called before the promise is fulfilled, so this chunk is already acknowledged
                // when the test wakes up and asks for the next one.
                completion();
                // Braces evaluate their values from left to right, so the size is read before the
                // bytes are moved away.
                promise.set_value({chunk.size(), endOfFile, std::move(chunk)});
            });
        auto future = promise.get_future();
        EXPECT_EQ(future.wait_for(testsupport::kPeerReadyLimit), std::future_status::ready);
        return future.get();
    }
};

}  // namespace

// The file fills the first chunk exactly, and that chunk does not carry the end mark. The end
// comes as a second chunk with no bytes, so a sender has to keep asking until the flag is set and
// cannot stop at the last byte.
TEST(VncFileUpload, A65536ByteFileTakesAFullChunkThenAnEmptyOneAtItsEnd) {
    Upload u;
    auto bytes = pattern(65536);
    u.upload->setStreamForCurrentFile(u.start(bytes));
    auto first = u.next();
    EXPECT_EQ(first.size, 65536u);
    EXPECT_FALSE(first.endOfFile);
    EXPECT_EQ(first.bytes, bytes);
    auto second = u.next();
    EXPECT_EQ(second.size, 0u);
    EXPECT_TRUE(second.endOfFile);
    // The completion of the file is reported separately from the last chunk and may come after it,
    // so it is polled for.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(u.recorder->mutex);
        return u.recorder->completions.size() == 1;
    }));
    EXPECT_EQ(u.recorder->completions[0], "ok");
    EXPECT_EQ(u.upload->state(), kVncFileTransferStateAwaitingCompletion);
}

TEST(VncFileUpload, A100000ByteFileIsSentAs65536And34464Bytes) {
    Upload u;
    // The request may come before the stream.
    std::promise<Chunk> promise;
    auto stream = u.start(pattern(100000));
    u.upload->prepareNextFileDataChunkOfSize(
        65536, [&promise](std::vector<uint8_t> chunk, std::optional<platform::Error>, bool eof,
                          VncFileUpload::ChunkCompletion completion) {
            completion();
            promise.set_value({chunk.size(), eof, {}});
        });
    // The request made above has no stream to read from yet; it has to be kept and answered once
    // the stream arrives. The rest then follows: 100000 - 65536 = 34464, and an empty chunk at the
    // end.
    u.upload->setStreamForCurrentFile(stream);
    EXPECT_EQ(promise.get_future().get().size, 65536u);
    EXPECT_EQ(u.next().size, 34464u);
    EXPECT_TRUE(u.next().endOfFile);
    EXPECT_EQ(u.upload->sentBytes(), 100000u);
}

TEST(VncFileUpload, AFileThatShrinksIsPaddedToItsAnnouncedSizeAndReportedFailed) {
    Upload u;
    auto bytes = pattern(100);
    auto stream = u.start(bytes);
    // The file shrinks after it was opened and announced, so the receiver still expects 100 bytes.
    // The chunk must hold the 40 that exist and 60 zeros, or the following message would be taken
    // for file data.
    ASSERT_EQ(truncate((u.folder / "f").c_str(), 40), 0);
    u.upload->setStreamForCurrentFile(stream);
    auto chunk = u.next();
    EXPECT_EQ(chunk.size, 100u);
    // Here the end mark comes together with the bytes, unlike with a file that still has its
    // announced size.
    EXPECT_TRUE(chunk.endOfFile);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 40, chunk.bytes.begin()));
    EXPECT_EQ(std::count(chunk.bytes.begin() + 40, chunk.bytes.end(), 0), 60);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(u.recorder->mutex);
        return !u.recorder->completions.empty();
    }));
    // The padding keeps the stream in step, but the content is not the file's, so the completion
    // must carry an error.
    EXPECT_NE(u.recorder->completions[0], "ok");
}

TEST(VncFileUpload, AFileThatGrowsSendsOnlyWhatWasAnnouncedAndIsReportedFailed) {
    Upload u;
    auto stream = u.start(pattern(10));
    {
        // The inner scope closes the file, which puts the 4 extra bytes on disk before the upload
        // starts to read. The file then has 14 bytes, of which the announced 10 are sent.
        std::ofstream out(u.folder / "f", std::ios::app | std::ios::binary);
        out << "more";
    }
    u.upload->setStreamForCurrentFile(stream);
    EXPECT_EQ(u.next().size, 10u);
    EXPECT_TRUE(u.next().endOfFile);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(u.recorder->mutex);
        return !u.recorder->completions.empty();
    }));
    EXPECT_NE(u.recorder->completions[0], "ok");
}

TEST(VncFileUpload, ACancelledUploadDeliversNoChunkEvenOneAlreadyRead) {
    Upload u;
    u.upload->setStreamForCurrentFile(u.start(pattern(1000)));
    // Hold the main queue so the chunk is read but not yet delivered.
    std::promise<void> release;
    auto held = release.get_future().share();
    std::promise<void> holding;
    platform::DispatchQueue::main()->async([held, &holding] {
        holding.set_value();
        held.wait();
    });
    // Without this wait the request below could be served before the main queue is blocked, and
    // the chunk would be delivered before the cancel.
    holding.get_future().wait();
    // Atomic, since the callback would set it on the main queue while the test reads it on its own
    // thread.
    std::atomic<bool> delivered{false};
    u.upload->prepareNextFileDataChunkOfSize(
        65536, [&delivered](std::vector<uint8_t>, std::optional<platform::Error>, bool,
                            VncFileUpload::ChunkCompletion) { delivered = true; });
    // Let the file I/O queue read the chunk.
    std::promise<void> read;
    // This block is queued behind the read, so once it has run the chunk is in memory and its
    // delivery is waiting for the main queue. The cancel below then comes in exactly that gap.
    u.upload->fileIOQueue()->async([&read] { read.set_value(); });
    read.get_future().wait();
    u.upload->cancel();
    release.set_value();
    std::promise<void> drained;
    // Queued behind any delivery that was waiting. When this block has run, a chunk that was going
    // to arrive would have done so, and the flag can be judged.
    platform::DispatchQueue::main()->async([&drained] { drained.set_value(); });
    drained.get_future().wait();
    EXPECT_FALSE(delivered);
    EXPECT_EQ(u.recorder->aborting, 1);
    EXPECT_EQ(u.recorder->ended, (std::vector<int64_t>{ECANCELED}));
    u.upload->cancel();
    EXPECT_EQ(u.recorder->aborting, 1) << "a second cancel tells nobody";
}

}  // namespace vnc_file_upload_tests
