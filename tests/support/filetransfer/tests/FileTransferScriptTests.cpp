// The scripted exchanges over a real socket, with a bare client: served downloads rebuild the
// source tree in both data forms, uploads are received and answered, drags carry their
// handles and lists, cancels and cuts stop the data, and wrong client bytes fail the script
// with the step and the offset.
#include <gtest/gtest.h>
#include <zlib.h>

#include "tests/support/filetransfer/FileTransferScript.h"
#include "tests/support/filetransfer/FixtureTree.h"
#include "tests/support/filetransfer/SyncFlushDeflater.h"
#include "tests/support/filetransfer/TemporaryFolder.h"
#include "tests/support/filetransfer/TreeComparison.h"
#include "tests/support/filetransfer/tests/ClientSide.h"

namespace file_transfer_script_tests {

using namespace testsupport;
using namespace testsupport::filetransfer;
// Not the one of PeerProcess.h, which a neighbour in a batch may bring in.
using testsupport::filetransfer::TemporaryFolder;

namespace {

// Answers 0 for a message too short to hold a header or of another type, so the result can be
// compared with a subtype directly. The size test comes first, which keeps an empty message from
// being indexed.
uint16_t subtypeOf(const Bytes& m) {
    return m.size() >= kHeaderSize && m[0] == kFileTransferMessage ? readBe16(m, 8) : 0;
}

// Plain zlib, one stream for a download; each 103 must inflate at once to its stated length.
class DownloadInflater {
  public:
    DownloadInflater() { inflateInit(&stream_); }
    ~DownloadInflater() { inflateEnd(&stream_); }
    // The 102 message carrying what a 103 message inflates to.
    Bytes asPlain(const Bytes& m) {
        // The body of a 103 starts at byte 14: a two-byte field, the inflated length at 16, the
        // compressed length at 20, and the zlib data from 24 to the end.
        uint32_t inflated = readBe32(m, 16);
        EXPECT_EQ(readBe32(m, 20), m.size() - 24) << "compressed length";
        // The spare byte does two jobs: a piece that inflates to more than it states shows up as a
        // wrong size, and inflate never runs out of room at exactly the stated length, which could
        // leave the flush marker unread and avail_in above 0.
        Bytes out(inflated + 1);
        // zlib declares next_in without const unless ZLIB_CONST is set, but inflate does not write
        // to its input.
        stream_.next_in = const_cast<Bytef*>(m.data() + 24);
        stream_.avail_in = static_cast<uInt>(m.size() - 24);
        stream_.next_out = out.data();
        stream_.avail_out = static_cast<uInt>(out.size());
        // The stream carries its window from one call to the next, so messages must be passed in
        // the order they arrived, none skipped or repeated.
        EXPECT_EQ(inflate(&stream_, Z_SYNC_FLUSH), Z_OK);
        EXPECT_EQ(stream_.avail_in, 0u);
        // Cuts off what inflate left unused. A full piece of 65,536 bytes leaves avail_out at 1,
        // so just the spare byte goes.
        out.erase(out.end() - stream_.avail_out, out.end());
        EXPECT_EQ(out.size(), inflated);
        return fileDataMessage(readBe32(m, 10), out);
    }

