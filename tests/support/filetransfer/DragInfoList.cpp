/*
 * Builds and parses drag information lists as flat big-endian bytes. The encoder walks items,
 * sections and pairs and puts a u32 length before each string and payload. The drag-in half uses
 * one fixed header for writing and for checking, so draginList and parseDraginList can't drift
 * apart.
 */
#include "tests/support/filetransfer/DragInfoList.h"

#include <algorithm>

namespace testsupport::filetransfer {

namespace {

Bytes sized(const Bytes& bytes) {
    return cat({be32(static_cast<uint32_t>(bytes.size())), bytes});
}

Bytes sized(std::string_view s) {
    return sized(text(s));
}

}  // namespace

DragSection fileUrlSection(std::string_view url) {
    return {std::string(kFileUrlSection), {{"com.apple.ostype", "furl"}}, text(url)};
}

DragSection finderNodeSection(std::string_view node) {
    return {std::string(kFinderNodeSection), {}, text(node)};
}

DragSection dragImageSection(const Bytes& png) {
    return {std::string(kDragImageSection), {}, png};
}

DragItem fileUrlItem(std::string_view url) {
    return {fileUrlSection(url)};
}

Bytes encodeDragInfoList(const std::vector<DragItem>& items) {
    Bytes out;
    for (const auto& item : items) {
        out = cat({out, be32(static_cast<uint32_t>(item.size()))});
        for (const auto& section : item) {
            out = cat({out, sized(section.name), be32(section.alwaysZero),
                       be32(static_cast<uint32_t>(section.pairs.size()))});
            for (const auto& [key, value] : section.pairs)
                out = cat({out, sized(key), sized(value)});
            out = cat({out, sized(section.payload)});
        }
    }
    return out;
}

Bytes draginFileHeader() {
    return cat({be32(1), sized(kFileUrlSection), be32(0), be32(1), sized("com.apple.ostype"),
                sized("furl")});
}

Bytes draginList(const std::vector<std::string>& urls) {
    Bytes out;
    for (const auto& url : urls) out = cat({out, draginFileHeader(), sized(url)});
    return out;
}

std::string parseDraginList(const Bytes& list, std::vector<std::string>& urls, size_t& at) {
    const Bytes header = draginFileHeader();
    at = 0;
    while (at < list.size()) {
        // The smallest item is 59 fixed bytes plus a 4-byte length, 63 in all; this check also
        // keeps the reads below inside the list.
        if (list.size() - at < header.size() + 4) {
            return "drag-in list: an item of " + std::to_string(list.size() - at) +
                   " bytes, wanted at least " + std::to_string(header.size() + 4);
        }
        auto differs = std::mismatch(header.begin(), header.end(), list.begin() + at).first;
        if (differs != header.end()) {
            // Moves `at` onto the first differing byte, so the caller can report that byte and not
            // the item's start.
            at += static_cast<size_t>(differs - header.begin());
            return "drag-in list: item header byte differs from the fixed bytes";
        }
        at += header.size();
        uint32_t length = readBe32(list, at);
        // Compared by subtraction, which can't wrap here because 4 bytes are known to remain;
        // adding `length` to `at` first could. A length of 0 passes and yields an empty URL.
        if (length > list.size() - at - 4) {
            return "drag-in list: URL length " + std::to_string(length) + " with " +
                   std::to_string(list.size() - at - 4) + " bytes left";
        }
        // URLs read before a later fault stay in `urls`.
        urls.emplace_back(list.begin() + at + 4, list.begin() + at + 4 + length);
        at += 4 + length;
    }
    return {};
}

}  // namespace testsupport::filetransfer
