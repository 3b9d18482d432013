// The bytes of every client message, laid out field by field from the protocol tables, and
// the decoders of the server's fixed parts and of drag information lists.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/RfbBytes.h"
#include "velmora/filetransfer/VncFileTransferMessages.h"

namespace vnc_file_transfer_messages_tests {

using namespace velmora;
using testsupport::be16;
using testsupport::be32;
using testsupport::be64;
using testsupport::Bytes;
using testsupport::cat;
using testsupport::text;
using testsupport::zeros;

namespace {

// Header: type 34, 0, u32 length after this field, u16 1, u16 subtype, u32 sequence number.
Bytes header(uint32_t lengthField, uint16_t subtype, uint32_t number) {
    // The length is written as given, so each test works it out: the 8 bytes that follow the field
    // in the header, plus the body. A message of 27 bytes carries 21, since the type, the zero
    // byte and the field itself are 6.
    return cat({{34, 0}, be32(lengthField), be16(1), be16(subtype), be32(number)});
}

// One section of a drag list: name, a zero word, the number of key and value pairs, the pairs,
// then the payload. Every string and the payload has its own u32 length in front and no
// terminator. The count of sections that opens an item is not written here; callers put it before
// the first section.
Bytes section(std::string_view name, const std::vector<std::pair<std::string, std::string>>& pairs,
              const Bytes& payload) {
    Bytes out =
        cat({be32(uint32_t(name.size())), text(name), be32(0), be32(uint32_t(pairs.size()))});
    for (const auto& [k, v] : pairs)
        out = cat({out, be32(uint32_t(k.size())), text(k), be32(uint32_t(v.size())), text(v)});
    return cat({out, be32(uint32_t(payload.size())), payload});
}

// Each time has four different bytes, so a field written in the wrong place or byte order cannot
// compare equal. The first and last of the 32 finder bytes are set to catch a copy that is shifted
// or cut short.
VncFileTransferAttributes sampleAttributes() {
    VncFileTransferAttributes a;
    a.creationTime = 0x01020304;
    a.modificationTime = 0x05060708;
    a.statusChangeTime = 0x090A0B0C;
    a.accessTime = 0x0D0E0F10;
    a.mode = 0100644;
    a.finderInfo[0] = 'T';
    a.finderInfo[31] = 0x7F;
    return a;
}

// The 104 fixed bytes of a description, offset by offset.
Bytes descriptionBody(uint8_t type, uint64_t size, uint32_t word88, uint16_t nesting,
                      uint32_t nameLength, uint16_t linkField) {
    // The size lands at offset 42, the four times at 52, 60, 68 and 76, word88 at 88, the nesting
    // at 92, the mode at 94, the name length at 98 and the link field at 102. The name and its
    // zero byte are not part of this body; the callers append them.
    const auto a = sampleAttributes();
    Bytes finder(a.finderInfo.begin(), a.finderInfo.end());
    return cat({{type, 0},
                finder,
                zeros(8),
                be64(size),
                zeros(2),
                be32(a.creationTime),
                zeros(4),
                be32(a.modificationTime),
                zeros(4),
                be32(a.statusChangeTime),
                zeros(4),
                be32(a.accessTime),
                zeros(8),
                be32(word88),
                be16(nesting),
                be16(a.mode),
                zeros(2),
                be32(nameLength),
                be16(linkField)});
}

}  // namespace

// 14 header bytes, a word, a u16, the path length, two path bytes and a closing zero make 27. The
// path length of 2 leaves out the closing zero, while the header's 21 includes it.
TEST(VncFileTransferMessages, DownloadRequestForTheTwoBytePathSlashAIs27Bytes) {
    Bytes want = cat({header(21, 1, 1), be32(1), be16(0), be32(2), text("/a"), {0}});
    EXPECT_EQ(VncFileTransferPathRequest(kVncFileTransferDownloadRequest, 1, "/a"), want);
    EXPECT_EQ(want.size(), 27u);
}

// Same layout as the download request, with 0 in place of 1 in the word after the header. Here 4 +
// 2 + 4 + 4 + 1 body bytes and the header's 8 give 23.
TEST(VncFileTransferMessages, UploadOfferCarriesZeroInItsFirstWord) {
    Bytes want = cat({header(23, 2, 7), be32(0), be16(0), be32(4), text("/dst"), {0}});
    EXPECT_EQ(VncFileTransferPathRequest(kVncFileTransferUploadOffer, 7, "/dst"), want);
}

// With no body, the length field is 8: the u16 1, the subtype and the sequence number.
TEST(VncFileTransferMessages, BareHeadersAre14Bytes) {
    EXPECT_EQ(VncFileTransferHeader(kVncFileTransferCancel, 9),
              (Bytes{34, 0, 0, 0, 0, 8, 0, 1, 0, 5, 0, 0, 0, 9}));
    EXPECT_EQ(VncFileTransferHeader(kVncFileTransferCompleted, 0x01020304),
              (Bytes{34, 0, 0, 0, 0, 8, 0, 1, 0, 104, 1, 2, 3, 4}));
}

// The body is 52 bytes: two words, two u64 and seven words. With the header's 8 that gives a
// length of 60, and 66 bytes in all.
TEST(VncFileTransferMessages, SummaryRepeatsTheByteTotalAndTheFileCount) {
    Bytes want = cat({header(60, 100, 3), be32(0), be32(0), be64(100000), be64(100000), be32(0),
                      be32(2), be32(0), be32(2), be32(0), be32(1), be32(0)});
    EXPECT_EQ(VncFileTransferSummaryMessage(3, 100000, 2, 1), want);
    EXPECT_EQ(want.size(), 66u);
}

// The length is 113 plus the name: 8 header bytes, the 104 fixed bytes and the closing zero. With
// the 6 bytes before that count the whole message is 119 plus the name, so 122 for this one.
TEST(VncFileTransferMessages, FileDescriptionSendsColonsAsSlashes) {
    Bytes want =
        cat({header(3 + 113, 101, 4), descriptionBody(1, 5, 0, 2, 3, 0), text("x/y"), {0}});
    auto got = VncFileTransferDescriptionMessage(4, kVncFileTransferItemFile, "x:y", 2, 5,
                                                 sampleAttributes());
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.size(), 3u + 119u);
}

