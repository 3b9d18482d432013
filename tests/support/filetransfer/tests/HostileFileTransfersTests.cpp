// The hostile scripts send what their comments promise: served to a bare client, each case
// is checked at the bytes that make it hostile.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include "tests/support/filetransfer/HostileFileTransfers.h"
#include "tests/support/filetransfer/SyncFlushDeflater.h"
#include "tests/support/filetransfer/tests/ClientSide.h"

using namespace testsupport;
using namespace testsupport::filetransfer;
using namespace testsupport::filetransfer::hostile;

namespace {

// What one served download left behind: its messages in order, and the script's failure text,
// empty when it ran through.
struct Served {
    std::vector<Bytes> messages;
    std::string failure;
};

// Serves `tree` as download 1 of "/h" and collects the messages up to the completion.
Served serve(const ServedTree& tree, DownloadOptions options = {}) {
    ScriptedServer server;
    FileTransferScript script(server);
    script.expectDownloadRequests({"/h"}).serveDownload(TransferRef::download(0), tree, options);
    // Starting comes after the steps are queued, and the client then makes the one request that
    // the script waits for.
    server.start();
    RawClient client(server.port());
    client.send(downloadRequestMessage(1, "/h"));
    Served served;
    for (;;) {
        Bytes m = client.receiveMessage();
        // A message shorter than a header ends the collection, which also keeps the subtype read
        // below in range. The messages gathered so far are still returned.
        if (m.size() < kHeaderSize) break;
        served.messages.push_back(m);
        if (readBe16(m, 8) == kCompleted) break;
    }
    // The failure text is read after the script has finished. It is returned, not asserted, so a
    // caller decides whether to check it.
    server.waitFinished();
    served.failure = server.failure();
    return served;
}

// Keeps the original order, so positions in the result follow the order of sending. Messages must
// hold at least a header, as those from serve() do.
std::vector<Bytes> ofSubtype(const std::vector<Bytes>& messages, uint16_t subtype) {
    std::vector<Bytes> out;
    for (const auto& m : messages)
        if (readBe16(m, 8) == subtype) out.push_back(m);
    return out;
}

// "type nesting name" of each description, the name printed as it is sent.
std::vector<std::string> outline(const std::vector<Bytes>& messages) {
    std::vector<std::string> lines;
    for (const auto& m : ofSubtype(messages, kItemDescription)) {
        // Offsets are counted from the body at byte 14: type at 0, nesting at 92, name length at
        // 98, name from 104. A name of 7 bytes therefore lies in bytes 118 to 124 of the message.
        uint32_t length = readBe32(m, 14 + 98);
        std::string name(m.begin() + 14 + 104, m.begin() + 14 + 104 + length);
        // A zero byte becomes the character 0, so a name that contains one can be compared and
        // printed as ordinary text.
        std::replace(name.begin(), name.end(), '\0', '0');
        lines.push_back(std::to_string(m[14]) + " " + std::to_string(readBe16(m, 14 + 92)) + " " +
                        name);
    }
    return lines;
}

// Looks for the bytes at any position, since other messages may come before the part a case is
// about.
bool contains(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

}  // namespace

TEST(HostileFileTransfers, BadNamesAreSentAsTheyAre) {
    std::vector<std::string> labels;
    for (const auto& bad : badNames()) {
        // The label is paired with the size on the wire, so the list checked at the end pins both
        // the set of names and their lengths, including a name with a zero byte in it.
        labels.push_back(bad.label + " " + std::to_string(bad.wireName.size()));
        std::string shown(bad.wireName.begin(), bad.wireName.end());
        std::replace(shown.begin(), shown.end(), '\0', '0');
        // The bad name stands between two ordinary files; seeing the second one shows that the
        // script goes on after it.
        Served file = serve(badNameTree(bad.wireName));
        EXPECT_EQ(file.failure, "");
        EXPECT_EQ(outline(file.messages),
                  (std::vector<std::string>{"2 0 top", "1 1 before.txt", "1 1 " + shown,
                                            "1 1 after.txt"}));
        // With the flag set the bad name belongs to a directory. Its inner file is at level 2, and
        // the next item returns to level 1.
        Served folder = serve(badNameTree(bad.wireName, true));
        EXPECT_EQ(outline(folder.messages),
                  (std::vector<std::string>{"2 0 top", "1 1 before.txt", "2 1 " + shown,
                                            "1 2 inner.txt", "1 1 after.txt"}));
        EXPECT_EQ(outline(serve(badTopLevelName(bad.wireName)).messages),
                  std::vector<std::string>{"1 0 " + shown});
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"DotDot 2", "Dot 1", "Empty 0", "Nul 3",
                                                "Over255Bytes 256"}));
}

