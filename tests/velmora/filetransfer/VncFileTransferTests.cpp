// The transfer state machine and a download's data paths.
#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>

#include "tests/velmora/filetransfer/FileTransferTestSupport.h"
#include "velmora/filetransfer/VncFileDownload.h"

using namespace velmora;
using namespace fttest;

namespace {

struct Download {
    // Declared before the download because members are initialised in this order and the download
    // is created with this delegate.
    std::shared_ptr<RecordingTransferDelegate> delegate =
        std::make_shared<RecordingTransferDelegate>();
    std::shared_ptr<VncFileDownload> download = VncFileDownload::create("/r", 1, delegate);
};

// The sync flush brings out everything that was put in but writes no end of stream, so the result
// is an open stream like one message of a longer transfer. The 64 bytes beyond the bound leave
// room for the empty block that such a flush adds.
std::vector<uint8_t> deflated(const std::vector<uint8_t>& data) {
    z_stream z{};
    deflateInit(&z, 6);
    std::vector<uint8_t> out(compressBound(uLong(data.size())) + 64);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = uInt(data.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, Z_SYNC_FLUSH);
    // Cuts off the part of the buffer that deflate left unused.
    out.erase(out.end() - z.avail_out, out.end());
    deflateEnd(&z);
    return out;
}

}  // namespace

TEST(VncFileTransfer, AnEmptyTransferGoesStraightToAwaitingCompletion) {
    Download d;
    EXPECT_EQ(d.download->state(), kVncFileTransferStateAwaitingSummary);
    // The arguments are total bytes, files and directories. With all three at zero no item is due,
    // so the summary alone moves the state past the item stage.
    d.download->setExpectedTotalFileBytes(0, 0, 0);
    EXPECT_EQ(d.download->state(), kVncFileTransferStateAwaitingCompletion);
    d.download->finish();
    EXPECT_EQ(d.download->state(), kVncFileTransferStateFinished);
    EXPECT_EQ(d.delegate->lines(), (std::vector<std::string>{"summary", "finish"}));
}