// The caller passes a size of 99, yet 0 is expected on the wire: a directory's size argument is
// dropped.
TEST(VncFileTransferMessages, DirectoryDescriptionHasNoSizeAndWord16) {
    Bytes want = cat({header(1 + 113, 101, 4), descriptionBody(2, 0, 16, 0, 1, 0), text("d"), {0}});
    EXPECT_EQ(VncFileTransferDescriptionMessage(4, kVncFileTransferItemDirectory, "d", 0, 99,
                                                sampleAttributes()),
              want);
}

// The target "../t" has 4 bytes, all of them counted in the header's length, but the link field
// holds 3. No zero byte follows the target, unlike the name before it.
TEST(VncFileTransferMessages, LinkTargetFollowsTheNameWithItsLengthMinusOne) {
    Bytes want = cat({header(1 + 113 + 4, 101, 4),
                      descriptionBody(3, 0, 16, 1, 1, 3),
                      text("l"),
                      {0},
                      text("../t")});
    EXPECT_EQ(VncFileTransferDescriptionMessage(4, kVncFileTransferItemSymbolicLink, "l", 1, 0,
                                                sampleAttributes(), "../t"),
              want);
}

// The head ends with the data length, and the file's bytes are to follow it. The header's length
// already counts them: 65536 + 8 + 4.
TEST(VncFileTransferMessages, FileDataHeadIs18Bytes) {
    EXPECT_EQ(VncFileTransferFileDataHead(5, 65536),
              cat({header(65536 + 12, 102, 5), be32(65536)}));
}

