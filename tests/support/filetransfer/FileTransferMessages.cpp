/*
 * Encodes file-transfer messages into byte strings and converts the times, names and numbers they
 * carry. The encoders for message 34 go through fileTransferHeader and pass it a length that
 * counts everything after the first 6 bytes. So a bare header announces 8, and each body adds its
 * own size to that. Drag and upload-request messages have no such field and are laid out by hand.
 */
#include "tests/support/filetransfer/FileTransferMessages.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace testsupport::filetransfer {

// Works in 64 bits before clamping: Unix time 0 becomes 2082844800, a time before 1904 becomes 0,
// and one past the u32 range becomes 4294967295.
uint32_t secondsSince1904(int64_t unixSeconds) {
    int64_t seconds = unixSeconds + kSecondsFrom1904To1970;
    return static_cast<uint32_t>(
        std::clamp<int64_t>(seconds, 0, std::numeric_limits<uint32_t>::max()));
}

// "a:b" becomes "a/b". A "/" already present is left alone, so localName would turn it into ":"
// and not restore it.
std::string wireName(std::string_view localName) {
    std::string name(localName);
    std::replace(name.begin(), name.end(), ':', '/');
    return name;
}

std::string localName(std::string_view wireName) {
    std::string name(wireName);
    std::replace(name.begin(), name.end(), '/', ':');
    return name;
}

Summary makeSummary(uint64_t totalBytes, uint32_t files, uint32_t directories) {
    return {0, totalBytes, totalBytes, files, files, directories};
}

Description makeDescription(uint8_t type, std::string_view wireName, uint16_t nesting,
                            const Attributes& attributes, uint64_t size,
                            std::string_view linkTarget) {
    Description d;
    d.type = type;
    d.size = size;
    d.nesting = nesting;
    d.attributes = attributes;
    d.name = text(wireName);
    d.linkTarget = text(linkTarget);
    d.word88 = type == kItemFile ? 0 : 16;
    return d;
}

Bytes fileTransferHeader(uint32_t length, uint16_t subtype, uint32_t sequence, uint16_t alwaysOne) {
    return cat(
        {{kFileTransferMessage, 0}, be32(length), be16(alwaysOne), be16(subtype), be32(sequence)});
}

namespace {

Bytes pathRequest(uint32_t sequence, uint16_t subtype, uint32_t flag, std::string_view path) {
    auto length = static_cast<uint32_t>(path.size());
    // 19 is the 8 header bytes after the length field, flag (4), zero (2), path length (4) and the
    // NUL (1). The path length field leaves the NUL out.
    return cat({fileTransferHeader(length + 19, subtype, sequence),
                be32(flag),
                be16(0),
                be32(length),
                text(path),
                {0}});
}

}  // namespace

Bytes downloadRequestMessage(uint32_t sequence, std::string_view path) {
    return pathRequest(sequence, kDownloadRequest, 1, path);
}

Bytes uploadOfferMessage(uint32_t sequence, std::string_view path) {
    return pathRequest(sequence, kUploadOffer, 0, path);
}

Bytes cancelMessage(uint32_t sequence) {
    return fileTransferHeader(8, kCancel, sequence);
}

Bytes completedMessage(uint32_t sequence) {
    return fileTransferHeader(8, kCompleted, sequence);
}

Bytes summaryMessage(uint32_t sequence, const Summary& s) {
    // The fields and zero words add up to the 52 bytes of kSummaryBodySize; a change here must
    // keep that sum, because the header announces the constant and not the real size.
    return cat({fileTransferHeader(8 + kSummaryBodySize, kSummary, sequence), be32(s.oneOrZero),
                be32(0), be64(s.totalBytes), be64(s.bytesOnDisk), be32(0), be32(s.files), be32(0),
                be32(s.filesAgain), be32(0), be32(s.directories), be32(0)});
}

