// The bytes of Apple's file-transfer extension of RFB, client side: message and subtype
// numbers, builders of every client message, and the decoders of the fixed parts of the
// server's messages and of a drag information list. Integers are big-endian.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora/filetransfer/VncFileTransferAttributes.h"
#include "velmora/filetransfer/VncFileURL.h"

namespace velmora {

inline constexpr uint8_t kVncClientMessageAppleDragoutBegin = 14;
inline constexpr uint8_t kVncClientMessageAppleDraginBegin = 32;
inline constexpr uint8_t kVncClientMessageAppleFileTransfer = 34;

enum VncFileTransferSubtype : uint16_t {
    kVncFileTransferDownloadRequest = 1,
    kVncFileTransferUploadOffer = 2,
    kVncFileTransferCancel = 5,
    kVncFileTransferSummary = 100,
    kVncFileTransferItemDescription = 101,
    kVncFileTransferFileData = 102,
    kVncFileTransferCompressedFileData = 103,
    kVncFileTransferCompleted = 104,
    kVncFileTransferUploadCompleted = 200,
    kVncFileTransferUploadProgress = 300,
};

enum VncFileTransferItemType : uint8_t {
    kVncFileTransferItemFile = 1,
    kVncFileTransferItemDirectory = 2,
    kVncFileTransferItemSymbolicLink = 3,
};

inline constexpr size_t kVncFileTransferHeaderLength = 14;
// The header's length field counts the bytes after it: 8 for a header without body.
inline constexpr uint32_t kVncFileTransferHeaderLengthField = 8;
inline constexpr size_t kVncFileTransferSummaryLength = 52;
inline constexpr size_t kVncFileTransferDescriptionLength = 104;
inline constexpr size_t kVncFileTransferFileDataHeadLength = 18;
inline constexpr size_t kVncDragHeaderLength = 16;
inline constexpr size_t kVncDragoutBeginLength = 8;
inline constexpr size_t kVncUploadRequestHeaderLength = 12;
// The fixed bytes of one drag-in list item before its URL's length and bytes.
inline constexpr size_t kVncDraginFileHeaderLength = 59;
inline constexpr uint32_t kVncDescriptionWordForDirectoriesAndLinks = 16;

// Client messages -------------------------------------------------------------------------

// The bare 14-byte header (cancel, completion), or the header of a message whose body of
// `bodyLength` bytes follows.
std::vector<uint8_t> VncFileTransferHeader(uint16_t subtype, uint32_t sequenceNumber,
                                           uint32_t bodyLength = 0);
// Download request (subtype 1) or upload offer (subtype 2) for `path`.
std::vector<uint8_t> VncFileTransferPathRequest(uint16_t subtype, uint32_t sequenceNumber,
                                                const std::string& path);
std::vector<uint8_t> VncFileTransferSummaryMessage(uint32_t sequenceNumber, uint64_t totalBytes,
                                                   uint32_t files, uint32_t directories);
// An item description; `name` is the local name (":" goes out as "/"). A link's target
// must hold 1 to 65,536 bytes.
std::vector<uint8_t> VncFileTransferDescriptionMessage(uint32_t sequenceNumber, uint8_t type,
                                                       const std::string& name,
                                                       uint16_t nestingLevel, uint64_t size,
                                                       const VncFileTransferAttributes& attributes,
                                                       const std::string& linkTarget = {});
// The 18 bytes before a chunk of file data.
std::vector<uint8_t> VncFileTransferFileDataHead(uint32_t sequenceNumber, uint32_t chunkLength);
std::vector<uint8_t> VncDragoutBeginMessage(uint32_t handle);
// The drag-in list before compression: one item per URL.
std::vector<uint8_t> VncDraginList(const std::vector<VncFileURL>& urls);
std::vector<uint8_t> VncDraginBeginHeader(uint32_t handle, uint32_t inflatedLength,
                                          uint32_t compressedLength);

// Names cross the wire with "/" where the local file system has ":".
std::string VncFileTransferLocalName(std::string wireName);
std::string VncFileTransferWireName(std::string localName);

// Server messages -------------------------------------------------------------------------

struct VncFileTransferSummaryBody {
    uint32_t oneOrZero = 0;
    uint32_t zeroA = 0;
    uint64_t totalBytes = 0;
    uint64_t totalBytesOnDisk = 0;
    uint32_t zeroC = 0;
    uint32_t files = 0;
    uint32_t zeroD = 0;
    uint32_t filesAgain = 0;
    uint32_t zeroE = 0;
    uint32_t directories = 0;
    uint32_t zeroF = 0;

    static VncFileTransferSummaryBody decode(const uint8_t* body52);
};

struct VncFileTransferDescriptionBody {
    uint8_t type = 0;
    uint8_t zeroA = 0;
    std::array<uint8_t, 32> finderInfo{};
    uint64_t zeroB = 0;
    uint64_t size = 0;
    uint16_t zeroC = 0;
    uint32_t creationTime = 0;
    uint32_t zeroD = 0;
    uint32_t modificationTime = 0;
    uint32_t zeroE = 0;
    uint32_t statusChangeTime = 0;
    uint32_t zeroF = 0;
    uint32_t accessTime = 0;
    uint64_t zeroG = 0;
    uint32_t word88 = 0;
    uint16_t nestingLevel = 0;
    uint16_t mode = 0;
    uint16_t zeroH = 0;
    uint32_t nameLength = 0;
    // A link's target length minus one.
    uint16_t linkTargetField = 0;

    static VncFileTransferDescriptionBody decode(const uint8_t* body104);
    VncFileTransferAttributes attributes() const;
};

// What a drag-out answer's list names: the file URLs and the last drag image.
struct VncDragInfo {
    std::vector<VncFileURL> urls;
    std::optional<std::vector<uint8_t>> image;
};

// Walks an inflated drag information list. Lengths that run past the end are clipped, and
// the walk ends when the bytes do, so a list costs at most one step per four bytes.
// Anomalies are logged.
VncDragInfo VncDecodeDragInfoList(std::span<const uint8_t> list);

}  // namespace velmora
