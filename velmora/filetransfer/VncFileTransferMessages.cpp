#include "velmora/filetransfer/VncFileTransferMessages.h"

#include <algorithm>
#include <cstring>

#include "velmora/wire/VncLog.h"
#include "velmora/wire/VncProtocol.h"

namespace velmora {

namespace {

constexpr char kFileUrlSection[] = "public.file-url";
constexpr char kFinderNodeSection[] = "com.apple.finder.node";
constexpr char kDragImageSection[] = "com.apple.remotedesktop.dragimage-png";
constexpr char kOsTypeKey[] = "com.apple.ostype";
constexpr char kFileUrlOsType[] = "furl";

std::string replaced(std::string text, char from, char to) {
    std::replace(text.begin(), text.end(), from, to);
    return text;
}

// Reads a drag information list front to back; past the end every u32 reads as 0 and every
// field as empty.
class ListCursor {
  public:
    explicit ListCursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    size_t remaining() const { return bytes_.size() - at_; }
    bool atEnd() const { return remaining() == 0; }
    uint32_t u32() {
        if (remaining() < 4) {
            at_ = bytes_.size();
            return 0;
        }
        uint32_t v = vncReadU32(bytes_.data() + at_);
        at_ += 4;
        return v;
    }
    std::span<const uint8_t> field(uint32_t length) {
        size_t n = std::min<size_t>(length, remaining());
        auto out = bytes_.subspan(at_, n);
        at_ += n;
        return out;
    }
    std::string text(uint32_t length) {
        auto f = field(length);
        return std::string(f.begin(), f.end());
    }
    std::string lengthAndText() { return text(u32()); }