TEST(HostileFileTransfers, LinksFollowedByItemsOfTheSameName) {
    Served directory = serve(linkThenDirectory("/tmp/outside"));
    EXPECT_EQ(outline(directory.messages),
              (std::vector<std::string>{"2 0 top", "3 1 x", "2 1 x", "1 2 escaped.txt",
                                        "1 1 after.txt"}));
    // Index 1 is the link, right after the top folder. It has the same name and level as the
    // directory sent next.
    Bytes link = ofSubtype(directory.messages, kItemDescription)[1];
    // The target is the end of the message, with no terminator after its 12 bytes.
    EXPECT_EQ(Bytes(link.end() - 12, link.end()), text("/tmp/outside"));
    // The field at body offset 102 holds 11 here, one less than the 12 bytes of the target.
    EXPECT_EQ(readBe16(link, 14 + 102), 11);
    Served file = serve(linkThenFile("/tmp/victim"));
    EXPECT_EQ(outline(file.messages),
              (std::vector<std::string>{"2 0 top", "3 1 x", "1 1 x", "1 1 after.txt"}));
}

TEST(HostileFileTransfers, SetuidModesAreSent) {
    std::vector<unsigned> modes;
    for (const auto& m : ofSubtype(serve(setuidModes()).messages, kItemDescription))
        modes.push_back(readBe16(m, 14 + 94));
    // The octal values include the file type: 04 for a directory, 010 for a regular file. The
    // digit after it holds setuid (4), setgid (2) and sticky (1), so 043777 is a directory with
    // setgid, sticky and full permissions.
    EXPECT_EQ(modes, (std::vector<unsigned>{046755, 0104755, 0102755, 0106777, 043777, 0104644}));
}

TEST(HostileFileTransfers, AnnouncedSizesDifferFromTheData) {
    Served served = serve(sizeMismatch());
    EXPECT_EQ(served.failure, "");
    // Announced sizes, then the data bytes that follow each description.
    std::vector<std::string> seen;
    for (const auto& m : served.messages) {
        if (readBe16(m, 8) == kItemDescription)
            seen.push_back("size " + std::to_string(readBe64(m, 14 + 42)));
        if (readBe16(m, 8) == kFileData) seen.push_back("data " + std::to_string(readBe32(m, 14)));
    }
    // The first size is that of the folder. The files then cover less data than announced (600 of
    // 1000), more (20 of 10) and an exact match (5), which shows the stream continuing after both
    // mismatches.
    EXPECT_EQ(seen, (std::vector<std::string>{"size 0", "size 1000", "data 600", "size 10",
                                              "data 20", "size 5", "data 5"}));
    // The summary agrees with the descriptions, 0 + 1000 + 10 + 5 = 1015, although 625 bytes are
    // sent.
    EXPECT_EQ(readBe64(served.messages[0], 14 + 8), 1015u) << "total of the announced sizes";
}

TEST(HostileFileTransfers, BrokenZlibBreaksTheStreamAtItsFile) {
    Served served = serve(brokenZlib(), {.compressed = true});
    auto pieces = ofSubtype(served.messages, kCompressedFileData);
    ASSERT_EQ(pieces.size(), 2u);
    z_stream stream{};
    // One stream is used for both pieces, as a client would, so the second is read as a
    // continuation of the first and its error is not due to a missing zlib header.
    inflateInit(&stream);
    uint8_t out[256];
    for (size_t i = 0; i < 2; ++i) {
        stream.next_in = pieces[i].data() + 24;
        stream.avail_in = static_cast<uInt>(pieces[i].size() - 24);
        stream.next_out = out;
        stream.avail_out = sizeof out;
        int status = inflate(&stream, Z_SYNC_FLUSH);
        // The first piece must inflate cleanly; the data error has to appear at the second and not
        // earlier.
        EXPECT_EQ(status, i == 0 ? Z_OK : Z_DATA_ERROR) << "piece " << i;
        if (i == 0) {
            EXPECT_EQ(Bytes(out, out + (sizeof out - stream.avail_out)), text("fine\n"));
        }
    }
    inflateEnd(&stream);
    // The message header still states an ordinary length of 100, so the fault lies in the zlib
    // data and not in the announced size.
    EXPECT_EQ(readBe32(pieces[1], 16), 100u);
}

TEST(HostileFileTransfers, DeflateBombClaimsLittleAndInflatesToMuch) {
    const uint64_t size = 8ull << 20;
    Served served = serve(deflateBombTree(size), {.compressed = true});
    auto pieces = ofSubtype(served.messages, kCompressedFileData);
    ASSERT_EQ(pieces.size(), 1u);
    // The message and the description make the same small claim of 65,536 bytes, while the data
    // inflates to 8,388,608, which is 128 times as much.
    EXPECT_EQ(readBe32(pieces[0], 16), 65536u);
    EXPECT_EQ(readBe64(ofSubtype(served.messages, kItemDescription)[0], 14 + 42), 65536u);
    // One byte more than the expected size, so an output that is too long would change the length.
    // The result is judged by that length, not by the status of uncompress.
    Bytes out(size + 1);
    uLongf length = out.size();
    uncompress(out.data(), &length, pieces[0].data() + 24, pieces[0].size() - 24);
    EXPECT_EQ(length, size);
}

