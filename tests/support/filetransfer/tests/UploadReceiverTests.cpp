// The upload receiver on its own: a correct upload of the fixture tree rebuilds it exactly;
// each way a client can get an upload wrong is a fault at the right byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/filetransfer/FixtureTree.h"
#include "tests/support/filetransfer/LocalAttributes.h"
#include "tests/support/filetransfer/TemporaryFolder.h"
#include "tests/support/filetransfer/TreeComparison.h"
#include "tests/support/filetransfer/UploadReceiver.h"
#include "tests/support/filetransfer/tests/ClientSide.h"

namespace upload_receiver_tests {

using namespace testsupport;
using namespace testsupport::filetransfer;
// Not the one of PeerProcess.h, which a neighbour in a batch may bring in.
using testsupport::filetransfer::TemporaryFolder;

namespace {

// Feeds messages; answers the first fault as "message N: at offset X: what", or empty.
std::string feed(UploadReceiver& receiver, const std::vector<Bytes>& messages) {
    for (size_t i = 0; i < messages.size(); ++i) {
        uint16_t subtype = 0;
        uint32_t number = 0;
        // The header is read first because it supplies the number and subtype that accept() needs;
        // a fault there keeps the message from the receiver.
        Fault fault = readClientHeader(messages[i], subtype, number);
        if (!fault.failed()) fault = receiver.accept(number, subtype, messages[i]);
        // Stops at the first fault, so later messages are not fed. The base offset is 0, which
        // makes the reported offset count from the start of this message, not of the whole upload.
        if (fault.failed())
            return "message " + std::to_string(i) + ": " + describeFault({0, messages[i]}, fault);
    }
    return {};
}

}  // namespace

TEST(UploadReceiver, RebuildsTheFixtureTreeExactly) {
    TemporaryFolder source;
    auto root = writeFixtureTree(source.path());
    // The source goes through the whole chain: folder, served tree, client messages, receiver, and
    // back to a folder that can be compared with the source.
    ServedTree tree = ServedTree::fromFolder(root);
    UploadReceiver receiver;
    // The number passed here must be the one in the messages, otherwise the first is refused as
    // not belonging to an open upload.
    receiver.begin(3, "/Users/alice/Desktop");
    EXPECT_EQ(feed(receiver, uploadMessages(3, tree)), "");
    ASSERT_TRUE(receiver.allDone());
    EXPECT_EQ(compareTrees(root, receiver.topLevelPath(3)), std::vector<std::string>{});
    // The files land in the receiver's own folder. The destination the client named is recorded
    // with the upload but is not where they are written.
    EXPECT_EQ(receiver.topLevelPath(3), receiver.folder() / "fixture");

    auto uploads = receiver.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_TRUE(uploads[0].completed);
    EXPECT_EQ(uploads[0].destination, "/Users/alice/Desktop");
    for (const auto& item : uploads[0].items) {
        std::string name = item.path.filename().string();
        // Directories and links carry no data, so there are no pieces to check for them.
        if (item.description.type != kItemFile) continue;
        std::vector<size_t> chunks;
        // 100,000 bytes split into a full piece and a remainder of 34,464, and 1 MiB into 16 full
        // pieces. Other files fit in one piece of their own size, and an empty file must have
        // none.
        if (name == "odd-100k.bin")
            chunks = {65536, 34464};
        else if (name == "random-1m.bin")
            chunks.assign(16, 65536);
        else if (item.description.size > 0)
            chunks = {size_t(item.description.size)};
        EXPECT_EQ(item.chunkSizes, chunks) << name;
    }
    // The wire name a/b came back as the local name a:b.
    EXPECT_TRUE(std::filesystem::exists(receiver.topLevelPath(3) / "name:with:colons.txt"));
}

TEST(UploadReceiver, AComparisonSeesEveryKindOfDifference) {
    TemporaryFolder a, b;
    auto left = writeFixtureTree(a.path());
    auto right = writeFixtureTree(b.path());
    // The two trees are equal at first, so the differences found later come from the changes made
    // below.
    EXPECT_TRUE(compareTrees(left, right).empty());
    std::filesystem::permissions(right / "empty.txt", std::filesystem::perms(0600));
    // The link is removed and made anew because a symbolic link cannot be pointed elsewhere in
    // place.
    std::filesystem::remove(right / "relative-link");
    std::filesystem::create_symlink("elsewhere", right / "relative-link");
    writeFinderInfo(right / "nested", {});
    { std::ofstream(right / "extra.txt") << "x"; }
    // Replacing the link and adding a file changed the modification time of the root folder. It is
    // copied back from the left tree after those changes, or the root itself would be listed as
    // different.
    std::filesystem::last_write_time(right, std::filesystem::last_write_time(left));
    auto when = std::filesystem::last_write_time(left / "exact-64k.bin");
    std::filesystem::last_write_time(right / "exact-64k.bin", when + std::chrono::hours(1));
    struct stat st;
    // The expected text is built from the file's actual time, as the fixture's value is not
    // repeated here. The hour added above appears as 3600 seconds.
    ASSERT_EQ(lstat((left / "exact-64k.bin").c_str(), &st), 0);
    std::string seconds = std::to_string(st.st_mtim.tv_sec);
    std::string later = std::to_string(st.st_mtim.tv_sec + 3600);
    EXPECT_EQ(compareTrees(left, right),
              (std::vector<std::string>{
                  "empty.txt: mode 0600, expected 0644",
                  "exact-64k.bin: modified at " + later + ", expected " + seconds,
                  "extra.txt: missing from the expected tree", "nested: Finder information differs",
                  "relative-link: link to elsewhere, expected "
                  "nested/sibling.txt"}));
}

// One way to spoil a correct upload: the change receives the full message list and returns the
// altered one, and the fault is the exact text feed() must answer, empty for no fault. The name
// becomes part of the test name, so it must be letters, digits or underscores.
struct UploadFault {
    std::string name;
    std::function<std::vector<Bytes>(std::vector<Bytes>)> change;
    std::string fault;
};

std::ostream& operator<<(std::ostream& out, const UploadFault& c) {
    return out << c.name;
}

class UploadReceiverFaults : public testing::TestWithParam<UploadFault> {};

// A folder "top" holding "odd.bin" (100,000 bytes) and "sub" holding "x.txt".
TEST_P(UploadReceiverFaults, AreReportedAtTheirByte) {
    ServedTree tree;
    tree.directory("top", 0).file("odd.bin", 1, Bytes(100000, 'o'));
    tree.directory("sub", 1).file("x.txt", 2, text("x"));
    // The list has nine messages: 0 summary, 1 "top", 2 "odd.bin", 3 and 4 its data, 5 "sub", 6
    // "x.txt", 7 its data, 8 completion. The changes below rely on these positions, so altering
    // the tree means revisiting them.
    std::vector<Bytes> messages = GetParam().change(uploadMessages(5, tree));
    UploadReceiver receiver;
    receiver.begin(5, "/dst");
    EXPECT_EQ(feed(receiver, messages), GetParam().fault);
}

INSTANTIATE_TEST_SUITE_P(
    UploadReceiver, UploadReceiverFaults,
    testing::Values(
        UploadFault{"Correct", [](auto m) { return m; }, ""},
        UploadFault{"DescriptionBeforeSummary",
                    [](auto m) {
                        // The description of "top" becomes the first message, and the fault points
                        // at its subtype field, byte 8.
                        m.erase(m.begin());
                        return m;
                    },
                    "message 0: at offset 8: an item description before the summary"},
        UploadFault{"ChunksOfHalfTheFile",
                    [](auto m) {
                        // The two halves add up to the right 100,000 bytes, so what fails is the
                        // size of the first piece alone.
                        m[3] = fileDataMessage(5, Bytes(50000, 'o'));
                        m[4] = fileDataMessage(5, Bytes(50000, 'o'));
                        return m;
                    },
                    "message 3: at offset 14: file data of 50000 bytes for odd.bin, expected "
                    "65536 (100000 bytes left)"},
        UploadFault{"DataMissing",
                    [](auto m) {
                        // Drops the second piece of "odd.bin". The description of "sub" moves up
                        // to position 4 while 100,000 - 65,536 = 34,464 bytes are outstanding.
                        m.erase(m.begin() + 4);
                        return m;
                    },
                    "message 4: at offset 8: an item description while 34464 data bytes of "
                    "odd.bin are still due"},
        UploadFault{"DataWithoutFile",
                    [](auto m) {
                        // Placed between "top" and "odd.bin": a directory has been described, but
                        // no file yet.
                        m.insert(m.begin() + 2, fileDataMessage(5, text("x")));
                        return m;
                    },
                    "message 2: at offset 8: file data with no file awaiting data"},
        UploadFault{"NestingJump",
                    [](auto m) {
                        Description d =
                            makeDescription(kItemFile, "deep", 3, ServedTree::attributes(0100644));
                        // Inserted just before the completion, with "top" and "sub" still open.
                        // Level 2 would fit there; level 3 needs one more open directory. Offset
                        // 106 is the nesting field, 14 + 92.
                        m.insert(m.end() - 1, descriptionMessage(5, d));
                        return m;
                    },
                    "message 8: at offset 106: nesting level 3 of \"deep\" with 2 directories "
                    "open below the top-level item"},
        UploadFault{"SecondTopLevelItem",
                    [](auto m) {
                        Description d =
                            makeDescription(kItemFile, "two", 0, ServedTree::attributes(0100644));
                        // Level 0 belongs to the item that opens the upload, so a second one is
                        // refused even though the first is complete.
                        m.insert(m.end() - 1, descriptionMessage(5, d));
                        return m;
                    },
                    "message 8: at offset 106: nesting level 0 of \"two\" with 2 directories "
                    "open below the top-level item"},
        UploadFault{"MoreFilesThanAnnounced",
                    [](auto m) {
                        // The byte and directory counts are right and one file is announced
                        // instead of two. The fault comes at the second file's description,
                        // message 6, without waiting for the completion.
                        m[0] = summaryMessage(5, makeSummary(100001, 1, 2));
                        return m;
                    },
                    "message 6: at offset 14: more files than the summary announced"},
        UploadFault{"TotalDiffersFromSummary",
                    [](auto m) {
                        // One byte more than the real 100,000 + 1. Nothing contradicts this along
                        // the way, so it is noticed at the completion.
                        m[0] = summaryMessage(5, makeSummary(100002, 2, 2));
                        return m;
                    },
                    "message 8: at offset 8: completion after 2 files, 2 directories and "
                    "100001 bytes; the summary announced 2, 2 and 100002"},
        UploadFault{"CancelWithBody",
                    [](auto m) {
                        // The length of 9 covers the extra byte, so the header is consistent and
                        // the cancel is refused for its body, which starts at byte 14.
                        m.insert(m.begin() + 2, cat({fileTransferHeader(9, kCancel, 5), {0}}));
                        return m;
                    },
                    "message 2: at offset 14: cancel: 1 body bytes, expected none"},
        UploadFault{"MessageAfterCancel",
                    [](auto m) {
                        // The cancel is accepted and closes the upload. The description of
                        // "odd.bin" behind it is then refused at the number field, byte 10.
                        m.insert(m.begin() + 2, cancelMessage(5));
                        return m;
                    },
                    "message 3: at offset 10: message for transfer 5, not an open upload"},
        UploadFault{"ServerSubtype",
                    [](auto m) {
                        // A well-formed message with an open number, but of a kind the server
                        // sends, so the direction is what fails.
                        m.insert(m.begin() + 1, uploadProgressMessage(5, 0.5));
                        return m;
                    },
                    "message 1: at offset 8: subtype 300 is not one a client sends in an "
                    "upload"}),
    [](const auto& info) { return info.param.name; });

}  // namespace upload_receiver_tests