  private:
    std::span<const uint8_t> bytes_;
    size_t at_ = 0;
};

}  // namespace

// Client messages -------------------------------------------------------------------------

std::vector<uint8_t> VncFileTransferHeader(uint16_t subtype, uint32_t sequenceNumber,
                                           uint32_t bodyLength) {
    VncMessageBuilder m;
    m.u8(kVncClientMessageAppleFileTransfer).u8(0);
    m.u32(kVncFileTransferHeaderLengthField + bodyLength).u16(1).u16(subtype).u32(sequenceNumber);
    return m.take();
}

std::vector<uint8_t> VncFileTransferPathRequest(uint16_t subtype, uint32_t sequenceNumber,
                                                const std::string& path) {
    const uint32_t pathLength = static_cast<uint32_t>(path.size());
    VncMessageBuilder m;
    m.bytes(VncFileTransferHeader(subtype, sequenceNumber, 10 + pathLength + 1));
    m.u32(subtype == kVncFileTransferDownloadRequest ? 1 : 0).u16(0).u32(pathLength);
    m.text(path).u8(0);
    return m.take();
}

std::vector<uint8_t> VncFileTransferSummaryMessage(uint32_t sequenceNumber, uint64_t totalBytes,
                                                   uint32_t files, uint32_t directories) {
    VncMessageBuilder m;
    m.bytes(VncFileTransferHeader(kVncFileTransferSummary, sequenceNumber,
                                  kVncFileTransferSummaryLength));
    m.u32(0).u32(0).u64(totalBytes).u64(totalBytes);
    m.u32(0).u32(files).u32(0).u32(files).u32(0).u32(directories).u32(0);
    return m.take();
}

std::vector<uint8_t> VncFileTransferDescriptionMessage(uint32_t sequenceNumber, uint8_t type,
                                                       const std::string& name,
                                                       uint16_t nestingLevel, uint64_t size,
                                                       const VncFileTransferAttributes& attributes,
                                                       const std::string& linkTarget) {
    const bool isLink = type == kVncFileTransferItemSymbolicLink;
    const std::string wireName = VncFileTransferWireName(name);
    const uint32_t nameLength = static_cast<uint32_t>(wireName.size());
    const uint32_t targetLength = isLink ? static_cast<uint32_t>(linkTarget.size()) : 0;
    VncMessageBuilder m;
    m.bytes(VncFileTransferHeader(
        kVncFileTransferItemDescription, sequenceNumber,
        uint32_t(kVncFileTransferDescriptionLength) + nameLength + 1 + targetLength));
    m.u8(type).u8(0).bytes(attributes.finderInfo).zeros(8);
    m.u64(type == kVncFileTransferItemFile ? size : 0).u16(0);
    m.u32(attributes.creationTime).u32(0);
    m.u32(attributes.modificationTime).u32(0);
    m.u32(attributes.statusChangeTime).u32(0);
    m.u32(attributes.accessTime).zeros(8);
    m.u32(type == kVncFileTransferItemFile ? 0 : kVncDescriptionWordForDirectoriesAndLinks);
    m.u16(nestingLevel).u16(attributes.mode).u16(0).u32(nameLength);
    m.u16(isLink && targetLength > 0 ? static_cast<uint16_t>(targetLength - 1) : 0);
    m.text(wireName).u8(0);
    if (isLink) m.text(linkTarget);
    return m.take();
}

std::vector<uint8_t> VncFileTransferFileDataHead(uint32_t sequenceNumber, uint32_t chunkLength) {
    VncMessageBuilder m;
    m.bytes(VncFileTransferHeader(kVncFileTransferFileData, sequenceNumber, 4 + chunkLength));
    m.u32(chunkLength);
    return m.take();
}

std::vector<uint8_t> VncDragoutBeginMessage(uint32_t handle) {
    VncMessageBuilder m;
    m.u8(kVncClientMessageAppleDragoutBegin).zeros(3).u32(handle);
    return m.take();
}

std::vector<uint8_t> VncDraginList(const std::vector<VncFileURL>& urls) {
    VncMessageBuilder m;
    for (const auto& url : urls) {
        const std::string absolute = url.absoluteString();
        m.u32(1);
        m.u32(sizeof kFileUrlSection - 1).text(kFileUrlSection);
        m.u32(0).u32(1);
        m.u32(sizeof kOsTypeKey - 1).text(kOsTypeKey);
        m.u32(sizeof kFileUrlOsType - 1).text(kFileUrlOsType);
        m.u32(static_cast<uint32_t>(absolute.size())).text(absolute);
    }
    return m.take();
}

std::vector<uint8_t> VncDraginBeginHeader(uint32_t handle, uint32_t inflatedLength,
                                          uint32_t compressedLength) {
    VncMessageBuilder m;
    m.u8(kVncClientMessageAppleDraginBegin).zeros(3).u32(handle);
    m.u32(inflatedLength).u32(compressedLength);
    return m.take();
}

std::string VncFileTransferLocalName(std::string wireName) {
    return replaced(std::move(wireName), '/', ':');
}

std::string VncFileTransferWireName(std::string localName) {
    return replaced(std::move(localName), ':', '/');
}

// Server messages -------------------------------------------------------------------------

VncFileTransferSummaryBody VncFileTransferSummaryBody::decode(const uint8_t* b) {
    VncFileTransferSummaryBody s;
    s.oneOrZero = vncReadU32(b);
    s.zeroA = vncReadU32(b + 4);
    s.totalBytes = vncReadU64(b + 8);
    s.totalBytesOnDisk = vncReadU64(b + 16);
    s.zeroC = vncReadU32(b + 24);
    s.files = vncReadU32(b + 28);
    s.zeroD = vncReadU32(b + 32);
    s.filesAgain = vncReadU32(b + 36);
    s.zeroE = vncReadU32(b + 40);
    s.directories = vncReadU32(b + 44);
    s.zeroF = vncReadU32(b + 48);
    return s;
}

VncFileTransferDescriptionBody VncFileTransferDescriptionBody::decode(const uint8_t* b) {
    VncFileTransferDescriptionBody d;
    d.type = b[0];
    d.zeroA = b[1];
    std::memcpy(d.finderInfo.data(), b + 2, 32);
    d.zeroB = vncReadU64(b + 34);
    d.size = vncReadU64(b + 42);
    d.zeroC = vncReadU16(b + 50);
    d.creationTime = vncReadU32(b + 52);
    d.zeroD = vncReadU32(b + 56);
    d.modificationTime = vncReadU32(b + 60);
    d.zeroE = vncReadU32(b + 64);
    d.statusChangeTime = vncReadU32(b + 68);
    d.zeroF = vncReadU32(b + 72);
    d.accessTime = vncReadU32(b + 76);
    d.zeroG = vncReadU64(b + 80);
    d.word88 = vncReadU32(b + 88);
    d.nestingLevel = vncReadU16(b + 92);
    d.mode = vncReadU16(b + 94);
    d.zeroH = vncReadU16(b + 96);
    d.nameLength = vncReadU32(b + 98);
    d.linkTargetField = vncReadU16(b + 102);
    return d;
}

VncFileTransferAttributes VncFileTransferDescriptionBody::attributes() const {
    VncFileTransferAttributes a;
    a.creationTime = creationTime;
    a.modificationTime = modificationTime;
    a.statusChangeTime = statusChangeTime;
    a.accessTime = accessTime;
    a.mode = mode;
    a.finderInfo = finderInfo;
    return a;
}

VncDragInfo VncDecodeDragInfoList(std::span<const uint8_t> list) {
    VncDragInfo info;
    ListCursor c(list);
    while (!c.atEnd()) {
        if (c.remaining() < 4) {
            VncLog(4, "dragout response data: %zu trailing bytes where a section count is due",
                   c.remaining());
            break;
        }
        const uint32_t sections = c.u32();
        if (sections < 1 || sections > 3)
            VncLog(4, "Unusual number of drag information sections, usually 1-3, got %u", sections);
        for (uint32_t s = 0; s < sections && !c.atEnd(); ++s) {
            const std::string name = c.lengthAndText();
            if (uint32_t zero = c.u32(); zero != 0)
                VncLog(4, "Unexpected values for word in dragout response data: got %u; expected 0",
                       zero);
            const uint32_t pairs = c.u32();
            if (name != kFileUrlSection && name != kFinderNodeSection && name != kDragImageSection)
                VncLog(4, "Unexpected file draginfo section: '%s'", name.c_str());
            for (uint32_t p = 0; p < pairs && !c.atEnd(); ++p) {
                const std::string key = c.lengthAndText();
                const std::string value = c.lengthAndText();
                if (name == kFileUrlSection && key == kOsTypeKey) {
                    if (value != kFileUrlOsType)
                        VncLog(4,
                               "dragout response data: expected the string \"furl\" got %s for "
                               "com.apple.ostype in public.file-url section",
                               value.c_str());
                } else {
                    VncLog(4,
                           "dragout response data: unexpected key-value pair '%s': '%s' in %s "
                           "section",
                           key.c_str(), value.c_str(), name.c_str());
                }
            }
            const uint32_t payloadLength = c.u32();
            if (name == kDragImageSection) {
                if (payloadLength > c.remaining()) {
                    VncLog(4,
                           "Unexpected end of dragout response data - %zu bytes remain, %u bytes "
                           "indicated for drag image",
                           c.remaining(), payloadLength);
                    break;  // a new item starts after the length field
                }
                auto image = c.field(payloadLength);
                info.image = std::vector<uint8_t>(image.begin(), image.end());
                continue;
            }
            const std::string payload = c.text(payloadLength);
            if (name == kFileUrlSection) {
                if (auto url = VncFileURL::URLWithString(payload))
                    info.urls.push_back(*url);
                else
                    VncLog(4, "dragout response data: expected a valid file URL, got string %s",
                           payload.c_str());
            } else if (name != kFinderNodeSection) {
                VncLog(4, "file draginfo section '%s' data: '%s'", name.c_str(), payload.c_str());
            }
        }
    }
    return info;
}

}  // namespace velmora
