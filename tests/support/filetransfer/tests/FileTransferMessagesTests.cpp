// Every encoder against bytes worked out by hand from the message tables, and the strict
// readers of client messages against the same bytes and against single wrong bytes.
#include <gtest/gtest.h>

#include "tests/support/filetransfer/ClientMessageCheck.h"
#include "tests/support/filetransfer/DragInfoList.h"
#include "tests/support/filetransfer/FileTransferMessages.h"

using namespace testsupport;
using namespace testsupport::filetransfer;

namespace {

// Takes head by value and returns the longer copy, so calls can be nested and the shared constants
// stay unchanged.
Bytes withTail(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The four times differ only in their last digit, so an encoder that swaps two of them produces
// different bytes. The mode 0100644 is 0x81a4 on the wire, and eight of the Finder information
// bytes are filled.
Attributes fileAttributes() {
    Attributes a;
    a.creation = 0xC0000001;
    a.modification = 0xC0000002;
    a.statusChange = 0xC0000003;
    a.access = 0xC0000004;
    a.mode = 0100644;
    const char* info = "TEXTttxt";
    std::copy(info, info + 8, a.finderInfo.begin());
    return a;
}

// The fixed 104 bytes of a description, offset by offset.
Bytes descriptionBody(uint8_t type, const Bytes& finderInfo32, const Bytes& size8,
                      const Bytes& times16, const Bytes& word88, const Bytes& nesting2,
                      const Bytes& mode2, const Bytes& nameLength4, const Bytes& target2) {
    // Offsets here count from the start of the body; in the whole message each lies 14 bytes
    // later, after the header, so the nesting level at 92 is found at 106.
    Bytes b = {type, 0x00};                                                 // 0, 1
    b = withTail(b, finderInfo32);                                          // 2
    b = withTail(b, Bytes(8, 0));                                           // 34 zero_b
    b = withTail(b, size8);                                                 // 42
    b = withTail(b, {0, 0});                                                // 50 zero_c
    // times16 holds four 4-byte times back to back; they are split up here because on the wire
    // each is followed by zeros, which puts them at 52, 60, 68 and 76.
    b = withTail(b, {times16[0], times16[1], times16[2], times16[3]});      // 52 creation
    b = withTail(b, {0, 0, 0, 0});                                          // 56 zero_d
    b = withTail(b, {times16[4], times16[5], times16[6], times16[7]});      // 60 modification
    b = withTail(b, {0, 0, 0, 0});                                          // 64 zero_e
    b = withTail(b, {times16[8], times16[9], times16[10], times16[11]});    // 68 status change
    b = withTail(b, {0, 0, 0, 0});                                          // 72 zero_f
    b = withTail(b, {times16[12], times16[13], times16[14], times16[15]});  // 76 access
    b = withTail(b, Bytes(8, 0));                                           // 80 zero_g
    b = withTail(b, word88);                                                // 88
    b = withTail(b, nesting2);                                              // 92
    b = withTail(b, mode2);                                                 // 94
    b = withTail(b, {0, 0});                                                // 96 zero_h
    b = withTail(b, nameLength4);                                           // 98
    b = withTail(b, target2);                                               // 102
    // Catches an argument of the wrong length, which would shift every later field: a nesting
    // level given as three bytes would make 105.
    EXPECT_EQ(b.size(), 104u);
    return b;
}

// The same four values as in fileAttributes, big-endian and in wire order: creation, modification,
// status change, access.
const Bytes kTimes = {0xc0, 0, 0, 1, 0xc0, 0, 0, 2, 0xc0, 0, 0, 3, 0xc0, 0, 0, 4};
// Eight set bytes and 24 zeros fill the 32-byte field.
const Bytes kFinderInfo = withTail({'T', 'E', 'X', 'T', 't', 't', 'x', 't'}, Bytes(24, 0));

// A file "a:b" (sent as a/b) of 5 bytes at nesting level 1, transfer 9.
const Bytes kFileDescription = withTail(
    withTail({0x22, 0x00, 0x00, 0x00, 0x00, 0x74, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x00, 0x09},
             descriptionBody(1, kFinderInfo, {0, 0, 0, 0, 0, 0, 0, 5}, kTimes, {0, 0, 0, 0}, {0, 1},
                             {0x81, 0xa4}, {0, 0, 0, 3}, {0, 0})),
    {'a', '/', 'b', 0x00});

// A directory "d" at level 0, mode 040755, transfer 9.
const Bytes kDirectoryDescription = withTail(
    withTail({0x22, 0x00, 0x00, 0x00, 0x00, 0x72, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x00, 0x09},
             descriptionBody(2, Bytes(32, 0), Bytes(8, 0), Bytes(16, 0), {0, 0, 0, 0x10}, {0, 0},
                             {0x41, 0xed}, {0, 0, 0, 1}, {0, 0})),
    {'d', 0x00});

// A link "l" to "../t" at level 2, transfer 9: the target field is 3, the 4 target bytes
// follow the name's NUL.
const Bytes kLinkDescription = withTail(
    withTail({0x22, 0x00, 0x00, 0x00, 0x00, 0x76, 0x00, 0x01, 0x00, 0x65, 0x00, 0x00, 0x00, 0x09},
             descriptionBody(3, Bytes(32, 0), Bytes(8, 0), Bytes(16, 0), {0, 0, 0, 0x10}, {0, 2},
                             {0xa1, 0xff}, {0, 0, 0, 1}, {0, 3})),
    {'l', 0x00, '.', '.', '/', 't'});

}  // namespace

TEST(FileTransferMessages, DownloadRequestForTwoBytePathIs27Bytes) {
    // The length field leaves out the first six bytes: 0x15 is 21, and 21 + 6 = 27. The path
    // length 2 counts "/a" without its closing NUL.
    const Bytes expected = {0x22, 0x00, 0x00, 0x00, 0x00, 0x15, 0x00, 0x01, 0x00,
                            0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x2f, 0x61, 0x00};
    EXPECT_EQ(downloadRequestMessage(1, "/a"), expected);
    uint16_t subtype;
    uint32_t sequence;
    std::string path;
    // The readers get the handwritten bytes, not the encoder's output, so a mistake shared by
    // encoder and reader still shows.
    EXPECT_FALSE(readClientHeader(expected, subtype, sequence).failed());
    EXPECT_EQ(subtype, kDownloadRequest);
    EXPECT_EQ(sequence, 1u);
    EXPECT_FALSE(readPathRequest(expected, kDownloadRequest, path).failed());
    EXPECT_EQ(path, "/a");
}

TEST(FileTransferMessages, UploadOfferCarriesFlagZero) {
    // Here the length is 0x17, so 23 + 6 = 29 bytes. The four bytes after the sequence number are
    // zero, where the download request has 1.
    const Bytes expected = {0x22, 0x00, 0x00, 0x00, 0x00, 0x17, 0x00, 0x01, 0x00, 0x02,
                            0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x04, 0x2f, 0x64, 0x73, 0x74, 0x00};
    EXPECT_EQ(uploadOfferMessage(7, "/dst"), expected);
    std::string path;
    // The subtype argument decides which flag the reader demands: 0 for this offer, 1 for a
    // download request.
    EXPECT_FALSE(readPathRequest(expected, kUploadOffer, path).failed());
    EXPECT_EQ(path, "/dst");
}

TEST(FileTransferMessages, BareHeadersAre14Bytes) {
    // Four different bytes in the sequence number pin down the byte order; a number such as 1
    // would not show whether the middle bytes are swapped. The length is 8, the header's 14 bytes
    // less the first six.
    EXPECT_EQ(cancelMessage(0x01020304), (Bytes{0x22, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01,
                                                0x00, 0x05, 0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(completedMessage(2), (Bytes{0x22, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x00,
                                          0x68, 0x00, 0x00, 0x00, 0x02}));
}

TEST(FileTransferMessages, SummaryIs66Bytes) {
    // 0x3c is 60, and with the six leading bytes the message has 66. The total 100,000 is 0x186a0
    // and stands in both 8-byte fields.
    const Bytes expected = {0x22, 0x00, 0x00, 0x00, 0x00, 0x3c, 0x00, 0x01, 0x00,
                            0x64, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00,  // 1 or 0 field
                            0x00, 0x00, 0x00, 0x00,                                // zero_a
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x86, 0xa0,  // total data bytes
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x86, 0xa0,  // total bytes on disk
                            0x00, 0x00, 0x00, 0x00,                          // zero_c
                            0x00, 0x00, 0x00, 0x04,                          // files
                            0x00, 0x00, 0x00, 0x00,                          // zero_d
                            0x00, 0x00, 0x00, 0x04,                          // files again
                            0x00, 0x00, 0x00, 0x00,                          // zero_e
                            0x00, 0x00, 0x00, 0x02,                          // directories
                            0x00, 0x00, 0x00, 0x00};                         // zero_f
    ASSERT_EQ(expected.size(), 66u);
    // Unequal counts, 4 files and 2 directories, make a swap of the two visible in the bytes.
    EXPECT_EQ(summaryMessage(3, makeSummary(100000, 4, 2)), expected);
    Summary read;
    EXPECT_FALSE(readSummary(expected, read).failed());
    EXPECT_EQ(read.totalBytes, 100000u);
    EXPECT_EQ(read.files, 4u);
    EXPECT_EQ(read.directories, 2u);
}

TEST(FileTransferMessages, DescriptionsOfFileDirectoryAndLink) {
    // 119 is the 14-byte header, the 104 fixed bytes and the name's NUL; the name a/b adds 3. The
    // length field is therefore 122 - 6 = 116, or 0x74.
    ASSERT_EQ(kFileDescription.size(), 3u + 119);
    EXPECT_EQ(
        descriptionMessage(9, makeDescription(kItemFile, wireName("a:b"), 1, fileAttributes(), 5)),
        kFileDescription);
    // Only the mode is set, so the times and Finder information are expected as zeros; 040755 is
    // 0x41ed.
    Attributes directory;
    directory.mode = 040755;
    EXPECT_EQ(descriptionMessage(9, makeDescription(kItemDirectory, "d", 0, directory)),
              kDirectoryDescription);
    Attributes link;
    link.mode = 0120777;
    // The target field is one less than the target's length, 3 for the four bytes of "../t". The
    // message has 14 + 104 + 2 + 4 = 124 bytes, which gives the length field 0x76.
    EXPECT_EQ(descriptionMessage(9, makeDescription(kItemSymbolicLink, "l", 2, link, 0, "../t")),
              kLinkDescription);

    Description read;
    // Asserted rather than expected, because the checks below are meaningless if reading failed.
    ASSERT_FALSE(readDescription(kFileDescription, read).failed());
    EXPECT_EQ(localName(std::string(read.name.begin(), read.name.end())), "a:b");
    EXPECT_EQ(read.size, 5u);
    EXPECT_EQ(read.nesting, 1);
    EXPECT_EQ(read.attributes.modification, 0xC0000002u);
    EXPECT_EQ(read.attributes.finderInfo[7], 't');
    // The same object is filled again, so each read has to replace what the one before left in the
    // fields checked here.
    ASSERT_FALSE(readDescription(kLinkDescription, read).failed());
    EXPECT_EQ(read.linkTarget, text("../t"));
    ASSERT_FALSE(readDescription(kDirectoryDescription, read).failed());
    // The word at 88 depends on the item's type: 16 for the directory and the link, 0 for the
    // file.
    EXPECT_EQ(read.word88, 16u);
}

TEST(FileTransferMessages, FileDataAndCompressedFileData) {
    // 14 header bytes, a 4-byte data length and 3 data bytes make 21, so the length field is 0x0f.
    // Unlike names and paths, the data has no closing NUL.
    const Bytes data = {0x22, 0x00, 0x00, 0x00, 0x00, 0x0f, 0x00, 0x01, 0x00, 0x66, 0x00,
                        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x78, 0x79, 0x7a};
    EXPECT_EQ(fileDataMessage(1, text("xyz")), data);
    Bytes read;
    EXPECT_FALSE(readFileData(data, read).failed());
    EXPECT_EQ(read, text("xyz"));

    // Two sizes are sent: 5 as passed by the caller and 3 for the bytes that follow. The encoder
    // puts those bytes in as given, so they need not be real compressed data.
    const Bytes compressed = {0x22, 0x00, 0x00, 0x00, 0x00, 0x15, 0x00, 0x01, 0x00,
                              0x67, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                              0x00, 0x05, 0x00, 0x00, 0x00, 0x03, 0xaa, 0xbb, 0xcc};
    EXPECT_EQ(compressedFileDataMessage(1, 5, {0xaa, 0xbb, 0xcc}), compressed);
}

TEST(FileTransferMessages, UploadCompletedAndProgress) {
    // Five zero bytes follow the header, making 19 in all and a length field of 13.
    EXPECT_EQ(uploadCompletedMessage(4),
              (Bytes{0x22, 0x00, 0x00, 0x00, 0x00, 0x0d, 0x00, 0x01, 0x00, 0xc8, 0x00, 0x00, 0x00,
                     0x04, 0x00, 0x00, 0x00, 0x00, 0x00}));
    // The fraction travels as a big-endian IEEE 754 double: 0.5 has the exponent bits 0x3fe and an
    // empty mantissa, hence 3f e0 and six zeros.
    EXPECT_EQ(uploadProgressMessage(4, 0.5),
              (Bytes{0x22, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x01, 0x01, 0x2c, 0x00,
                     0x00, 0x00, 0x04, 0x3f, 0xe0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

TEST(FileTransferMessages, DragMessagesAndUploadRequest) {
    // The drag messages have a layout of their own: the type byte is followed by three zeros, and
    // there is no length, subtype or sequence number as in the transfer messages.
    const Bytes begin = {0x0e, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(dragoutBeginMessage(0x11223344), begin);
    uint32_t handle = 0;
    EXPECT_FALSE(readDragoutBegin(begin, handle).failed());
    EXPECT_EQ(handle, 0x11223344u);
    EXPECT_EQ(dragHeader(5, 0x40, 0x10), (Bytes{0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05,
                                                0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x10}));
    // The path length is 2 and the message ends with the path itself; no NUL follows, unlike in
    // the download request and the upload offer.
    EXPECT_EQ(uploadRequestMessage(9, "/x"), (Bytes{0x1e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09,
                                                    0x00, 0x00, 0x00, 0x02, 0x2f, 0x78}));
}

TEST(FileTransferMessages, DragInformationLists) {
    // The first word is the number of sections in the item, and the second is the length of the
    // type name that follows, 15 for "public.file-url".
    Bytes header = {0, 0, 0, 1, 0, 0, 0, 15};
    header = withTail(header, text("public.file-url"));
    header = withTail(header, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 16});
    header = withTail(header, text("com.apple.ostype"));
    header = withTail(header, {0, 0, 0, 4, 'f', 'u', 'r', 'l'});
    // 8 + 15 + 12 + 16 + 8 = 59 bytes come before the URL's own length.
    ASSERT_EQ(header.size(), 59u);
    EXPECT_EQ(draginFileHeader(), header);
    EXPECT_EQ(encodeDragInfoList({fileUrlItem("file:///a")}),
              withTail(header, withTail({0, 0, 0, 9}, text("file:///a"))));
    // Two URLs of 20 and 30 bytes: 176 bytes.
    std::vector<std::string> urls = {std::string(20, 'u'), std::string(30, 'v')};
    // Each URL costs 59 + 4 bytes besides its text, so the list has 2 * 63 + 20 + 30 = 176. The
    // different lengths would expose a parser that assumes items of equal size.
    Bytes list = draginList(urls);
    EXPECT_EQ(list.size(), 176u);
    std::vector<std::string> read;
    size_t at = 0;
    // An empty string means the list was parsed; otherwise the comparison prints the returned
    // text.
    EXPECT_EQ(parseDraginList(list, read, at), "");
    EXPECT_EQ(read, urls);

    Bytes image = {0x89, 'P', 'N', 'G'};
    Bytes withImage = encodeDragInfoList({{fileUrlSection("file:///b"), dragImageSection(image)}});
    // 37 is the length of the image section's type name below; the name is followed by two zero
    // words, the image length 4 and the image bytes.
    Bytes imageSection = {0, 0, 0, 37};
    imageSection = withTail(imageSection, text("com.apple.remotedesktop.dragimage-png"));
    imageSection =
        withTail(imageSection, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0x89, 'P', 'N', 'G'});
    // Leaves out the header's first four bytes, the section count 1, and puts 2 there, since this
    // item has a URL and an image.
    Bytes first = withTail({0, 0, 0, 2}, Bytes(header.begin() + 4, header.end()));
    EXPECT_EQ(withImage,
              withTail(withTail(first, withTail({0, 0, 0, 9}, text("file:///b"))), imageSection));
}

TEST(FileTransferMessages, TimesAndNames) {
    // The Unix epoch lies 2,082,844,800 seconds after the start of 1904, so time 0 maps to exactly
    // that.
    EXPECT_EQ(secondsSince1904(0), 2082844800u);
    // Times outside the unsigned 32-bit range are clamped, not wrapped: -3,000,000,000 would give
    // -917,155,200 and becomes 0, while 3,000,000,000 would give 5,082,844,800 and becomes
    // 0xFFFFFFFF.
    EXPECT_EQ(secondsSince1904(-3000000000), 0u);
    EXPECT_EQ(secondsSince1904(3000000000), 0xFFFFFFFFu);
    // Two colons check that every one is replaced, not just the first.
    EXPECT_EQ(wireName("x:y:z"), "x/y/z");
    EXPECT_EQ(localName("a/b"), "a:b");
}

// One wrong byte in a client message: the reader names the field and its offset.
struct WrongByte {
    std::string name;
    Bytes message;
    // Counts from the start of the whole message, header included, which is why the description
    // cases write 14 + the offset in the body.
    size_t offset;
    uint8_t value;
    // The complete text expected from describeFault. Its offset is where the field starts, which
    // can be before the byte that was changed.
    std::string fault;
};

// GoogleTest prints a failing parameter with this operator, so the report shows the case's name
// instead of a dump of its bytes.
std::ostream& operator<<(std::ostream& out, const WrongByte& c) {
    return out << c.name;
}

class ClientMessageFaults : public testing::TestWithParam<WrongByte> {};

TEST_P(ClientMessageFaults, NameTheFieldAndItsOffset) {
    const WrongByte& c = GetParam();
    // The parameter is const, so the byte is changed in a copy.
    Bytes m = c.message;
    m[c.offset] = c.value;
    Fault fault;
    uint16_t subtype = 0;
    uint32_t sequence = 0;
    // The header is read first, and a fault there is kept as the result. Otherwise the subtype it
    // delivered selects the body's reader, so a changed byte in the body is reported by the same
    // reader that handles the intact message.
    fault = readClientHeader(m, subtype, sequence);
    if (!fault.failed()) {
        Summary summary;
        Description description;
        std::string path;
        Bytes data;
        // Subtypes not listed leave the fault empty, so a case with a bare-header message has to
        // go wrong in the header itself.
        switch (subtype) {
            case kSummary:
                fault = readSummary(m, summary);
                break;
            case kItemDescription:
                fault = readDescription(m, description);
                break;
            case kDownloadRequest:
            case kUploadOffer:
                fault = readPathRequest(m, subtype, path);
                break;
            case kFileData:
                fault = readFileData(m, data);
                break;
        }
    }
    // The 1000 stands for the message's position in the stream and is added to the fault's offset,
    // so a fault in the header byte at 1 reads "at offset 1001".
    EXPECT_EQ(describeFault({1000, m}, fault), c.fault);
}

// Expected offsets are 1000 + 14 + the field's place in the body. For DescriptionZeroG, byte 85 is
// changed but the 8-byte field starts at 80, hence 1094; a 1 in its third byte from the end reads
// as 65536. For LinkTargetField, a target field of 2 announces three target bytes, which with the
// one-byte name and its NUL need 5 where 6 are present. The lambda at the end names each test
// after its case, so names must be unique and valid as identifiers.
INSTANTIATE_TEST_SUITE_P(
    FileTransferMessages, ClientMessageFaults,
    testing::Values(
        WrongByte{"HeaderByteOne", completedMessage(1), 1, 7,
                  "at offset 1001: header byte 1: expected 0, got 7 (0x7)"},
        WrongByte{"AlwaysOne", completedMessage(1), 7, 2,
                  "at offset 1006: header always-1 field: expected 1, got 2 (0x2)"},
        WrongByte{"HeaderLength", completedMessage(1), 5, 9,
                  "at offset 1002: header length: expected 8, got 9 (0x9)"},
        WrongByte{"DownloadFlag", downloadRequestMessage(1, "/a"), 17, 0,
                  "at offset 1014: download request flag: expected 1, got 0 (0x0)"},
        WrongByte{"SummaryOneOrZero", summaryMessage(1, makeSummary(5, 1, 0)), 17, 1,
                  "at offset 1014: summary \"1 or 0 field\": expected 0, got 1 (0x1)"},
        WrongByte{"SummaryZeroA", summaryMessage(1, makeSummary(5, 1, 0)), 21, 1,
                  "at offset 1018: summary zero_a: expected 0, got 1 (0x1)"},
        WrongByte{"SummaryOnDisk", summaryMessage(1, makeSummary(5, 1, 0)), 37, 6,
                  "at offset 1030: summary bytes on disk (the total again): expected 5, got 6 "
                  "(0x6)"},
        WrongByte{"SummaryFilesAgain", summaryMessage(1, makeSummary(5, 1, 0)), 53, 2,
                  "at offset 1050: summary second file count: expected 1, got 2 (0x2)"},
        WrongByte{"DescriptionZeroG", kFileDescription, 14 + 85, 1,
                  "at offset 1094: description zero_g: expected 0, got 65536 (0x10000)"},
        WrongByte{"DescriptionWord88", kDirectoryDescription, 14 + 91, 0,
                  "at offset 1102: description word at 88: expected 16, got 0 (0x0)"},
        WrongByte{"DescriptionModeType", kFileDescription, 14 + 94, 0x41,
                  "at offset 1108: description mode 0x41a4 of a file lacks S_IFREG"},
        WrongByte{"DescriptionNameLength", kFileDescription, 14 + 101, 4,
                  "at offset 1112: description name length 4 need 5 bytes after the fixed "
                  "part, the message has 4"},
        WrongByte{"DescriptionNoNul", kFileDescription, 14 + 107, 'x',
                  "at offset 1121: NUL after the description name: expected 0, got 120 (0x78)"},
        WrongByte{"DescriptionColon", kFileDescription, 14 + 105, ':',
                  "at offset 1119: \":\" in a name on the wire (a local \":\" goes out as \"/\")"},
        WrongByte{"LinkTargetField", kLinkDescription, 14 + 103, 2,
                  "at offset 1112: description name length 1 and target field 2 need 5 bytes "
                  "after the fixed part, the message has 6"},
        WrongByte{"DataLength", fileDataMessage(1, text("xyz")), 17, 4,
                  "at offset 1014: file data length: expected 3, got 4 (0x4)"}),
    [](const auto& info) { return info.param.name; });
