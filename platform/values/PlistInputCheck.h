// Checks an untrusted property list before libplist 2.2 parses it. That parser recurses
// once per nesting level (binary) or frees what it built recursively (XML, also on error),
// and it expands shared binary references into copies; a small hostile file could
// exhaust the stack or memory. These checks walk the input without recursion.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace platform::detail {

bool isBinaryPlist(std::span<const uint8_t> bytes);

// Empty when the binary plist's object graph is well formed (offsets and references in
// range, no cycle), nests at most `maxDepth` arrays/dictionaries and expands to at most
// `maxObjects` objects; else what is wrong.
std::string checkBinaryPlist(std::span<const uint8_t> bytes, size_t maxDepth, uint64_t maxObjects);

// Empty when no point of the XML text nests more than `maxDepth` array/dict elements
// (counted the way libplist reads tags, skipping comments, CDATA, DOCTYPE and processing
// instructions); else what is wrong.
std::string checkXmlPlistDepth(std::span<const uint8_t> bytes, size_t maxDepth);

}  // namespace platform::detail