struct AbsurdCase {
    // Selects the steps that absurdLength adds to the script, and gives the case its label in test
    // names and output.
    AbsurdLength which;
    // The client's message that the case answers.
    Bytes request;
    // Bytes the server must send, and whether it then closes.
    Bytes expected;
    bool closes;
};

// Lets GoogleTest print a failing case by its label instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const AbsurdCase& c) {
    return out << label(c.which);
}

class AbsurdLengthScripts : public testing::TestWithParam<AbsurdCase> {};

TEST_P(AbsurdLengthScripts, AreSentAsDocumented) {
    const AbsurdCase& c = GetParam();
    ScriptedServer server;
    FileTransferScript script(server);
    // The first byte of the request decides which step must wait for it; anything that is not a
    // drag message is taken as a download request for "/h". The absurd answer is queued after that
    // step.
    if (c.request[0] == kClientDragoutBegin)
        script.expectDragoutBegin();
    else if (c.request[0] == kClientDraginBegin)
        script.expectDraginBegin();
    else
        script.expectDownloadRequests({"/h"});
    absurdLength(script, c.which);
    server.start();
    RawClient client(server.port());
    client.send(c.request);
    // A closing case ends with the end of the stream; the others send a few hundred bytes,
    // all written once the script has finished.
    Bytes all;
    // Draining the stream before waiting lets the server finish its large write. The other cases
    // have no end of stream to read to, so they stop after a quiet interval.
    if (c.closes) all = client.receiveAll();
    ASSERT_TRUE(server.waitFinished());
    if (!c.closes) all = client.receiveAll(100);
    EXPECT_EQ(server.failure(), "");
    EXPECT_TRUE(contains(all, c.expected));
    if (c.closes) {
        // A closing case must send a real amount of data behind the absurd length, so that a
        // reader has something to consume before the stream ends.
        EXPECT_GE(all.size(), 65536u);
    }
    // Here the lengths outside are ordinary and the absurd count is inside the compressed list, so
    // it shows only after inflating. The 16 bytes skipped are the drag header.
    if (c.which == AbsurdLength::DragoutListCounts) {
        Bytes list(64);
        uLongf length = list.size();
        uncompress(list.data(), &length, all.data() + 16, all.size() - 16);
        EXPECT_EQ(Bytes(list.begin(), list.begin() + 4), be32(0xFFFFFFFF));
    }
}

namespace {

// The largest value a 32-bit length or count can hold.
const uint32_t kAll = 0xFFFFFFFF;
// A well-formed drag-in message with handle 9; the upload request that answers it must carry the
// same handle.
Bytes draginBegin() {
    Bytes list = draginList({"file:///x"});
    Bytes compressed = deflateSyncFlushed(list);
    return cat({dragHeader(9, uint32_t(list.size()), uint32_t(compressed.size())), compressed});
}

}  // namespace

// In the DataLength case the outer length is honest: 28 is the 34-byte message less its first 6
// bytes, and just the inner data length is absurd, with 16 bytes behind it. In the cases marked
// true the expected bytes end in filler or stop at the header, and the connection closes after
// them.
INSTANTIATE_TEST_SUITE_P(
    HostileFileTransfers, AbsurdLengthScripts,
    testing::Values(
        AbsurdCase{AbsurdLength::MessageLength, downloadRequestMessage(1, "/h"),
                   cat({fileTransferHeader(kAll, kFileData, 1), be32(kAll - 4)}), true},
        AbsurdCase{AbsurdLength::NameLength, downloadRequestMessage(1, "/h"),
                   cat({be32(0xFFFFFFF0), be16(0), text("evil"), {0}}), false},
        AbsurdCase{AbsurdLength::DataLength, downloadRequestMessage(1, "/h"),
                   cat({fileTransferHeader(28, kFileData, 1), be32(kAll), Bytes(16, 'd')}), false},
        AbsurdCase{AbsurdLength::SummaryCounts, downloadRequestMessage(1, "/h"),
                   summaryMessage(1, {0, ~0ull, ~0ull, kAll, kAll, kAll}), false},
        AbsurdCase{AbsurdLength::CompressedLengths, downloadRequestMessage(1, "/h"),
                   cat({be16(0), be32(kAll), be32(kAll)}), false},
        AbsurdCase{AbsurdLength::DragoutLengths, dragoutBeginMessage(7),
                   cat({dragHeader(7, kAll, kAll), zeros(65536)}), true},
        AbsurdCase{AbsurdLength::DragoutInflatedLength, dragoutBeginMessage(7),
                   cat({{32, 0, 0, 0}, be32(7), be32(kAll)}), false},
        AbsurdCase{AbsurdLength::DragoutListCounts, dragoutBeginMessage(7),
                   cat({{32, 0, 0, 0}, be32(7), be32(36)}), false},
        AbsurdCase{AbsurdLength::UploadRequestPath, draginBegin(),
                   cat({{30, 0, 0, 0}, be32(9), be32(kAll), zeros(65536)}), true}),
    [](const auto& info) { return label(info.param.which); });
