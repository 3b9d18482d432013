#include "velmora/clipboard/VncPasteboardDictionary.h"

#include "velmora/wire/VncText.h"

namespace velmora {

namespace {

void appendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | c >> 6);
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | c >> 12);
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | c >> 18);
        out += char(0x80 | (c >> 12 & 0x3F));
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// Unpaired surrogates become U+FFFD; an odd last byte is dropped.
std::string stringFromUtf16(std::span<const uint8_t> bytes) {
    bool bigEndian = false;
    if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
        bigEndian = true;
        bytes = bytes.subspan(2);
    } else if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        bytes = bytes.subspan(2);
    }
    auto unit = [&](size_t i) -> uint32_t {
        return bigEndian ? uint32_t(bytes[i] << 8 | bytes[i + 1])
                         : uint32_t(bytes[i + 1] << 8 | bytes[i]);
    };
    std::string out;
    const size_t count = bytes.size() / 2;
    for (size_t i = 0; i < count; ++i) {
        uint32_t c = unit(2 * i);
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < count) {
            uint32_t low = unit(2 * (i + 1));
            if (low >= 0xDC00 && low < 0xE000) {
                appendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        appendUtf8(out, c >= 0xD800 && c < 0xE000 ? 0xFFFD : c);
    }
    return out;
}

}  // namespace

std::optional<std::string> VncPasteboardPlainText(const VncPasteboardDictionary& pasteboard) {
    if (auto utf8 = pasteboard.find(kVncPasteboardTypeUtf8PlainText); utf8 != pasteboard.end()) {
        auto bytes = utf8->second.data.bytes();
        if (VncIsValidUtf8(bytes)) return std::string(bytes.begin(), bytes.end());
    }
    if (auto utf16 = pasteboard.find(kVncPasteboardTypeUtf16PlainText); utf16 != pasteboard.end())
        return stringFromUtf16(utf16->second.data.bytes());
    return std::nullopt;
}

platform::Value VncPasteboardToValue(const VncPasteboardDictionary& pasteboard) {
    platform::Dictionary types;
    for (const auto& [type, representation] : pasteboard) {
        platform::Dictionary entry;
        for (const auto& [name, value] : representation.attributes) entry[name] = value;
        entry[kVncPasteboardDataKey] = platform::Value(representation.data.copy());
        types[type] = platform::Value(std::move(entry));
    }
    return platform::Value(std::move(types));
}

VncPasteboardDictionary VncPasteboardFromValue(const platform::Value& value) {
    VncPasteboardDictionary pasteboard;
    for (const auto& [type, entry] : value.asDictionary()) {
        if (!entry.isDictionary()) continue;
        VncPasteboardRepresentation representation;
        for (const auto& [name, item] : entry.asDictionary()) {
            if (name == kVncPasteboardDataKey) {
                if (item.isData()) representation.data = VncPasteboardData(item.asData());
            } else if (item.isString()) {
                representation.attributes[name] = item.asString();
            }
        }
        pasteboard[type] = std::move(representation);
    }
    return pasteboard;
}

}  // namespace velmora