TEST(VncFileTransfer, ItemsAlternateWithDataAndAnEmptyLastFileNeedsNoData) {
    Download d;
    VncFileTransferAttributes a;
    // Two files and one directory are due. The directory leaves the state waiting for an item, the
    // 3-byte file holds it in the data state until its third byte, and the empty file, being the
    // last item, ends the item stage by itself.
    d.download->setExpectedTotalFileBytes(3, 2, 1);
    d.download->beginDirectoryWithName("top", 0, a);
    EXPECT_EQ(d.download->state(), kVncFileTransferStateAwaitingItem);
    d.download->beginFileWithName("f", 1, 3, a);
    EXPECT_EQ(d.download->state(), kVncFileTransferStateReceivingFileData);
    const uint8_t data[3] = {1, 2, 3};
    // Two of the three bytes: the state may change only when the announced size is reached, not
    // with each delivery.
    d.download->receivedFileData(std::span(data, 2));
    EXPECT_EQ(d.download->state(), kVncFileTransferStateReceivingFileData);
    d.download->receivedFileData(std::span(data + 2, 1));
    EXPECT_EQ(d.download->state(), kVncFileTransferStateAwaitingItem);
    d.download->beginFileWithName("empty", 1, 0, a);
    EXPECT_EQ(d.download->state(), kVncFileTransferStateAwaitingCompletion);
    // The files are recorded below "top" because their nesting level is 1, which means inside the
    // directory opened at level 0.
    EXPECT_EQ(d.delegate->lines(),
              (std::vector<std::string>{"summary", "dir top", "file top/f 3", "file top/empty 0"}));
    EXPECT_EQ(d.delegate->bytes(), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(d.download->receivedTotalBytes(), 3u);
}

TEST(VncFileTransfer, NestingIsClippedAndADirectoryAtLevelZeroStartsAfresh) {
    Download d;
    VncFileTransferAttributes a;
    // Two files and three directories: the link counts as a file, so "f" is the fifth and last
    // item and the state moves on after it.
    d.download->setExpectedTotalFileBytes(0, 2, 3);
    d.download->beginDirectoryWithName("a", 0, a);
    d.download->beginDirectoryWithName("b", 1, a);
    d.download->processSymbolicLinkWithName("l", "../t", 7, a);  // only two levels exist
    // Level 0 drops both "a" and "b" from the path. If they stayed, "f" would be placed under them
    // instead of directly in "c".
    d.download->beginDirectoryWithName("c", 0, a);
    EXPECT_EQ(d.download->pathElements(), (std::vector<std::string>{"c"}));
    d.download->beginFileWithName("f", 1, 0, a);
    EXPECT_EQ(d.download->state(), kVncFileTransferStateAwaitingCompletion);
    EXPECT_EQ(d.delegate->lines(),
              (std::vector<std::string>{"summary", "dir a", "dir a/b", "link a/b/l -> ../t",
                                        "dir c", "file c/f 0"}));
    EXPECT_EQ(d.download->receivedSymlinks(), 1u);
}

TEST(VncFileTransfer, AnEndedTransferNeitherFinishesNorEndsTwice) {
    Download d;
    d.download->setExpectedTotalFileBytes(0, 0, 0);
    // The first error wins. The later EIO and the call to finish must both leave the record as it
    // is, so the delegate hears of one end and of no finish.
    d.download->endWithError(platform::Error::posix(ECANCELED));
    d.download->endWithError(platform::Error::posix(EIO));
    d.download->finish();
    EXPECT_EQ(d.delegate->lines(),
              (std::vector<std::string>{"summary", "end " + std::to_string(ECANCELED)}));
}

TEST(VncFileDownload, CompressedPiecesFormOneStreamAndMayArriveInParts) {
    Download d;
    VncFileTransferAttributes a;
    auto first = pattern(70000, 1);
    auto second = pattern(5000, 2);
    d.download->setExpectedTotalFileBytes(first.size() + second.size(), 1, 0);
    d.download->beginFileWithName("f", 0, first.size() + second.size(), a);
    // One zlib stream across both messages; the first is handed over in two parts.
    z_stream z{};
    deflateInit(&z, 6);
    // The stream is captured by reference, so the second piece continues the first: it has no zlib
    // header of its own and may refer back to earlier data. The sync flush makes each piece yield
    // all of its input.
    auto piece = [&z](const std::vector<uint8_t>& data) {
        std::vector<uint8_t> out(compressBound(uLong(data.size())) + 64);
        z.next_in = const_cast<Bytef*>(data.data());
        z.avail_in = uInt(data.size());
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        deflate(&z, Z_SYNC_FLUSH);
        out.erase(out.end() - z.avail_out, out.end());
        return out;
    };
    auto c1 = piece(first);
    auto c2 = piece(second);
    deflateEnd(&z);
    const size_t half = c1.size() / 2;
    // The result is the number of bytes inflated, and the second argument is the most that may
    // come out. The first half of the piece yields an unknown share of the 70000, so the next call
    // is allowed just the remainder.
    auto p1 = d.download->receivedCompressedFileData(std::span(c1).first(half), first.size());
    ASSERT_TRUE(p1);
    auto p2 =
        d.download->receivedCompressedFileData(std::span(c1).subspan(half), first.size() - *p1);
    ASSERT_TRUE(p2);
    EXPECT_EQ(*p1 + *p2, first.size());
    // Inflates only if the download kept its zlib state from the first message; a fresh inflater
    // would look for a header here and fail.
    EXPECT_EQ(*d.download->receivedCompressedFileData(c2, second.size()), second.size());
    auto all = first;
    all.insert(all.end(), second.begin(), second.end());
    EXPECT_EQ(d.delegate->bytes(), all);
    // 70000 + 5000 bytes are exactly what was announced for the one file, so nothing more is due.
    EXPECT_EQ(d.download->state(), kVncFileTransferStateAwaitingCompletion);
}

TEST(VncFileDownload, DataThatDoesNotInflateOrInflatesPastItsLengthIsAFailure) {
    Download d;
    VncFileTransferAttributes a;
    d.download->setExpectedTotalFileBytes(10, 1, 0);
    d.download->beginFileWithName("f", 0, 10, a);
    // A small piece that inflates to a megabyte, announced as 10 bytes.
    auto bomb = deflated(std::vector<uint8_t>(1 << 20, 0));
    EXPECT_FALSE(d.download->receivedCompressedFileData(bomb, 10));
    // Output up to the announced length may reach the delegate before the failure shows, but not a
    // byte beyond it.
    EXPECT_LE(d.delegate->bytes().size(), 10u);
    EXPECT_EQ(d.delegate->lines().back(), "inflate-failed");

    Download garbage;
    garbage.download->setExpectedTotalFileBytes(10, 1, 0);
    garbage.download->beginFileWithName("f", 0, 10, a);
    // 0xFF cannot start a zlib stream: its low four bits name a method other than deflate. The
    // failure therefore comes before any output, and the received total stays at zero.
    const std::vector<uint8_t> junk = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_FALSE(garbage.download->receivedCompressedFileData(junk, 10));
    EXPECT_EQ(garbage.download->receivedTotalBytes(), 0u);
}