TEST(VncFileTransferMessages, DragMessages) {
    EXPECT_EQ(VncDragoutBeginMessage(0x01020304), (Bytes{14, 0, 0, 0, 1, 2, 3, 4}));
    EXPECT_EQ(VncDraginBeginHeader(0x0A0B0C0D, 176, 90),
              cat({{32, 0, 0, 0}, be32(0x0A0B0C0D), be32(176), be32(90)}));
    auto url = VncFileURL::fileURLWithPath("/a");
    // One item is a section count of 1 and a "public.file-url" section whose single pair marks it
    // as "furl"; the URL text is the payload.
    Bytes want = cat({be32(1), be32(15), text("public.file-url"), be32(0), be32(1), be32(16),
                      text("com.apple.ostype"), be32(4), text("furl"), be32(9), text("file:///a")});
    EXPECT_EQ(VncDraginList({url}), want);
}

// An item costs 63 bytes besides its URL: 4 for the section count, 23 for the name, its length and
// the zero word, 4 for the pair count, 28 for the pair and 4 for the payload length. Two items are
// 126, and 20 + 30 more give 176.
TEST(VncFileTransferMessages, DraginListOfUrlsOf20And30BytesHolds176Bytes) {
    auto a = VncFileURL::fileURLWithPath("/0123456789ab");            // 7 + 13 = 20
    auto b = VncFileURL::fileURLWithPath("/0123456789abcdefghijkl");  // 7 + 23 = 30
    ASSERT_EQ(a.absoluteString().size(), 20u);
    ASSERT_EQ(b.absoluteString().size(), 30u);
    EXPECT_EQ(VncDraginList({a, b}).size(), 176u);
}

TEST(VncFileTransferMessages, NamesSwapSlashAndColon) {
    EXPECT_EQ(VncFileTransferLocalName("a/b"), "a:b");
    EXPECT_EQ(VncFileTransferWireName("x:y"), "x/y");
}

// 2082844800 is the number of seconds from 1904 to 1970. Adding it to -3000000000 stays below zero
// and gives 0; adding it to 3000000000 gives 5082844800, which is past 32 bits and gives the
// maximum.
TEST(VncFileTransferMessages, TimesCountFrom1904AndClampTo32Bits) {
    EXPECT_EQ(VncFileTransferTimeFromUnix(0), 2082844800u);
    EXPECT_EQ(VncFileTransferTimeFromUnix(-3000000000LL), 0u);
    EXPECT_EQ(VncFileTransferTimeFromUnix(3000000000LL), UINT32_MAX);
    EXPECT_EQ(VncUnixTimeFromFileTransferTime(2082844800u), 0);
}

TEST(VncFileTransferMessages, SummaryAndDescriptionDecodeFieldByField) {
    // Every field holds its own position, 1 to 11, so a decoder that reads one word too early or
    // too late returns a neighbour's number. The decoder gets the body alone, without the 14
    // header bytes.
    Bytes summary = cat({be32(1), be32(2), be64(3), be64(4), be32(5), be32(6), be32(7), be32(8),
                         be32(9), be32(10), be32(11)});
    auto s = VncFileTransferSummaryBody::decode(summary.data());
    EXPECT_EQ(s.oneOrZero, 1u);
    EXPECT_EQ(s.zeroA, 2u);
    EXPECT_EQ(s.totalBytes, 3u);
    EXPECT_EQ(s.totalBytesOnDisk, 4u);
    EXPECT_EQ(s.files, 6u);
    EXPECT_EQ(s.filesAgain, 8u);
    EXPECT_EQ(s.directories, 10u);
    EXPECT_EQ(s.zeroF, 11u);

    // The name length says 12 though no name follows: decoding the fixed part must not read past
    // its 104 bytes.
    Bytes body = descriptionBody(3, 77, 16, 9, 12, 3);
    auto d = VncFileTransferDescriptionBody::decode(body.data());
    EXPECT_EQ(d.type, 3);
    EXPECT_EQ(d.size, 77u);
    EXPECT_EQ(d.nestingLevel, 9);
    EXPECT_EQ(d.nameLength, 12u);
    EXPECT_EQ(d.linkTargetField, 3);
    EXPECT_EQ(d.word88, 16u);
    EXPECT_EQ(d.attributes(), sampleAttributes());
}

