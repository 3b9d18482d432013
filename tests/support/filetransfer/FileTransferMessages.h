// The bytes of Apple's file-transfer extension of RFB, as a fake server writes and reads
// them: message types and subtypes, the records carried, and one encoder per message (both
// directions, so tests can also build what a correct client must send). Written from the
// protocol tables, independently of the client. Big-endian throughout; file times are
// seconds since 1904-01-01 00:00:00 UTC.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/RfbBytes.h"

namespace testsupport::filetransfer {

// Message types.
constexpr uint8_t kClientDragoutBegin = 14;
constexpr uint8_t kClientDraginBegin = 32;
constexpr uint8_t kServerUploadRequest = 30;
constexpr uint8_t kServerDragoutInfoResponse = 32;
constexpr uint8_t kFileTransferMessage = 34;  // both directions

// Subtypes of message 34.
constexpr uint16_t kDownloadRequest = 1;
constexpr uint16_t kUploadOffer = 2;
constexpr uint16_t kCancel = 5;
constexpr uint16_t kSummary = 100;
constexpr uint16_t kItemDescription = 101;
constexpr uint16_t kFileData = 102;
constexpr uint16_t kCompressedFileData = 103;
constexpr uint16_t kCompleted = 104;
constexpr uint16_t kUploadCompleted = 200;
constexpr uint16_t kUploadProgress = 300;

// Item types of a description.
constexpr uint8_t kItemFile = 1;
constexpr uint8_t kItemDirectory = 2;
constexpr uint8_t kItemSymbolicLink = 3;

constexpr size_t kHeaderSize = 14;
constexpr size_t kSummaryBodySize = 52;
constexpr size_t kDescriptionFixedSize = 104;
constexpr size_t kDragHeaderSize = 16;
constexpr size_t kUploadRequestHeaderSize = 12;
// The client sends file data in pieces of this size, the last one shorter.
constexpr size_t kUploadChunkSize = 65536;

// Feature bits of the Apple ServerInit block: 29, 31 and 49 for drag-out and downloads,
// 29, 31 and 33 for drag-in.
constexpr uint64_t kDragoutFeatureBits = (1ull << 29) | (1ull << 31) | (1ull << 49);
constexpr uint64_t kDraginFeatureBits = (1ull << 29) | (1ull << 31) | (1ull << 33);
constexpr uint64_t kFileTransferFeatureBits = kDragoutFeatureBits | kDraginFeatureBits;

constexpr int64_t kSecondsFrom1904To1970 = 2082844800;
// Unix seconds as a 1904-based u32, clamped to its range.
uint32_t secondsSince1904(int64_t unixSeconds);

// Names cross the wire with "/" where the file system has ":".
std::string wireName(std::string_view localName);
std::string localName(std::string_view wireName);

struct Summary {
    uint32_t oneOrZero = 0;  // the "1 or 0 field"; a client sends 0
    uint64_t totalBytes = 0;
    uint64_t bytesOnDisk = 0;
    uint32_t files = 0;  // symbolic links count as files
    uint32_t filesAgain = 0;
    uint32_t directories = 0;
};
// A summary with both byte fields and both file fields equal, as a client sends it.
Summary makeSummary(uint64_t totalBytes, uint32_t files, uint32_t directories);

struct Attributes {
    uint32_t creation = 0;
    uint32_t modification = 0;
    uint32_t statusChange = 0;
    uint32_t access = 0;
    uint16_t mode = 0;  // st_mode's 16 bits, file-type bits included
    std::array<uint8_t, 32> finderInfo{};
};

struct Description {
    uint8_t type = kItemFile;
    uint64_t size = 0;  // announced file size; 0 for directories and links
    uint16_t nesting = 0;
    Attributes attributes;
    Bytes name;           // wire form, without the NUL
    Bytes linkTarget;     // links only, sent after the name's NUL without a NUL of its own
    uint32_t word88 = 0;  // 0 for files, 16 for directories and links
    // Field overrides for hostile descriptions: the name length at 98, the target field at 102.
    std::optional<uint32_t> nameLengthField;
    std::optional<uint16_t> targetField;
};
// A description with the word at 88 set as for its type.
Description makeDescription(uint8_t type, std::string_view wireName, uint16_t nesting,
                            const Attributes& attributes, uint64_t size = 0,
                            std::string_view linkTarget = {});

// Message 34's 14-byte header; `length` counts the bytes after the length field.
Bytes fileTransferHeader(uint32_t length, uint16_t subtype, uint32_t sequence,
                         uint16_t alwaysOne = 1);
// Requests (client): subtype 1 with the download flag 1, subtype 2 with 0.
Bytes downloadRequestMessage(uint32_t sequence, std::string_view path);
Bytes uploadOfferMessage(uint32_t sequence, std::string_view path);
// Bare headers: cancel (5, client), completed (104, both).
Bytes cancelMessage(uint32_t sequence);
Bytes completedMessage(uint32_t sequence);
Bytes summaryMessage(uint32_t sequence, const Summary& summary);
Bytes descriptionMessage(uint32_t sequence, const Description& description);
Bytes fileDataMessage(uint32_t sequence, const Bytes& data);
// Server 103: the unread u16, the inflated length, the compressed length, the bytes.
Bytes compressedFileDataMessage(uint32_t sequence, uint32_t inflatedLength, const Bytes& compressed,
                                uint16_t unread = 0);
// Server 200 with its 5 zero bytes (another body for hostile cases).
Bytes uploadCompletedMessage(uint32_t sequence, const Bytes& body = zeros(5));
// Server 300: the fraction as a big-endian IEEE-754 double.
Bytes uploadProgressMessage(uint32_t sequence, double fraction);

// Client 14.
Bytes dragoutBeginMessage(uint32_t handle);
// The 16-byte head of client 32 (drag-in begin) and server 32 (drag-out info response).
Bytes dragHeader(uint32_t handle, uint32_t inflatedLength, uint32_t compressedLength);
// Server 30.
Bytes uploadRequestMessage(uint32_t handle, std::string_view path);

double readBeDouble(const Bytes& bytes, size_t at);
uint64_t readBe64(const Bytes& bytes, size_t at);

}  // namespace testsupport::filetransfer