  private:
    // The zeroed struct matters: inflateInit reads zalloc, zfree and opaque, and null pointers
    // there select zlib's own allocator.
    z_stream stream_{};
};

}  // namespace

// The parameter chooses the data form: false for plain 102 messages, true for compressed 103
// messages.
class ServedDownload : public testing::TestWithParam<bool> {};

// The served messages of a download have the same layout as an upload's, so the upload
// receiver (which also checks 65,536-byte pieces) rebuilds the tree from them.
TEST_P(ServedDownload, RebuildsTheSourceTree) {
    bool compressed = GetParam();
    TemporaryFolder source;
    auto root = writeFixtureTree(source.path());
    ScriptedServer server;
    FileTransferScript script(server);
    // The steps are queued before the server starts and run in this order: the request must arrive
    // before the folder is served as download 0, the first one requested.
    script.expectDownloadRequests({"/remote/fixture"});
    script.serveFolder(TransferRef::download(0), root, {.compressed = compressed});
    server.start();

    RawClient client(server.port());
    client.send(downloadRequestMessage(1, "/remote/fixture"));
    UploadReceiver receiver;
    // Transfer 1 has to be opened before the first message is accepted; a number that is not open
    // is a fault. It matches the sequence number of the request above.
    receiver.begin(1, "");
    DownloadInflater inflater;
    size_t compressedMessages = 0;
    for (;;) {
        Bytes m = client.receiveMessage();
        ASSERT_GE(m.size(), kHeaderSize);
        ASSERT_EQ(readBe32(m, 10), 1u);
        if (subtypeOf(m) == kCompressedFileData) {
            EXPECT_EQ(readBe16(m, 14), 0) << "the unread field";
            // From here on the message is a plain 102, so the receiver's checks on piece sizes
            // apply to both forms alike.
            m = inflater.asPlain(m);
            ++compressedMessages;
        }
        Fault fault = receiver.accept(1, subtypeOf(m), m);
        ASSERT_FALSE(fault.failed()) << fault.what;
        // The completion is passed to the receiver before the loop ends, so its totals are checked
        // against the summary too. A missing completion ends in the size assertion at the top of
        // the loop.
        if (subtypeOf(m) == kCompleted) break;
    }
    ASSERT_TRUE(server.waitFinished());
    EXPECT_EQ(server.failure(), "");
    // 16 + 2 + 1 pieces of the three big files, one for each of five small ones.
    EXPECT_EQ(compressedMessages, compressed ? 16u + 2 + 1 + 5 : 0u);
    // compareTrees lists differences as text, so an empty list means equal trees and a failure
    // prints what differs.
    EXPECT_EQ(compareTrees(root, receiver.topLevelPath(1)), std::vector<std::string>{});
    EXPECT_EQ(script.downloadPaths(), std::vector<std::string>{"/remote/fixture"});
    EXPECT_EQ(script.sequenceNumber(TransferRef::download(0)), 1u);
}

INSTANTIATE_TEST_SUITE_P(FileTransferScript, ServedDownload, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Compressed" : "Plain"; });

TEST(FileTransferScript, UploadsAreReceivedInterleavedAndAnswered) {
    TemporaryFolder source;
    auto root = writeFixtureTree(source.path());
    ServedTree fixture = ServedTree::fromFolder(root);
    // The second upload is a single top-level file without a folder around it, so both shapes of
    // upload are in progress together.
    ServedTree solo;
    solo.file("solo.bin", 0, Bytes(100000, 's'));
    // Shared with the script, which fills it while the server runs; the test reads it again after
    // the script has finished.
    auto receiver = std::make_shared<UploadReceiver>();
    ScriptedServer server;
    FileTransferScript script(server);
    script.expectUploadOffers(2, "/Users/alice/Desktop");
    script.receiveUploads(receiver, {.progressPerFile = true});
    server.start();

    RawClient client(server.port());
    // Both offers go out in one write, so two messages can be waiting when the server reads the
    // first.
    client.send(cat({uploadOfferMessage(1, "/Users/alice/Desktop"),
                     uploadOfferMessage(2, "/Users/alice/Desktop")}));
    auto first = uploadMessages(1, fixture);
    auto second = uploadMessages(2, solo);
    // Alternates the two uploads message by message until the longer list is used up. The solo
    // upload has five messages (summary, description, two data pieces, completion), so it
    // completes while the fixture is still being sent.
    for (size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
        if (i < second.size()) client.send(second[i]);
        if (i < first.size()) client.send(first[i]);
    }
    // Per upload: a progress after each file's data, then 1.0 and the completion.
    std::map<uint32_t, std::vector<std::string>> replies;
    // Replies are sorted by sequence number because those of the two uploads may be mixed. The
    // loop counts completions, not messages, as the number of progress replies depends on the
    // files.
    for (int completions = 0; completions < 2;) {
        Bytes m = client.receiveMessage();
        ASSERT_GE(m.size(), kHeaderSize);
        uint32_t sequence = readBe32(m, 10);
        // to_string gives six decimals and the first four characters are kept, so 1.0 becomes
        // "1.00".
        if (subtypeOf(m) == kUploadProgress)
            replies[sequence].push_back(std::to_string(readBeDouble(m, 14)).substr(0, 4));
        if (subtypeOf(m) == kUploadCompleted) {
            EXPECT_EQ(m, uploadCompletedMessage(sequence));
            replies[sequence].push_back("done");
            ++completions;
        }
    }
    ASSERT_TRUE(server.waitFinished());
    EXPECT_EQ(server.failure(), "");
    // The one file is the whole upload, so the progress after its data is already 1.0; the closing
    // 1.0 and the completion follow.
    EXPECT_EQ(replies[2], (std::vector<std::string>{"1.00", "1.00", "done"}));
    ASSERT_EQ(replies[1].size(), 8u + 2);  // 8 files with data
    EXPECT_EQ(replies[1].back(), "done");
    EXPECT_EQ(compareTrees(root, receiver->topLevelPath(1)), std::vector<std::string>{});
    // The index is the position in the list of uploads, not the sequence number: entry 1 is upload
    // 2, whose 100,000 bytes arrive as 65,536 and 34,464.
    EXPECT_EQ(receiver->uploads()[1].items[0].chunkSizes, (std::vector<size_t>{65536, 34464}));
}

TEST(FileTransferScript, AWrongClientByteFailsWithStepAndOffset) {
    ScriptedServer server;
    FileTransferScript script(server);
    auto receiver = std::make_shared<UploadReceiver>();
    script.expectUploadOffers(1, "/dst").receiveUploads(receiver);
    server.start();
    RawClient client(server.port());
    Bytes setEncodings = cat({{2, 0}, be16(1), be32(0)});  // passed over: 8 bytes
    // The counts are valid for an upload of 3 bytes in one file, so the byte changed below is the
    // first thing wrong.
    Bytes summary = summaryMessage(1, makeSummary(3, 1, 0));
    // The field takes bytes 18 to 21 in big-endian order, so setting its last byte makes the value
    // 1. The fault names the start of the field: 8 + 29 + 18 = 55.
    summary[21] = 1;  // zero_a
    client.send(cat({setEncodings, uploadOfferMessage(1, "/dst"), summary}));
    ASSERT_TRUE(server.waitFinished());
    // 8 + 29 bytes before the summary; zero_a is its byte 18.
    EXPECT_EQ(server.failure(),
              "step 1 (receiveUploads): at offset 55: summary zero_a: expected 0, got 1 (0x1)");
    // A passed-over message is no fault, but it is recorded by type and its bytes count in the
    // stream offset.
    EXPECT_EQ(script.passedOverTypes(), std::vector<uint8_t>{2});
}

TEST(FileTransferScript, ChunksOtherThan65536FailTheUpload) {
    ScriptedServer server;
    FileTransferScript script(server);
    script.expectUploadOffers(1, "/dst").receiveUploads(std::make_shared<UploadReceiver>());
    server.start();
    RawClient client(server.port());
    ServedTree tree;
    tree.file("odd.bin", 0, Bytes(100000, 'o'));
    // The last argument is the piece size, giving two pieces of 50,000. They add up to the right
    // total, so the size of the first piece is what fails, at its length field: 221 + 14 = 235.
    client.send(cat({uploadOfferMessage(1, "/dst"), joined(uploadMessages(1, tree, 50000))}));
    ASSERT_TRUE(server.waitFinished());
    // 29 (offer) + 66 (summary) + 126 (description) bytes before the data.
    EXPECT_EQ(server.failure(),
              "step 1 (receiveUploads): at offset 235: file data of 50000 bytes for odd.bin, "
              "expected 65536 (100000 bytes left)");
}

TEST(FileTransferScript, SequenceNumbersStartAtOneAndFollowOn) {
    ScriptedServer server;
    FileTransferScript script(server);
    // One call with two paths makes two steps, which is why the second request fails as step 1.
    script.expectDownloadRequests({"/a", "/b"});
    server.start();
    RawClient client(server.port());
    // The first request takes 27 bytes and the sequence number sits at byte 10 of the second,
    // hence offset 37.
    client.send(cat({downloadRequestMessage(1, "/a"), downloadRequestMessage(3, "/b")}));
    ASSERT_TRUE(server.waitFinished());
    EXPECT_EQ(server.failure(),
              "step 1 (expectDownloadRequests): at offset 37: sequence number 3, expected 2");
}

TEST(FileTransferScript, DragExchangesCarryHandlesAndLists) {
    ScriptedServer server;
    FileTransferScript script(server);
    Bytes png = {0x89, 'P', 'N', 'G', 0x0d, 0x0a};
    // The first item has one section and the second has two, so the list is checked with differing
    // section counts.
    std::vector<DragItem> items = {
        fileUrlItem("file:///Users/alice/a.txt"),
        {fileUrlSection("file:///Users/alice/b%20c"), dragImageSection(png)}};
    std::vector<std::string> urls = {"file:///home/u/x.txt", "file:///home/u/y%20z/"};
    script.expectDragoutBegin().sendDragoutInfo(items);
    script.expectDraginBegin(urls).sendUploadRequest("/Users/alice/Desktop");
    // Sent last, after a drag-out handle is known: the stale handle is derived from it and must
    // not equal it.
    script.sendDragoutInfo(items, {.handle = HandleChoice::stale()});
    server.start();

    RawClient client(server.port());
    client.send(dragoutBeginMessage(0xABCD));
    Bytes response = client.receiveMessage();
    Bytes list = encodeDragInfoList(items);
    ASSERT_GT(response.size(), 16u);
    // The header repeats the client's handle, then gives the list's size before and after
    // compression. The compressed size must cover exactly the bytes that follow the 16-byte
    // header.
    EXPECT_EQ(Bytes(response.begin(), response.begin() + 16),
              dragHeader(0xABCD, uint32_t(list.size()), uint32_t(response.size() - 16)));
    // The 16 extra bytes let a list that is too long show up as a difference instead of being cut
    // to the expected size.
    Bytes inflated(list.size() + 16);
    uLongf inflatedSize = inflated.size();
    // A sync-flushed stream has no end: uncompress reports Z_BUF_ERROR with all bytes out.
    uncompress(inflated.data(), &inflatedSize, response.data() + 16, response.size() - 16);
    inflated.resize(inflatedSize);
    EXPECT_EQ(inflated, list);

    // The qualification is needed: the variable being declared already hides the function of the
    // same name in its own initializer.
    Bytes draginList = filetransfer::draginList(urls);
    Bytes compressed = deflateSyncFlushed(draginList);
    client.send(cat(
        {dragHeader(0x77, uint32_t(draginList.size()), uint32_t(compressed.size())), compressed}));
    // The upload request must carry the drag-in handle 0x77, not the drag-out handle still
    // remembered from the first exchange.
    EXPECT_EQ(client.receiveMessage(), uploadRequestMessage(0x77, "/Users/alice/Desktop"));
    Bytes stale = client.receiveMessage();
    ASSERT_GT(stale.size(), 8u);
    // The stale handle is the remembered one plus one: 0xABCD gives 0xABCE.
    EXPECT_EQ(readBe32(stale, 4), 0xABCEu);

    ASSERT_TRUE(server.waitFinished());
    EXPECT_EQ(server.failure(), "");
    EXPECT_EQ(script.dragoutHandle(), 0xABCDu);
    EXPECT_EQ(script.draginHandle(), 0x77u);
    EXPECT_EQ(script.draginUrls(), urls);
}

TEST(FileTransferScript, ADraginListThatEndsItsStreamFails) {
    ScriptedServer server;
    FileTransferScript script(server);
    script.expectDraginBegin();
    server.start();
    RawClient client(server.port());
    Bytes list = draginList({"file:///x"});
    SyncFlushDeflater deflater;
    // A braced list is evaluated from left to right, so the piece is produced before finish()
    // closes the stream. The closing block and checksum then stand where the sync flush marker is
    // expected.
    Bytes compressed = cat({deflater.piece(list), deflater.finish()});
    Bytes message =
        cat({dragHeader(1, uint32_t(list.size()), uint32_t(compressed.size())), compressed});
    client.send(message);
    ASSERT_TRUE(server.waitFinished());
    // The fault is placed at the end of the message, so the expected offset is its full size.
    EXPECT_EQ(server.failure(), "step 0 (expectDraginBegin): at offset " +
                                    std::to_string(message.size()) +
                                    ": drag-in list does not end with a sync flush (00 00 ff ff)");
}

TEST(FileTransferScript, ACancelStopsTheServedData) {
    ScriptedServer server;
    FileTransferScript script(server);
    ServedTree tree;
    // 1 MiB is 16 pieces of 65,536 bytes; with the pause, the cancel has time to arrive before the
    // last of them.
    tree.file("big.bin", 0, Bytes(1 << 20, 'b'));
    script.expectDownloadRequests({"/big.bin"});
    script.serveDownload(TransferRef::download(0), tree, {.pause = 20ms});
    script.expectCancel(TransferRef::download(0)).expectNoFileTransferMessage(100ms);
    server.start();

    RawClient client(server.port());
    client.send(downloadRequestMessage(1, "/big.bin"));
    EXPECT_EQ(subtypeOf(client.receiveMessage()), kSummary);
    EXPECT_EQ(subtypeOf(client.receiveMessage()), kItemDescription);
    // Waiting for a first data message before cancelling guarantees the lower bound below: at
    // least 65,536 bytes were sent.
    EXPECT_EQ(subtypeOf(client.receiveMessage()), kFileData);
    client.send(cancelMessage(1));
    ASSERT_TRUE(server.waitFinished());
    EXPECT_EQ(server.failure(), "");
    auto sent = script.cancelledAfterDataBytes(TransferRef::download(0));
    ASSERT_TRUE(sent.has_value());
    EXPECT_GE(*sent, 65536u);
    EXPECT_LT(*sent, 1u << 20);
    // What was already on its way, and no completion.
    Bytes rest = client.receiveAll(200);
    // One piece was read before the cancel, so it is subtracted. If 196,608 bytes were sent, two
    // messages remain: 2 * 65,554 = 131,108 bytes. A completion would make the count too large.
    EXPECT_EQ(rest.size(), (*sent - 65536) / 65536 * (18 + 65536));
}

TEST(FileTransferScript, ACutEndsTheConnectionInsideTheData) {
    ScriptedServer server;
    FileTransferScript script(server);
    ServedTree tree;
    tree.file("big.bin", 0, Bytes(1 << 20, 'b'));
    script.expectDownloadRequests({"/big.bin"});
    // The limit counts file bytes, not headers: 100,000 is one piece of 65,536 and 34,464 of the
    // second, whose header still goes out whole.
    script.serveDownload(TransferRef::download(0), tree, {.cutAfterDataBytes = 100000});
    server.start();
    RawClient client(server.port());
    client.send(downloadRequestMessage(1, "/big.bin"));
    // Reads until the stream ends, before waiting for the script, so the server is not held up by
    // a client that does not read. The cut itself is a planned end and leaves no failure.
    Bytes all = client.receiveAll();
    ASSERT_TRUE(server.waitFinished());
    EXPECT_EQ(server.failure(), "");
    // Summary, description of "big.bin", one whole data message, then 34,464 of the next.
    EXPECT_EQ(all.size(), 66u + 126 + (18 + 65536) + (18 + 34464));
}

TEST(FileTransferScript, AnUnexpectedFileTransferMessageFails) {
    ScriptedServer server;
    FileTransferScript script(server);
    // The three seconds are how long the step would watch a silent client; here the drag-out
    // message follows at once.
    script.expectNoFileTransferMessage(3s);
    server.start();
    RawClient client(server.port());
    // The first message is ten bytes of type 3 and is passed over, so the drag-out message starts
    // at offset 10.
    client.send(cat({{3, 0, 0, 0, 0, 0, 0, 10, 0, 10}, dragoutBeginMessage(5)}));
    ASSERT_TRUE(server.waitFinished());
    EXPECT_EQ(server.failure(),
              "step 0 (expectNoFileTransferMessage): at offset 10: unexpected message type 14");
    EXPECT_EQ(script.passedOverTypes(), std::vector<uint8_t>{3});
}

TEST(FileTransferScript, AppleHandshakeAnnouncesFileTransfer) {
    ScriptedServer server;
    FileTransferScript script(server);
    script.appleHandshake();
    server.start();
    RawClient client(server.port());
    EXPECT_EQ(client.receive(12), text("RFB 003.889\n"));
    client.send(text("RFB 003.889\n"));
    // The list of security types holds one entry, type 1, which is None in RFB; the client picks
    // it and gets a result of 0, meaning OK.
    EXPECT_EQ(client.receive(2), (Bytes{1, 1}));
    client.send({1});
    EXPECT_EQ(client.receive(4), be32(0));
    client.send({0xC1});
    // ServerInit has a fixed part of 24 bytes whose last four, at 20, give the length of the name
    // that follows.
    Bytes init = client.receive(24);
    ASSERT_EQ(init.size(), 24u);
    Bytes name = client.receive(readBe32(init, 20));
    // The name must be long enough for both reads below, which reach up to byte 14.
    ASSERT_GE(name.size(), 22u);
    EXPECT_EQ(Bytes(name.begin(), name.begin() + 6), (Bytes{0, 0, 0, 0, 0, 2}));
    EXPECT_EQ(readBe64(name, 6), 0x00020002A0000000ull);
    ASSERT_TRUE(server.waitFinished());
    EXPECT_EQ(server.failure(), "");
}

}  // namespace file_transfer_script_tests