Bytes descriptionMessage(uint32_t sequence, const Description& d) {
    const Attributes& a = d.attributes;
    auto nameLength = static_cast<uint32_t>(d.name.size());
    auto targetLength = static_cast<uint32_t>(d.linkTarget.size());
    // The wire field holds the target length minus one, so a 9-byte target is sent as 8. The check
    // for an empty target prevents a wrap to 65535.
    uint16_t targetField = d.type == kItemSymbolicLink && targetLength > 0
                               ? static_cast<uint16_t>(targetLength - 1)
                               : 0;
    Bytes finderInfo(a.finderInfo.begin(), a.finderInfo.end());
    // Offsets such as 88, 98 and 102 count from the start of this body, not of the message: word88
    // follows 88 bytes, the name length 98, and the name starts at 104. The two overrides change
    // the announced numbers while the real name and target bytes still follow.
    Bytes body = cat({{d.type, 0},
                      finderInfo,
                      zeros(8),
                      be64(d.size),
                      zeros(2),
                      be32(a.creation),
                      zeros(4),
                      be32(a.modification),
                      zeros(4),
                      be32(a.statusChange),
                      zeros(4),
                      be32(a.access),
                      zeros(8),
                      be32(d.word88),
                      be16(d.nesting),
                      be16(a.mode),
                      zeros(2),
                      be32(d.nameLengthField.value_or(nameLength)),
                      be16(d.targetField.value_or(targetField)),
                      d.name,
                      {0},
                      d.linkTarget});
    return cat(
        {fileTransferHeader(static_cast<uint32_t>(8 + body.size()), kItemDescription, sequence),
         body});
}

Bytes fileDataMessage(uint32_t sequence, const Bytes& data) {
    auto length = static_cast<uint32_t>(data.size());
    // 12 is 8 header bytes plus the u32 data length.
    return cat({fileTransferHeader(length + 12, kFileData, sequence), be32(length), data});
}

Bytes compressedFileDataMessage(uint32_t sequence, uint32_t inflatedLength, const Bytes& compressed,
                                uint16_t unread) {
    auto length = static_cast<uint32_t>(compressed.size());
    // 18 is 8 header bytes, the unread u16 and two u32 lengths; inflatedLength is taken as given
    // and not checked against the data.
    return cat({fileTransferHeader(length + 18, kCompressedFileData, sequence), be16(unread),
                be32(inflatedLength), be32(length), compressed});
}

Bytes uploadCompletedMessage(uint32_t sequence, const Bytes& body) {
    return cat(
        {fileTransferHeader(static_cast<uint32_t>(8 + body.size()), kUploadCompleted, sequence),
         body});
}

Bytes uploadProgressMessage(uint32_t sequence, double fraction) {
    // The double's bit pattern is sent as an integer, so 1.0 goes out as 3F F0 and six zero bytes.
    return cat({fileTransferHeader(16, kUploadProgress, sequence),
                be64(std::bit_cast<uint64_t>(fraction))});
}

Bytes dragoutBeginMessage(uint32_t handle) {
    return cat({{kClientDragoutBegin, 0, 0, 0}, be32(handle)});
}

Bytes dragHeader(uint32_t handle, uint32_t inflatedLength, uint32_t compressedLength) {
    // Serves both directions because the client's and the server's message type are the same
    // number, 32.
    return cat({{kServerDragoutInfoResponse, 0, 0, 0},
                be32(handle),
                be32(inflatedLength),
                be32(compressedLength)});
}

Bytes uploadRequestMessage(uint32_t handle, std::string_view path) {
    return cat({{kServerUploadRequest, 0, 0, 0},
                be32(handle),
                be32(static_cast<uint32_t>(path.size())),
                text(path)});
}

uint64_t readBe64(const Bytes& bytes, size_t at) {
    // The high word is widened before the shift; shifting a 32-bit value by 32 would be undefined.
    return static_cast<uint64_t>(readBe32(bytes, at)) << 32 | readBe32(bytes, at + 4);
}

double readBeDouble(const Bytes& bytes, size_t at) {
    return std::bit_cast<double>(readBe64(bytes, at));
}

}  // namespace testsupport::filetransfer