TEST(VncFileURL, PathsArePercentEncodedAndDecoded) {
    // The path holds a literal "%d", so the percent sign itself has to become %25 or decoding
    // would not give the path back. The colon stays as it is, and the two UTF-8 bytes are escaped
    // one by one.
    auto url = VncFileURL::fileURLWithPath("/tmp/a b#c%d:\xC3\xA9");
    EXPECT_EQ(url.absoluteString(), "file:///tmp/a%20b%23c%25d:%C3%A9");
    EXPECT_EQ(VncFileURL::URLWithString(url.absoluteString())->path(), url.path());
    EXPECT_EQ(VncFileURL::URLWithString("file://localhost/x")->path(), "/x");
    EXPECT_EQ(url.lastPathComponent(), "a b#c%d:\xC3\xA9");
    // In turn: another scheme, a foreign host, an escaped zero byte, an escape cut short, a query,
    // no path and no scheme. An empty host and "localhost" are the ones accepted above.
    for (const char* bad : {"http://h/x", "file://other/x", "file:///a%00b", "file:///a%2",
                            "file:///a?q", "file:", "x"})
        EXPECT_FALSE(VncFileURL::URLWithString(bad)) << bad;
}

TEST(VncDragInfoList, FileUrlsAndTheLastImageAreTaken) {
    // Four items of 3, 2, 1 and 1 sections, with no count of items in front: the list goes on
    // until its bytes are used up. The text that is no URL adds nothing, and the second image
    // replaces the first.
    Bytes list = cat(
        {be32(3), section("public.file-url", {{"com.apple.ostype", "furl"}}, text("file:///a/b")),
         section("com.apple.finder.node", {}, text("node")),
         section("com.apple.remotedesktop.dragimage-png", {}, {1, 2, 3}), be32(2),
         section("public.file-url", {}, text("file:///c%20d")),
         section("com.apple.remotedesktop.dragimage-png", {}, {9}), be32(1),
         section("public.file-url", {}, text("not a url")), be32(1),
         section("something.else", {{"k", "v"}}, text("payload"))});
    auto info = VncDecodeDragInfoList(list);
    ASSERT_EQ(info.urls.size(), 2u);
    EXPECT_EQ(info.urls[0].path(), "/a/b");
    EXPECT_EQ(info.urls[1].path(), "/c d");
    EXPECT_EQ(info.image, (Bytes{9}));
}

TEST(VncDragInfoList, HostileCountsAndLengthsEndWithTheBytes) {
    // Four billion sections, pairs and a payload longer than the list: the walk ends with the
    // bytes, at once.
    Bytes list = cat({be32(0xFFFFFFFF), be32(15), text("public.file-url"), be32(0),
                      be32(0xFFFFFFFF), be32(0xFFFFFFF0), text("k")});
    // The clock matters because the result alone would not tell: a loop that ran through all the
    // announced counts would also end with no URLs, only far later.
    auto start = std::chrono::steady_clock::now();
    auto info = VncDecodeDragInfoList(list);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(info.urls.empty());

    // An image longer than what is left: a new item starts after the length field.
    Bytes image =
        cat({be32(1), be32(37), text("com.apple.remotedesktop.dragimage-png"), be32(0), be32(0),
             be32(1000), be32(1), section("public.file-url", {}, text("file:///after"))});
    auto after = VncDecodeDragInfoList(image);
    ASSERT_EQ(after.urls.size(), 1u);
    EXPECT_EQ(after.urls[0].path(), "/after");
    // The image announced as 1000 bytes is dropped, not kept in a shortened form.
    EXPECT_FALSE(after.image);

    // Three bytes are too few even for the first section count.
    EXPECT_TRUE(VncDecodeDragInfoList(Bytes{0, 0, 1}).urls.empty());
}

}  // namespace vnc_file_transfer_messages_tests
