// Drag information lists: what the server's drag-out info response (32) and the client's
// drag-in begin (32) carry, inflated. A list is a sequence of items; an item is a u32
// section count and its sections; a section is its u32-length name, a u32 that is always 0,
// a u32 pair count with u32-length keys and values, and a u32-length payload.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/support/RfbBytes.h"

namespace testsupport::filetransfer {

constexpr std::string_view kFileUrlSection = "public.file-url";
constexpr std::string_view kFinderNodeSection = "com.apple.finder.node";
constexpr std::string_view kDragImageSection = "com.apple.remotedesktop.dragimage-png";

struct DragSection {
    std::string name;
    std::vector<std::pair<std::string, std::string>> pairs;
    Bytes payload;
    uint32_t alwaysZero = 0;
};
using DragItem = std::vector<DragSection>;

// "public.file-url" with the pair com.apple.ostype = furl and the URL as payload.
DragSection fileUrlSection(std::string_view url);
DragSection finderNodeSection(std::string_view node);
DragSection dragImageSection(const Bytes& png);
// An item of one file-URL section.
DragItem fileUrlItem(std::string_view url);

Bytes encodeDragInfoList(const std::vector<DragItem>& items);

// The 59 fixed bytes that open each item of a client's drag-in list.
Bytes draginFileHeader();
// What a correct client deflates for a drag-in of `urls`: per URL the fixed bytes, the u32
// length and the URL (63 + length bytes).
Bytes draginList(const std::vector<std::string>& urls);

// Reads a client's inflated drag-in list strictly: every item must be exactly the fixed
// bytes and a URL. Answers empty, or the fault with its offset into the list in `at`.
std::string parseDraginList(const Bytes& list, std::vector<std::string>& urls, size_t& at);

}  // namespace testsupport::filetransfer
