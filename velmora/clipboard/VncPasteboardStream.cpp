#include "velmora/clipboard/VncPasteboardStream.h"

#include <algorithm>
#include <limits>

#include "velmora/wire/VncProtocol.h"
#include "velmora/wire/VncText.h"
#include "velmora/zlib/VncZlibOutputStream.h"

namespace velmora {

namespace {

constexpr uint64_t kMaxField = std::numeric_limits<uint32_t>::max();

// Length of the UTF-8 sequence starting at `s` when it is well-formed, else 0.
size_t sequenceLength(std::span<const uint8_t> s) {
    for (size_t n = 1; n <= std::min<size_t>(4, s.size()); ++n)
        if (VncIsValidUtf8(s.first(n))) return n;
    return 0;
}

std::string lossyUtf8(std::span<const uint8_t> bytes) {
    if (VncIsValidUtf8(bytes)) return std::string(bytes.begin(), bytes.end());
    std::string out;
    while (!bytes.empty()) {
        size_t n = sequenceLength(bytes);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            n = 1;
        } else {
            out.append(bytes.begin(), bytes.begin() + n);
        }
        bytes = bytes.subspan(n);
    }
    return out;
}

class StreamReader {
  public:
    explicit StreamReader(const VncPasteboardData& data) : data_(data) {}

    bool atEnd() const { return offset_ >= data_.size(); }
    uint64_t remaining() const { return data_.size() - offset_; }

    uint32_t u32() {
        if (remaining() < 4) {
            offset_ = data_.size();
            return 0;
        }
        uint32_t value = vncReadU32(data_.bytes().data() + offset_);
        offset_ += 4;
        return value;
    }
    void skip(uint64_t length) { offset_ += std::min(length, remaining()); }
    std::string text(uint64_t length) {
        length = std::min(length, remaining());
        auto bytes = data_.bytes().subspan(size_t(offset_), size_t(length));
        offset_ += length;
        if (bytes.size() > kVncPasteboardMaxTextLength)
            return VncUtf8Prefix(lossyUtf8(bytes.first(kVncPasteboardMaxTextLength)),
                                 kVncPasteboardMaxTextLength);
        return lossyUtf8(bytes);
    }
    VncPasteboardData data(uint64_t length) {
        length = std::min(length, remaining());
        VncPasteboardData piece = data_.subdata(offset_, length);
        offset_ += length;
        return piece;
    }

  private:
    const VncPasteboardData& data_;
    uint64_t offset_ = 0;
};

}  // namespace

uint64_t compress_pasteboard_string(VncZlibOutputStream& stream, const std::string& string) {
    stream.appendUint32Big(static_cast<uint32_t>(string.size()));
    stream.appendBytes({reinterpret_cast<const uint8_t*>(string.data()), string.size()});
    return uint64_t(string.size()) + 4;
}

std::optional<std::vector<uint8_t>> VncPasteboardStreamEncode(
    const VncPasteboardDictionary& pasteboard, uint64_t& outputUncompressedSize, bool blank) {
    outputUncompressedSize = 0;
    if (pasteboard.size() > kMaxField) return std::nullopt;
    auto stream = VncZlibOutputStream::create();
    if (!stream) return std::nullopt;
    uint64_t size = 4;
    stream->appendUint32Big(static_cast<uint32_t>(pasteboard.size()));
    for (const auto& [type, representation] : pasteboard) {
        if (type.size() > kMaxField) return std::nullopt;
        size += compress_pasteboard_string(*stream, type);
        stream->appendUint32Big(0);
        size += 4;
        uint64_t attributes = representation.attributes.size() -
                              representation.attributes.count(kVncPasteboardDataKey);
        if (attributes > kMaxField) return std::nullopt;
        stream->appendUint32Big(static_cast<uint32_t>(attributes));
        size += 4;
        for (const auto& [key, value] : representation.attributes) {
            if (key == kVncPasteboardDataKey) continue;
            if (key.size() > kMaxField || value.size() > kMaxField) return std::nullopt;
            size += compress_pasteboard_string(*stream, key);
            size += compress_pasteboard_string(*stream, value);
        }
        const auto data = representation.data.bytes();
        if (blank) {
            stream->appendUint32Big(0);
            size += 4;
            continue;
        }
        if (data.size() > kMaxField) return std::nullopt;
        stream->appendUint32Big(static_cast<uint32_t>(data.size()));
        stream->appendBytes(data);
        size += 4 + data.size();
    }
    // The message header gives the uncompressed size in 32 bits as well.
    if (size > kMaxField) return std::nullopt;
    auto compressed = stream->syncFlushAndGetData();
    stream->finishAndGetData();
    if (!compressed || compressed->size() > kMaxField) return std::nullopt;
    outputUncompressedSize = size;
    return compressed;
}

VncPasteboardDictionary VncPasteboardStreamParse(const VncPasteboardData& bytes) {
    VncPasteboardDictionary pasteboard;
    StreamReader r(bytes);
    const uint32_t types = std::min(r.u32(), kVncPasteboardMaxTypes);
    for (uint32_t i = 0; i < types && !r.atEnd(); ++i) {
        std::string name = r.text(r.u32());
        r.skip(4);
        VncPasteboardRepresentation representation;
        const uint32_t attributes = r.u32();
        // Every pass uses up at least one byte, so a huge count ends with the data.
        for (uint32_t a = 0; a < attributes && !r.atEnd(); ++a) {
            std::string key = r.text(r.u32());
            std::string value = r.text(r.u32());
            if (a < kVncPasteboardMaxAttributes)
                representation.attributes[std::move(key)] = std::move(value);
        }
        representation.data = r.data(r.u32());
        pasteboard[std::move(name)] = std::move(representation);
    }
    return pasteboard;
}

}  // namespace velmora
